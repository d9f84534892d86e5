#!/usr/bin/env python3
"""Differential test: random integer programs run by kxc + kxrun against a model.

A seeded generator writes programs with assignments, compound assignments, if/else, for and
while loops with bounded trip counts, pardo blocks over arrays, and log/sqrt/trailing-zero
built-ins. An interpreter written here, from the language's rules alone, computes what each
program must print; the test fails on the first program whose output differs.

usage: differential.py KXC KXRUN WORK_DIR [COUNT] [SEED]
COUNT defaults to $KX_DIFFERENTIAL_PROGRAMS or 300, SEED to $KX_DIFFERENTIAL_SEED or 20261216.
"""
import os
import random
import subprocess
import sys

MASK = 0xFFFFFFFF


def wrap(x):
    x &= MASK
    return x - (1 << 32) if x & 0x80000000 else x


def c_div(a, b):
    q = abs(a) // abs(b)
    return wrap(q if (a < 0) == (b < 0) else -q)


def c_mod(a, b):
    r = abs(a) % abs(b)
    return wrap(r if a >= 0 else -r)


def ceil_log2(x):
    u = x & MASK
    if u == 0:
        return -1
    digits = u.bit_length()
    return digits - 1 + (1 if u & (u - 1) else 0)


def isqrt(u):
    if u < 2:
        return u
    r = int(u ** 0.5)
    while r * r > u:
        r -= 1
    while (r + 1) * (r + 1) <= u:
        r += 1
    return r


def sqrt_up(x):
    u = x & MASK
    r = isqrt(u)
    return wrap(r if r * r == u else r + 1)


def trailing_zeros(x):
    u = x & MASK
    if u == 0:
        return 0
    n = 0
    while not u & 1:
        u >>= 1
        n += 1
    return n


def power(a, b):
    r = 1
    for _ in range(b):
        r = wrap(r * a)
    return r


BINARY = {
    '+': lambda a, b: wrap(a + b),
    '-': lambda a, b: wrap(a - b),
    '*': lambda a, b: wrap(a * b),
    '&': lambda a, b: wrap(a & b),
    '|': lambda a, b: wrap(a | b),
    '~': lambda a, b: wrap(a ^ b),
    '<': lambda a, b: int(a < b),
    '>': lambda a, b: int(a > b),
    '<=': lambda a, b: int(a <= b),
    '>=': lambda a, b: int(a >= b),
    '==': lambda a, b: int(a == b),
    '!=': lambda a, b: int(a != b),
    '&&': lambda a, b: int(a != 0 and b != 0),
    '||': lambda a, b: int(a != 0 or b != 0),
}

# ---- expressions: tuples, evaluated against an environment ----
# ('lit', v) ('var', name) ('elem', array, index expr) ('bin', op, l, r) ('div', op, l, r)
# ('neg', e) ('not', e) ('log', e) ('sqrt', e) ('tz', e) ('pow', e, k)


def show(e):
    kind = e[0]
    if kind == 'lit':
        return str(e[1]) if e[1] >= 0 else '(-%d)' % -e[1]
    if kind == 'var':
        return e[1]
    if kind == 'elem':
        return '%s[%s]' % (e[1], show_index(e[1], e[2]))
    if kind == 'bin':
        return '(%s %s %s)' % (show(e[2]), e[1], show(e[3]))
    if kind == 'div':
        return '(%s %s %s)' % (show(e[2]), e[1], show_divisor(e[3]))
    if kind == 'neg':
        return '-(%s)' % show(e[1])
    if kind == 'not':
        return '!(%s)' % show(e[1])
    if kind == 'log':
        return 'log(%s)' % show(e[1])
    if kind == 'sqrt':
        return 'sqrt(%s)' % show(e[1])
    if kind == 'tz':
        return '(%s)~|' % show(e[1])
    if kind == 'pow':
        return '(%s ^ %d)' % (show(e[1]), e[2])
    raise ValueError(kind)


def show_divisor(e):
    # Never zero: |e % 7| <= 6.
    return '(%s %% 7 + 8)' % show(e)


