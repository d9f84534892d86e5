// The playground's JavaScript face of the WebAssembly module (kx.js with kx.wasm): compile
// source files and run binary files, with results as plain objects. Used by the page's
// worker (web/worker.js) and by the Node.js test; createKx is the module's factory.
'use strict';

// Opens the module from the bytes of kx.wasm, compiled once. Every compilation and every
// run gets an instance of its own, as kxc and kxrun get a process of their own: nothing of
// one run (thread ids, the error log, memory) is left for the next, and a run that ends the
// instance (out of memory) leaves the others alone. print collects what the machine writes on
// standard output itself (the values of a memory conflict), which kxrun shows first.
async function openKx(createKx, wasmBytes) {
  const compiled = await WebAssembly.compile(wasmBytes);
  const state = { printed: '' };
  let instance = null;

  async function fresh() {
    state.printed = '';
    instance = await createKx({
      print: (text) => { state.printed += text + '\n'; },
      printErr: (text) => { state.printed += text + '\n'; },
      instantiateWasm: (imports, receive) => {
        WebAssembly.instantiate(compiled, imports).then((made) => receive(made, compiled));
        return {};
      },
    });
  }
  const call = (name, ret, types, args) => instance.ccall(name, ret, types, args);
  // Texts that may be long (files, input) go through the module's heap: ccall puts 'string'
  // arguments on the module's stack, which a text of a few megabytes overflows. The caller
  // frees the copy.
  const encoder = new TextEncoder();
  const onHeap = (text) => {
    const bytes = encoder.encode(text);
    const at = instance._malloc(bytes.length + 1);
    instance.HEAPU8.set(bytes, at);
    instance.HEAPU8[at + bytes.length] = 0;
    return at;
  };
  const withText = (text, use) => {
    const at = onHeap(text);
    try {
      return use(at);
    } finally {
      instance._free(at);
    }
  };

  // files: { name: text } (the main file among them). Returns { status, binary
  // (Uint8Array, empty after errors), messages } with kxc's exit status.
  async function compile(files, main) {
    await fresh();
    call('kx_clear_files', null, [], []);
    for (const [name, text] of Object.entries(files))
      withText(text, (at) => call('kx_add_file', null, ['string', 'number'], [name, at]));
    const status = call('kx_compile', 'number', ['string'], [main]);
    const size = call('kx_binary_size', 'number', [], []);
    const at = call('kx_binary', 'number', [], []);
    const binary = instance.HEAPU8.slice(at, at + size);
    return { status, binary, messages: call('kx_messages', 'string', [], []) };
  }

  // limits: { maxSteps, maxWork, maxMemory } (0 or absent: none; memory: kxrun's default),
  // bins: how many bins the step chart may have (0: no chart). Returns { status (kxrun's
  // exit status), output (standard output as kxrun writes it, "W/T" line included), messages
  // (standard error), W, T, chart (null, or the chart's record) }.
  async function run(binary, input, limits, bins) {
    limits = limits || {};
    await fresh();
    const at = instance._malloc(Math.max(binary.length, 1));
    instance.HEAPU8.set(binary, at);
    let status;
    try {
      status = withText(input, (text) => call('kx_run', 'number',
        ['number', 'number', 'number', 'number', 'number', 'number', 'number'],
        [at, binary.length, text, limits.maxSteps || 0, limits.maxWork || 0, limits.maxMemory || 0, bins || 0]));
    } finally {
      instance._free(at);
    }
    const chart = call('kx_chart', 'string', [], []);
    return {
      status,
      output: state.printed + call('kx_output', 'string', [], []),
      messages: call('kx_messages', 'string', [], []),
      W: call('kx_work', 'number', [], []),
      T: call('kx_time', 'number', [], []),
      chart: chart ? JSON.parse(chart) : null,
    };
  }

  return { compile, run };
}

// W and T of a recorded run by source line, the most work first: every unit goes to the line
// of the instruction that cost it, as kxrun --profile attributes them. [{file, line, W, T}].
function byLine(chart) {
  const rows = new Map();
  for (const bin of chart ? chart.bins : [])
    for (const [line, steps, work] of bin.parts) {
      const row = rows.get(line) || { file: chart.lines[line][0], line: chart.lines[line][1], W: 0, T: 0 };
      row.W += work;
      row.T += steps;
      rows.set(line, row);
    }
  return [...rows.values()].sort((a, b) => b.W - a.W || b.T - a.T || a.line - b.line);
}

if (typeof module !== 'undefined' && module.exports) module.exports = { openKx, byLine };
