// The playground's WebAssembly module against the native programs: every case is compiled
// by kxc and run by kxrun, and compiled and run by the module; the binary files, the exit
// statuses, standard output (with "W/T") and the messages must be the same. A recorded run's
// step chart must account for every step and every unit of work of the run.
// Usage: node module_test.js <site folder with kx.js and kx.wasm> <kxc> <kxrun> <examples>
'use strict';
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [site, kxc, kxrun, examples] = process.argv.slice(2).map((p) => path.resolve(p));
const { openKx, byLine } = require(path.join(site, 'kx-api.js'));
const createKx = require(path.join(site, 'kx.js'));
// Each instance of the module adds its handlers to the process.
process.setMaxListeners(0);

const example = (name) => ({
  main: name + '.kx',
  files: { [name + '.kx']: fs.readFileSync(path.join(examples, name + '.kx'), 'utf8'),
    'lib/scan.kx': fs.readFileSync(path.join(examples, 'lib/scan.kx'), 'utf8') },
  input: fs.readFileSync(path.join(examples, name + '.in'), 'utf8'),
});
const program = (text, input, limits) => ({ main: 'main.kx', files: { 'main.kx': text }, input, limits });

const cases = {
  // Three examples: an included library, concurrent writes, and the cost of sort.
  compact: example('compact'),
  max_crcw: example('max_crcw'),
  sort_records: example('sort_records'),
  'compile error': program('#mode EREW\noutput int x;\nx = y + ;\n', ''),
  'missing include': program('#include "nowhere.kx"\noutput int x;\n', ''),
  'wrong input': program('input int A[_];\noutput int s;\ns = A[0];\n', '[1 2 x]\n'),
  'range error': program('input int A[_];\noutput int s;\ns = A[5];\n', '[1 2]\n'),
  'EREW conflict': program('#mode EREW\noutput int s;\npardo (i : 4) s = i;\n', ''),
  'step limit': program('output int s;\ns = 0;\nwhile (s >= 0) s = s + 1;\n', '', { maxSteps: 5000 }),
  'work limit': program('output int s;\npardo (i : 100) { int j = i; }\n', '', { maxWork: 150 }),
  // A long chain of operators, within what the module's compiler takes (see chains below).
  'long chain': program('output int x;\nx = ' + Array(900).fill('1').join(' + ') + ';\n', ''),
  // Over a million steps: the chart keeps its bins and merges them.
  'long run': program('output int s;\nint i = 0;\ns = 0;\nwhile (i < 200000) { s = s + i % 3; i = i + 1; }\n', ''),
};