def divisor(e, env):
    return wrap(c_mod(evaluate(e, env), 7) + 8)


def show_index(array, e):
    return '((%s %% %d + %d) %% %d)' % (show(e), ARRAYS[array], ARRAYS[array], ARRAYS[array])


def index(array, e, env):
    n = ARRAYS[array]
    return c_mod(wrap(c_mod(evaluate(e, env), n) + n), n)


def evaluate(e, env):
    kind = e[0]
    if kind == 'lit':
        return e[1]
    if kind == 'var':
        return env.get(e[1])
    if kind == 'elem':
        return env.arrays[e[1]][index(e[1], e[2], env)]
    if kind == 'bin':
        return BINARY[e[1]](evaluate(e[2], env), evaluate(e[3], env))
    if kind == 'div':
        a, b = evaluate(e[2], env), divisor(e[3], env)
        return c_div(a, b) if e[1] == '/' else c_mod(a, b)
    if kind == 'neg':
        return wrap(-evaluate(e[1], env))
    if kind == 'not':
        return int(evaluate(e[1], env) == 0)
    if kind == 'log':
        return ceil_log2(evaluate(e[1], env))
    if kind == 'sqrt':
        return sqrt_up(evaluate(e[1], env))
    if kind == 'tz':
        return trailing_zeros(evaluate(e[1], env))
    if kind == 'pow':
        return power(evaluate(e[1], env), e[2])
    raise ValueError(kind)


class Env:
    def __init__(self):
        self.scopes = [{}]
        self.arrays = {}

    def get(self, name):
        for scope in reversed(self.scopes):
            if name in scope:
                return scope[name]
        raise KeyError(name)

    def set(self, name, value):
        for scope in reversed(self.scopes):
            if name in scope:
                scope[name] = value
                return
        raise KeyError(name)


ARRAYS = {}  # name -> length, for the program being generated


# ---- statements ----
# ('assign', name, e) ('compound', name, op, e) ('store', array, idx, e)
# ('if', c, then, else) ('for', var, k, body) ('while', var, k, body) ('pardo', var, n, body)
# ('local', name, e): a new variable in the current block


def show_block(stmts, depth):
    pad = '  ' * depth
    return ''.join(show_stmt(s, depth) for s in stmts) or pad + 'x0 = x0;\n'


def show_stmt(s, depth):
    pad = '  ' * depth
    kind = s[0]
    if kind == 'assign':
        return '%s%s = %s;\n' % (pad, s[1], show(s[2]))
    if kind == 'local':
        return '%sint %s = %s;\n' % (pad, s[1], show(s[2]))
    if kind == 'compound':
        rhs = show_divisor(s[3]) if s[2] in '/%' else show(s[3])
        return '%s%s %s= %s;\n' % (pad, s[1], s[2], rhs)
    if kind == 'store':
        return '%s%s[%s] = %s;\n' % (pad, s[1], show_index(s[1], s[2]), show(s[3]))
    if kind == 'pstore':  # a pardo thread's own element
        return '%s%s[%s] = %s;\n' % (pad, s[1], s[2], show(s[3]))
    if kind == 'if':
        text = '%sif (%s) {\n%s%s}' % (pad, show(s[1]), show_block(s[2], depth + 1), pad)
        if s[3]:
            text += ' else {\n%s%s}' % (show_block(s[3], depth + 1), pad)
        return text + '\n'
    if kind == 'for':
        return '%sfor (int %s = 0; %s < %d; %s++) {\n%s%s}\n' % (
            pad, s[1], s[1], s[2], s[1], show_block(s[3], depth + 1), pad)
    if kind == 'while':
        return '%s{\n%s  int %s = 0;\n%s  while (%s < %d) {\n%s%s    %s++;\n%s  }\n%s}\n' % (
            pad, pad, s[1], pad, s[1], s[2], show_block(s[3], depth + 2), pad, s[1], pad, pad)
    if kind == 'pardo':
        return '%spardo (%s : %d) {\n%s%s}\n' % (pad, s[1], s[2], show_block(s[3], depth + 1), pad)
    raise ValueError(kind)


