// The playground page: editor with highlighting, examples, compile and run in a worker,
// messages that lead to their place in the source, the step chart, and sharing by link.
'use strict';

const $ = (id) => document.getElementById(id);
const source = $('source'), highlight = $('highlight'), input = $('input');
const BINS = 2000;  // the chart's bins at most: one step each up to 2000 steps

let filename = 'main.kx';
let libraries = {};  // the examples' included files, by the name they are included as
let worker = null, jobId = 0, busy = false;
let chart = null;    // the last run's chart record

// ---- the editor's highlighting ----

const KEYWORDS = new Set('if else for while do pardo return sort type input output'.split(' '));
const TYPES = new Set('int float char void'.split(' '));
const TOKEN = /(\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|(?![\s\S])))|(^[ \t]*#[ \t]*(?:mode|include)(?:[ \t]+once)?\b)|("[^"\n]*"?|'[^'\n]'?)|(\b\d+(?:\.\d+)?(?:[eE][-+]?\d+)?\b|\.\d+(?:[eE][-+]?\d+)?\b)|(\b[A-Za-z_]\w*\b)/gm;

function escapeHtml(text) {
  return text.replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' }[c]));
}

function highlighted(text) {
  let html = '', last = 0, m;
  TOKEN.lastIndex = 0;
  while ((m = TOKEN.exec(text)) !== null) {
    html += escapeHtml(text.slice(last, m.index));
    let cls = '';
    if (m[1]) cls = 'c';
    else if (m[2]) cls = 'p';
    else if (m[3]) cls = 's';
    else if (m[4]) cls = 'n';
    else if (KEYWORDS.has(m[5])) cls = 'k';
    else if (TYPES.has(m[5]) || /^(EREW|CREW|cCRCW)$/.test(m[5])) cls = 't';
    html += cls ? `<span class="${cls}">${escapeHtml(m[0])}</span>` : escapeHtml(m[0]);
    last = m.index + m[0].length;
  }
  // A last empty line must keep its height, or the layers drift apart.
  return html + escapeHtml(text.slice(last)) + '\n';
}

function refreshHighlight() {
  highlight.innerHTML = highlighted(source.value);
  syncScroll();
}

function syncScroll() {
  highlight.scrollTop = source.scrollTop;
  highlight.scrollLeft = source.scrollLeft;
}

source.addEventListener('input', refreshHighlight);
source.addEventListener('scroll', syncScroll);
source.addEventListener('keydown', (e) => {
  if (e.key !== 'Tab' || e.shiftKey || e.ctrlKey || e.altKey) return;
  e.preventDefault();
  const at = source.selectionStart;
  source.setRangeText('  ', at, source.selectionEnd, 'end');
  refreshHighlight();
});

function setProgram(name, text, inputText) {
  filename = name;
  $('filename').textContent = name;
  source.value = text;
  input.value = inputText;
  refreshHighlight();
}

// Moves the cursor to line and column (from 1) of the program.
function goTo(line, column) {
  const lines = source.value.split('\n');
  let offset = 0;
  for (let i = 0; i < line - 1 && i < lines.length; i++) offset += lines[i].length + 1;
  if (line - 1 < lines.length) offset += Math.min(Math.max(column - 1, 0), lines[line - 1].length);
  source.focus();
  source.setSelectionRange(offset, offset);
  const lineHeight = parseFloat(getComputedStyle(source).lineHeight) || 18;
  source.scrollTop = Math.max(0, (line - 5) * lineHeight);
  syncScroll();
}

// ---- examples ----

async function fetchText(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.text();
}

async function loadExamples() {
  const names = JSON.parse(await fetchText('examples/index.json'));
  const menu = $('examples');
  for (const name of names) {
    if (name.includes('/')) {
      libraries[name] = await fetchText('examples/' + name);
      continue;
    }
    const option = document.createElement('option');
    option.value = name;
    option.textContent = name.replace(/\.kx$/, '');
    menu.appendChild(option);
  }
}

$('examples').addEventListener('change', async (e) => {
  const name = e.target.value;
  if (!name) return;
  const [text, inputText] = await Promise.all([
    fetchText('examples/' + name),
    fetchText('examples/' + name.replace(/\.kx$/, '.in')).catch(() => ''),
  ]);
  setProgram(name, text, inputText);
  history.replaceState(null, '', location.pathname + location.search);
});

// ---- compile and run in the worker ----

function startWorker() {
  worker = new Worker('worker.js');
  worker.onmessage = (e) => finished(e.data);
  worker.onerror = (e) => {
    e.preventDefault();
    crashed(e.message || 'the worker stopped');
  };
}

function setBusy(on, text) {
  busy = on;
  $('compile').disabled = on;
  $('run').disabled = on;
  $('stop').disabled = !on;
  $('status').textContent = text;
}

function limits() {
  const number = (id) => Math.max(0, Number($(id).value) || 0);
  return { maxSteps: number('max-steps'), maxWork: number('max-work'), maxMemory: number('max-memory') * 1048576 };
}

function submit(run) {
  if (busy) return;
  const files = Object.assign({}, libraries);
  files[filename] = source.value;
  jobId++;
  worker.postMessage({ id: jobId, files, main: filename, input: input.value, limits: limits(), bins: BINS, run });
  setBusy(true, run ? 'running…' : 'compiling…');
  $('output').textContent = '';
  $('messages').textContent = '';
  $('wt').textContent = '';
}

function showMessages(text) {
  const box = $('messages');
  box.textContent = '';
  const place = /([^\s:]+):(\d+):(\d+)/g;
  let last = 0, m;
  while ((m = place.exec(text)) !== null) {
    box.appendChild(document.createTextNode(text.slice(last, m.index)));
    const link = document.createElement('a');
    link.textContent = m[0];
    const [line, column] = [Number(m[2]), Number(m[3])];
    if (m[1] === filename) link.addEventListener('click', () => goTo(line, column));
    else link.title = 'in ' + m[1];
    box.appendChild(link);
    last = m.index + m[0].length;
  }
  box.appendChild(document.createTextNode(text.slice(last)));
}

const STATUS = { 0: 'ok', 1: 'failed', 251: 'memory access violation', 252: 'limit reached', 253: 'bad code',
  254: 'run-time error', 255: 'wrong input' };

function finished(answer) {
  if (answer.id !== jobId) return;
  if (answer.crash) return crashed(answer.crash);
  const { compile, run } = answer;
  let messages = compile.messages;
  if (!run) {
    setBusy(false, compile.status === 0 ? `compiled: ${compile.size} bytes` : 'compilation failed');
  } else {
    messages += run.messages;
    $('output').textContent = run.output;
    $('wt').textContent = `W = ${run.W}  T = ${run.T}`;
    setBusy(false, `run: ${STATUS[run.status] || 'status ' + run.status}`);
    drawChart(run.chart);
  }
  showMessages(messages);
}

function crashed(message) {
  worker.terminate();
  startWorker();
  setBusy(false, 'the run stopped: ' + message);
}

$('compile').addEventListener('click', () => submit(false));
$('run').addEventListener('click', () => submit(true));
$('stop').addEventListener('click', () => {
  worker.terminate();
  startWorker();
  jobId++;
  setBusy(false, 'stopped');
});

// ---- the step chart ----

function lineColour(i) {
  return `hsl(${(i * 137.508) % 360}, 65%, ${i % 2 ? 45 : 60}%)`;
}

function lineName(record, i) {
  const [file, line] = record.lines[i];
  return `${file}:${line}`;
}

function drawChart(record) {
  chart = record;
  const canvas = $('chart');
  const width = canvas.clientWidth || 800, height = canvas.clientHeight || 220;
  canvas.width = width * devicePixelRatio;
  canvas.height = height * devicePixelRatio;
  const g = canvas.getContext('2d');
  g.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
  g.clearRect(0, 0, width, height);
  $('legend').textContent = '';
  $('bin').textContent = '';
  showByLine(record);
  canvas.dataset.bins = '0';
  if (!record || record.bins.length === 0) {
    $('chart-info').textContent = '';
    return;
  }
  // Height of a bin: its mean active threads per step, stacked by line.
  let top = 1;
  for (const bin of record.bins) {
    let work = 0;
    for (const [, , w] of bin.parts) work += w;
    top = Math.max(top, work / record.width);
  }
  const n = record.bins.length, barWidth = width / n, plotHeight = height - 16;
  g.font = '11px monospace';
  g.fillStyle = '#555';
  g.fillText(`${Math.round(top)} threads`, 4, 11);
  record.bins.forEach((bin, i) => {
    let y = height;
    for (const [line, , w] of bin.parts) {
      const h = (w / record.width) / top * plotHeight;
      g.fillStyle = lineColour(line);
      g.fillRect(i * barWidth, y - h, Math.max(barWidth, 1), h);
      y -= h;
    }
  });
  canvas.dataset.bins = String(n);
  $('chart-info').textContent = `(T = ${record.steps}, ${record.width} step${record.width > 1 ? 's' : ''} per bar)`;
  // The legend: the lines with the most work first.
  const work = new Map();
  for (const bin of record.bins) for (const [line, , w] of bin.parts) work.set(line, (work.get(line) || 0) + w);
  [...work.entries()].sort((a, b) => b[1] - a[1]).slice(0, 16).forEach(([line]) => {
    const item = document.createElement('span');
    item.style.setProperty('--c', lineColour(line));
    item.textContent = lineName(record, line);
    $('legend').appendChild(item);
  });
}

// The table of W and T by line under the chart, as kxrun --profile counts them.
function showByLine(record) {
  const rows = record ? byLine(record) : [];
  if (rows.length === 0) {
    $('profile').textContent = '';
    return;
  }
  const W = rows.reduce((s, r) => s + r.W, 0), T = rows.reduce((s, r) => s + r.T, 0);
  const pct = (x, all) => (all ? (100 * x / all).toFixed(1) : '0.0').padStart(5) + '%';
  const program = source.value.split('\n');
  let text = `${'W'.padStart(12)} ${''.padStart(6)} ${'T'.padStart(10)} ${''.padStart(6)}  line\n`;
  for (const r of rows.slice(0, 20)) {
    const code = r.file === filename && program[r.line - 1] !== undefined ? '  ' + program[r.line - 1].trim().slice(0, 48) : '';
    text += `${String(r.W).padStart(12)} ${pct(r.W, W)} ${String(r.T).padStart(10)} ${pct(r.T, T)}  ${r.file}:${r.line}${code}\n`;
  }
  if (rows.length > 20) text += `… ${rows.length - 20} more lines\n`;
  $('profile').textContent = text;
}

// A click on a bar: which lines the threads ran in its steps.
$('chart').addEventListener('click', (e) => {
  if (!chart || chart.bins.length === 0) return;
  const box = e.target.getBoundingClientRect();
  const i = Math.min(chart.bins.length - 1, Math.floor((e.clientX - box.left) / box.width * chart.bins.length));
  const bin = chart.bins[i];
  const first = i * chart.width + 1, last = Math.min((i + 1) * chart.width, chart.steps);
  const program = source.value.split('\n');
  let text = first === last ? `step ${first}` : `steps ${first}-${last}`;
  text += `, at most ${bin.peak} active thread${bin.peak === 1 ? '' : 's'} in a step\n`;
  for (const [line, steps, w] of bin.parts) {
    const [file, number] = chart.lines[line];
    const code = file === filename && program[number - 1] !== undefined ? '  ' + program[number - 1].trim() : '';
    text += `${lineName(chart, line)}: ${steps} step${steps === 1 ? '' : 's'}, ${w} thread-steps${code}\n`;
  }
  $('bin').textContent = text;
});

// ---- sharing: the program and the input in the address's fragment ----

function toBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromBase64(text) {
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
}

$('share').addEventListener('click', async () => {
  const fragment = new URLSearchParams({ f: filename, p: toBase64(source.value), i: toBase64(input.value) });
  history.replaceState(null, '', '#' + fragment.toString());
  try {
    await navigator.clipboard.writeText(location.href);
    $('status').textContent = 'link copied';
  } catch (e) {
    $('status').textContent = 'link in the address bar';
  }
});

function loadShared() {
  if (location.hash.length < 2) return false;
  try {
    const fragment = new URLSearchParams(location.hash.slice(1));
    if (!fragment.has('p')) return false;
    setProgram(fragment.get('f') || 'main.kx', fromBase64(fragment.get('p')), fromBase64(fragment.get('i') || ''));
    return true;
  } catch (e) {
    $('status').textContent = 'the link does not hold a program';
    return false;
  }
}

// ---- start ----

startWorker();
const shared = loadShared();
loadExamples().then(async () => {
  if (shared) return;
  const menu = $('examples');
  menu.value = 'sum_tree.kx';
  menu.dispatchEvent(new Event('change'));
}).catch((e) => { $('status').textContent = 'examples not loaded: ' + e.message; });