function native(c, dir) {
  for (const [name, text] of Object.entries(c.files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  const compiled = spawnSync(kxc, ['-o', 'prog.kxb', c.main], { cwd: dir, encoding: 'utf8', timeout: 60000 });
  if (compiled.status !== 0) return { compile: compiled };
  const limits = c.limits || {};
  const args = [];
  if (limits.maxSteps) args.push('--max-steps', String(limits.maxSteps));
  if (limits.maxWork) args.push('--max-work', String(limits.maxWork));
  args.push('prog.kxb');
  const run = spawnSync(kxrun, args, { cwd: dir, input: c.input, encoding: 'utf8', timeout: 60000 });
  // kxrun's profile of the same run: W and T by source line.
  spawnSync(kxrun, ['--profile=prof.json', '--profile-format=json', ...args],
    { cwd: dir, input: c.input, encoding: 'utf8', timeout: 60000 });
  const profileFile = path.join(dir, 'prof.json');
  const profile = fs.existsSync(profileFile) ? JSON.parse(fs.readFileSync(profileFile, 'utf8')) : null;
  return { compile: compiled, binary: fs.readFileSync(path.join(dir, 'prog.kxb')), run, profile };
}

// The chart's parts add up to the run's T and W, within the bins it was given.
function checkChart(chart, result, bins) {
  assert.ok(chart, 'a recorded run has a chart');
  assert.strictEqual(chart.steps, result.T);
  assert.ok(chart.bins.length <= bins && chart.bins.length > 0, `${chart.bins.length} bins`);
  assert.ok(Number.isInteger(Math.log2(chart.width)), `width ${chart.width}`);
  let steps = 0, work = 0;
  for (const bin of chart.bins)
    for (const [line, s, w] of bin.parts) {
      assert.ok(line >= 0 && line < chart.lines.length);
      assert.ok(s > 0 && w >= 0 && w <= s * bin.peak, JSON.stringify(bin));
      steps += s;
      work += w;
    }
  assert.strictEqual(steps, result.T);
  assert.strictEqual(work, result.W);
}

// The page's table of W and T by line (its byLine) equals kxrun's profile of the run.
function checkByLine(chart, profile, byLine) {
  assert.ok(profile, 'kxrun wrote a profile');
  const ours = {};
  for (const row of byLine(chart)) ours[`${row.file}:${row.line}`] = [row.W, row.T];
  const theirs = {};
  for (const row of profile.lines) theirs[`${row.file}:${row.line}`] = [row.W, row.T];
  assert.deepStrictEqual(ours, theirs);
}

(async () => {
  const wasmBinary = fs.readFileSync(path.join(site, 'kx.wasm'));
  const kx = await openKx(createKx, wasmBinary);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-web-'));
  let failed = 0;
  for (const [name, c] of Object.entries(cases)) {
    try {
      const dir = fs.mkdtempSync(path.join(scratch, 'case-'));
      const expected = native(c, dir);
      const compiled = await kx.compile(c.files, c.main);
      assert.strictEqual(compiled.messages, expected.compile.stderr, 'compiler messages');
      assert.strictEqual(compiled.status, expected.compile.status, 'compiler status');
      if (compiled.status !== 0) {
        console.log(`ok: ${name} (compile status ${compiled.status})`);
        continue;
      }
      assert.ok(Buffer.from(compiled.binary).equals(expected.binary), 'the binary file is kxc\'s');
      // Once plainly, once recorded for the chart: both as kxrun.
      const bins = name === 'long run' ? 500 : 2000;
      for (const recorded of [0, bins]) {
        const result = await kx.run(compiled.binary, c.input, c.limits, recorded);
        assert.strictEqual(result.output, expected.run.stdout, 'output');
        assert.strictEqual(result.messages, expected.run.stderr, 'messages');
        assert.strictEqual(result.status, expected.run.status, 'status');
        // A run that never started (wrong input) has no chart.
        if (recorded && result.status === 255) assert.strictEqual(result.chart, null);
        else if (recorded) {
          checkChart(result.chart, result, bins);
          checkByLine(result.chart, expected.profile, byLine);
        }
        if (name === 'long run' && recorded) {
          // Every step of this run takes one unit of time: each bin but the last is full.
          const { width, bins: kept } = result.chart;
          assert.ok(result.T > 1e6 && width > 1 && kept.length === Math.ceil(result.T / width), `T ${result.T}`);
          kept.slice(0, -1).forEach((bin, i) =>
            assert.strictEqual(bin.parts.reduce((sum, [, s]) => sum + s, 0), width, `bin ${i}`));
        }
      }
      console.log(`ok: ${name} (status ${expected.run.status})`);
    } catch (e) {
      failed++;
      console.error(`FAILED: ${name}: ${e.message}`);
    }
  }
  // The module's stack is smaller than a native thread's, so its compiler takes shorter
  // chains of operators than kxc; a chain of a million terms (4 MB of text) is refused with
  // status 1 and one message, never a trap.
  for (const op of ['+', '*', '&&']) {
    const name = `chain of a million '${op}'`;
    try {
      const text = 'output int x;\nx = ' + Array(1000000).fill('1').join(` ${op} `) + ';\n';
      const compiled = await kx.compile({ 'main.kx': text }, 'main.kx');
      assert.strictEqual(compiled.status, 1, 'compiler status');
      assert.match(compiled.messages,
        /^main\.kx:2:\d+: expression nested too deeply \(more than \d+ operators in a chain\)\nthere were errors\n$/);
      console.log(`ok: ${name} (compile status 1)`);
    } catch (e) {
      failed++;
      console.error(`FAILED: ${name}: ${e.message}`);
    }
  }
  fs.rmSync(scratch, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