def run_block(stmts, env):
    env.scopes.append({})
    for s in stmts:
        run_stmt(s, env)
    env.scopes.pop()


def run_stmt(s, env):
    kind = s[0]
    if kind == 'assign':
        env.set(s[1], evaluate(s[2], env))
    elif kind == 'local':
        env.scopes[-1][s[1]] = evaluate(s[2], env)
    elif kind == 'compound':
        old, op = env.get(s[1]), s[2]
        if op in '/%':
            d = divisor(s[3], env)
            env.set(s[1], c_div(old, d) if op == '/' else c_mod(old, d))
        else:
            env.set(s[1], BINARY[op](old, evaluate(s[3], env)))
    elif kind == 'store':
        value = evaluate(s[3], env)
        env.arrays[s[1]][index(s[1], s[2], env)] = value
    elif kind == 'if':
        run_block(s[2] if evaluate(s[1], env) != 0 else s[3], env)
    elif kind in ('for', 'while'):
        env.scopes.append({s[1]: 0})
        for k in range(s[2]):
            env.scopes[-1][s[1]] = k
            run_block(s[3], env)
        env.scopes.pop()
    elif kind == 'pardo':
        run_pardo(s, env)
    else:
        raise ValueError(kind)


def run_pardo(s, env):
    # Lock step: each statement of the body runs in all threads, every thread reading before
    # any thread writes. The body holds only locals of the thread and stores to its own element.
    var, n, body = s[1], s[2], s[3]
    threads = [{var: i} for i in range(n)]
    for stmt in body:
        results = []
        for scope in threads:
            env.scopes.append(scope)
            results.append(evaluate(stmt[-1], env))
            env.scopes.pop()
        for scope, value in zip(threads, results):
            if stmt[0] == 'local':
                scope[stmt[1]] = value
            else:
                env.arrays[stmt[1]][scope[var]] = value


# ---- the generator ----

class Generator:
    def __init__(self, rng):
        self.rng = rng
        self.counter = 0

    def fresh(self, prefix):
        self.counter += 1
        return '%s%d' % (prefix, self.counter)

    def literal(self):
        r = self.rng.random()
        if r < 0.7:
            return ('lit', self.rng.randint(0, 20))
        if r < 0.85:
            return ('lit', self.rng.randint(0, 100000))
        return ('lit', self.rng.choice([2147483647, 65536, 1 << 30, 46341, 1000003]))

    def expr(self, names, depth):
        rng = self.rng
        if depth <= 0 or rng.random() < 0.25:
            r = rng.random()
            if r < 0.45 and names:
                return ('var', rng.choice(names))
            if r < 0.65 and self.arrays:
                a = rng.choice(self.arrays)
                return ('elem', a, self.expr(names, 0))
            return self.literal()
        r = rng.random()
        if r < 0.55:
            op = rng.choice(list(BINARY))
            return ('bin', op, self.expr(names, depth - 1), self.expr(names, depth - 1))
        if r < 0.68:
            return ('div', rng.choice('/%'), self.expr(names, depth - 1), self.expr(names, depth - 1))
        if r < 0.73 and self.arrays:
            return ('elem', rng.choice(self.arrays), self.expr(names, depth - 1))
        kind = rng.choice(['neg', 'not', 'log', 'sqrt', 'tz', 'pow'])
        if kind == 'pow':
            return ('pow', self.expr(names, depth - 1), rng.randint(0, 3))
        return (kind, self.expr(names, depth - 1))

    def block(self, names, writable, depth, count):
        out = []
        names = list(names)
        writable = list(writable)
        for _ in range(count):
            s = self.stmt(names, writable, depth)
            out.append(s)
            if s[0] == 'local':
                names.append(s[1])
                writable.append(s[1])
        return out

    def stmt(self, names, writable, depth):
        rng = self.rng
        r = rng.random()
        if depth <= 0:
            r = r * 0.6
        if r < 0.18:
            return ('assign', rng.choice(writable), self.expr(names, 3))
        if r < 0.32:
            return ('compound', rng.choice(writable), rng.choice('+-*/%'), self.expr(names, 2))
        if r < 0.45 and self.arrays:
            a = rng.choice(self.arrays)
            return ('store', a, self.expr(names, 1), self.expr(names, 3))
        if r < 0.52:
            return ('local', self.fresh('t'), self.expr(names, 2))
        if r < 0.6:
            return self.pardo(names)
        if r < 0.72:
            c = self.expr(names, 2)
            return ('if', c, self.block(names, writable, depth - 1, rng.randint(1, 3)),
                    self.block(names, writable, depth - 1, rng.randint(0, 2)))
        var = self.fresh('j')
        k = rng.randint(0, 4)
        body = self.block(names + [var], writable, depth - 1, rng.randint(1, 3))
        return (rng.choice(['for', 'while']), var, k, body)

    def pardo(self, names):
        rng = self.rng
        if not self.arrays:
            return ('assign', names[0], self.literal())
        a = rng.choice(self.arrays)
        var = self.fresh('p')
        n = rng.randint(0, ARRAYS[a])
        body, inner = [], names + [var]
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.3:
                t = self.fresh('q')
                body.append(('local', t, self.expr(inner, 2)))
                inner = inner + [t]
            else:
                body.append(('pstore', a, var, self.expr(inner, 3)))
        return ('pardo', var, n, body)

    def program(self):
        rng = self.rng
        ARRAYS.clear()
        scalars = ['x%d' % i for i in range(rng.randint(1, 4))]
        self.arrays = ['A%d' % i for i in range(rng.randint(0, 2))]
        for a in self.arrays:
            ARRAYS[a] = rng.randint(1, 8)
        body = self.block(scalars, scalars, 3, rng.randint(3, 10))
        return scalars, body


