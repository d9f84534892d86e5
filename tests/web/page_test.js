// The playground in headless Chromium, driven by playwright-core: the page is served from
// the built site, an example is picked from the menu and run, and the page must show the
// output and W/T that the native kxrun printed, and a drawn step chart. Saves a screenshot.
// Usage: node page_test.js <playwright-core folder> <site folder> <example name> <expected
//        kxrun output file> <screenshot file or "-">
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const [modules, siteArg, example, expectedFile, screenshot] = process.argv.slice(2);
const site = path.resolve(siteArg);
const { chromium } = require(path.resolve(modules, 'playwright-core'));
const expected = fs.readFileSync(expectedFile, 'utf8');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
  '.json': 'application/json' };

// A static server of the site on a free port of the loopback interface.
function serve() {
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = path.join(site, name.endsWith('/') ? name + 'index.html' : name);
    if (!file.startsWith(site + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'text/plain' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function check(what, ok, detail) {
  if (!ok) {
    console.error(`FAILED: ${what}${detail ? '\n' + detail : ''}`);
    process.exitCode = 1;
  }
}

(async () => {
  const server = await serve();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-chromium-'));
  // A fresh profile of its own; nothing is downloaded, the system's Chromium is used.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForSelector(`#examples option[value="${example}"]`, { state: 'attached', timeout: 30000 });
    await page.selectOption('#examples', example);
    await page.waitForFunction((name) => document.getElementById('filename').textContent === name &&
      document.getElementById('source').value.length > 0, example, { timeout: 30000 });
    await page.click('#run');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('run:'), null,
      { timeout: 60000 });

    // kxrun's standard output ends with "W/T: w t"; the page shows the same text, and W and T.
    const output = await page.textContent('#output');
    check('the output is kxrun\'s', output === expected, `page:\n${output}\nkxrun:\n${expected}`);
    const [, w, t] = expected.match(/^W\/T: (\d+) (\d+)$/m) || [];
    const shown = await page.textContent('#wt');
    check('W and T are shown', w !== undefined && shown === `W = ${w}  T = ${t}`, `shown: ${shown}`);
    check('the run ended well', (await page.textContent('#status')) === 'run: ok');

    // The chart: one bar per step for a short run, and coloured pixels on the canvas.
    const drawn = await page.evaluate(() => {
      const canvas = document.getElementById('chart');
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let coloured = 0;
      for (let i = 0; i < pixels.length; i += 4) if (pixels[i + 3] > 0 && (pixels[i] !== pixels[i + 1] ||
        pixels[i + 1] !== pixels[i + 2])) coloured++;
      return { bins: Number(canvas.dataset.bins), coloured, legend: document.getElementById('legend').children.length };
    });
    check('the chart has a bar per step', t !== undefined && drawn.bins === Number(t), JSON.stringify(drawn));
    check('the chart is drawn', drawn.coloured > 1000 && drawn.legend > 0, JSON.stringify(drawn));

    // The table of W and T by line: its first row is the line with the most work.
    const table = await page.locator('#profile').textContent();
    check('the W/T table by line is shown', /^\s+W\s+T\s+line\n\s+\d+/.test(table) && table.includes(example + ':'), table);
    // A click on the chart names the lines of that bar.
    const box = await page.locator('#chart').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height - 5);
    const bin = await page.textContent('#bin');
    check('a bar shows its lines', new RegExp(`^steps? \\d+`).test(bin) && bin.includes(`${example}:`), bin);

    if (screenshot !== '-') await page.screenshot({ path: screenshot });

    // Share: the link alone brings the program and its input back, in a page of its own.
    const program = await page.inputValue('#source'), input = await page.inputValue('#input');
    await page.click('#share');
    await page.waitForFunction(() => location.hash.length > 1);
    const other = await browser.newPage();
    other.on('pageerror', (e) => errors.push(String(e)));
    await other.goto(page.url());
    await other.waitForFunction(() => document.getElementById('source').value.length > 0);
    check('a shared link holds the program', (await other.inputValue('#source')) === program &&
      (await other.inputValue('#input')) === input && (await other.textContent('#filename')) === example);

    // A message's place, clicked, puts the cursor there (line 3 begins at offset 14).
    await other.fill('#source', 'int a;\nint b;\nint c = d;\n');
    await other.click('#compile');
    await other.waitForFunction(() => document.getElementById('status').textContent.startsWith('compil'));
    await other.click(`#messages a:has-text("${example}:3:")`);
    const cursor = await other.evaluate(() => document.getElementById('source').selectionStart);
    const messages = await other.textContent('#messages');
    const [, column] = messages.match(/:3:(\d+):/) || [];
    check('a message leads to its place', column !== undefined && cursor === 14 + Number(column) - 1,
      `cursor ${cursor}, messages:\n${messages}`);

    // A runaway program: Stop ends it and the page goes on; a step limit ends it by itself.
    await other.fill('#source', 'output int s;\ns = 0;\nwhile (s >= 0) s = 1;\n');
    await other.click('#run');
    await other.waitForFunction(() => document.getElementById('status').textContent === 'running…');
    await other.click('#stop');
    check('Stop ends a run', (await other.textContent('#status')) === 'stopped' &&
      !(await other.isDisabled('#run')));
    await other.click('#limits summary');
    await other.fill('#max-steps', '1000');
    await other.click('#run');
    await other.waitForFunction(() => document.getElementById('status').textContent.startsWith('run:'), null,
      { timeout: 60000 });
    const limited = await other.textContent('#messages');
    check('a step limit ends a run', (await other.textContent('#status')) === 'run: limit reached' &&
      limited.startsWith('step limit reached: T = 1001 > 1000'), limited);

    check('no script errors', errors.length === 0, errors.join('\n'));
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  if (process.exitCode) return;
  console.log(`${example}: output and W/T as kxrun's, chart drawn`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