def render(scalars, body):
    lines = ['output int %s;\n' % s for s in scalars]
    for a, n in ARRAYS.items():
        lines.append('output int %s[%d];\n' % (a, n))
        lines.append('pardo (i : %d) %s[i] = 0;\n' % (n, a))
    return ''.join(lines) + show_block(body, 0)


def expected_output(scalars, body):
    env = Env()
    for s in scalars:
        env.scopes[0][s] = 0
    for a, n in ARRAYS.items():
        env.arrays[a] = [0] * n
    run_block(body, env)
    text = ''.join('%d\n' % env.scopes[0][s] for s in scalars)
    for a in ARRAYS:
        text += '[%s]\n' % ' '.join(str(v) for v in env.arrays[a])
    return text


def main():
    kxc, kxrun, work = sys.argv[1], sys.argv[2], sys.argv[3]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else int(os.environ.get('KX_DIFFERENTIAL_PROGRAMS', '300'))
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else int(os.environ.get('KX_DIFFERENTIAL_SEED', '20261216'))
    os.makedirs(work, exist_ok=True)
    rng = random.Random(seed)
    source_path = os.path.join(work, 'prog.kx')
    binary_path = os.path.join(work, 'prog.bin')
    for n in range(count):
        gen = Generator(rng)
        scalars, body = gen.program()
        source = render(scalars, body)
        expected = expected_output(scalars, body)
        with open(source_path, 'w') as f:
            f.write(source)
        c = subprocess.run([kxc, '-x', '-o', binary_path, source_path], capture_output=True, text=True, timeout=60)
        if c.returncode != 0:
            print('program %d (seed %d) does not compile:\n%s\n%s' % (n, seed, source, c.stderr))
            return 1
        r = subprocess.run([kxrun, '-x', binary_path], capture_output=True, text=True, timeout=60, input='')
        if r.returncode != 0 or r.stdout != expected:
            print('program %d (seed %d) differs from the model\n--- program\n%s--- expected\n%s--- kxrun (status %d)\n%s%s'
                  % (n, seed, source, expected, r.returncode, r.stdout, r.stderr))
            return 1
    print('%d programs agree with the model (seed %d)' % (count, seed))
    return 0


if __name__ == '__main__':
    sys.exit(main())
