// The VS Code extension's client code against kxls, headless: extension.js is activated
// with stand-ins for the `vscode` module and the language client (a small JSON-RPC client
// over the child process's pipes). The stand-in starts kxls exactly as the extension's
// server options say, so the settings, the start of the server, a session and the profile
// command all run for real.
// Usage: node vscode_client_test.js <kxls> <extension folder> <scratch folder>
'use strict';

const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const Module = require('module');
const path = require('path');
const { pathToFileURL } = require('url');

const [kxls, extensionDir, scratch] = process.argv.slice(2);

// ---- a JSON-RPC connection to a child process ----
class Connection {
  constructor(child) {
    this.child = child;
    this.buffer = Buffer.alloc(0);
    this.nextId = 1;
    this.pending = new Map();
    this.notifications = [];
    this.waiters = [];
    child.stdout.on('data', (chunk) => this.feed(chunk));
  }
  feed(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const header = this.buffer.slice(0, end).toString();
      const match = /Content-Length: *(\d+)/i.exec(header);
      assert(match, `a header block without Content-Length: ${header}`);
      const length = Number(match[1]);
      if (this.buffer.length < end + 4 + length) return;
      const message = JSON.parse(this.buffer.slice(end + 4, end + 4 + length).toString());
      this.buffer = this.buffer.slice(end + 4 + length);
      this.dispatch(message);
    }
  }
  dispatch(m) {
    if (m.id !== undefined && !m.method && this.pending.has(m.id)) {
      const { resolve, reject } = this.pending.get(m.id);
      this.pending.delete(m.id);
      if (m.error) reject(new Error(m.error.message));
      else resolve(m.result);
      return;
    }
    if (m.method && m.id !== undefined) {  // a request of the server's: answered empty
      this.write({ jsonrpc: '2.0', id: m.id, result: null });
      return;
    }
    this.notifications.push(m);
    this.waiters = this.waiters.filter((w) => !w(m));
  }
  write(m) {
    const body = Buffer.from(JSON.stringify(m));
    this.child.stdin.write(`Content-Length: ${body.length}\r\n\r\n`);
    this.child.stdin.write(body);
  }
  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.write({ jsonrpc: '2.0', id, method, params });
    });
  }
  notify(method, params) {
    this.write({ jsonrpc: '2.0', method, params });
  }
  // The next notification of method that passes test.
  waitFor(method, test = () => true) {
    const found = this.notifications.find((m) => m.method === method && test(m.params));
    if (found) return Promise.resolve(found.params);
    return new Promise((resolve) =>
      this.waiters.push((m) => {
        if (m.method !== method || !test(m.params)) return false;
        resolve(m.params);
        return true;
      }),
    );
  }
}

// ---- stand-ins for VS Code and the language client ----
const settings = { 'server.path': kxls, 'server.debounce': 0 };
const commands = new Map();
const outputLines = [];
let activeTextEditor;
const fakeVscode = {
  workspace: {
    getConfiguration: (section) => {
      assert.strictEqual(section, 'kx');
      return { get: (key) => settings[key] };
    },
    onDidChangeConfiguration: () => ({ dispose() {} }),
  },
  window: {
    createOutputChannel: () => ({ appendLine: (l) => outputLines.push(l), show() {}, dispose() {} }),
    showErrorMessage: (m) => outputLines.push(`error: ${m}`),
    showInformationMessage: () => {},
    get activeTextEditor() {
      return activeTextEditor;
    },
  },
  commands: {
    registerCommand: (name, f) => {
      commands.set(name, f);
      return { dispose() {} };
    },
  },
};

let started;
class FakeLanguageClient {
  constructor(id, name, serverOptions, clientOptions) {
    this.id = id;
    this.serverOptions = serverOptions;
    this.clientOptions = clientOptions;
    started = this;
  }
  async start() {
    const { command, args } = this.serverOptions.run;
    this.child = childProcess.spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.connection = new Connection(this.child);
    this.initializeResult = await this.connection.request('initialize', {
      processId: process.pid,
      rootUri: null,
      capabilities: { workspace: { codeLens: { refreshSupport: true } } },
    });
    this.connection.notify('initialized', {});
  }
  sendRequest(method, params) {
    return this.connection.request(method, params);
  }
  async stop() {
    await this.connection.request('shutdown', null);
    this.connection.notify('exit', null);
    return new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }
}

const originalLoad = Module._load;
Module._load = function load(request, parent, isMain) {
  if (request === 'vscode') return fakeVscode;
  if (request === 'vscode-languageclient/node') return { LanguageClient: FakeLanguageClient };
  return originalLoad.call(this, request, parent, isMain);
};

// ---- the session ----
async function main() {
  fs.mkdirSync(scratch, { recursive: true });
  const lib = path.join(scratch, 'lib.kx');
  const source = path.join(scratch, 'prog.kx');
  fs.writeFileSync(lib, 'int twice(int v) { return 2 * v; }\n');
  const text = '#include "lib.kx"\ninput int A[_];\noutput int B[A.size];\npardo (i : A.size) {\n  B[i] = twice(A[i]);\n}\n';
  fs.writeFileSync(source, text);
  fs.writeFileSync(path.join(scratch, 'prog.in'), '[1 2 3 4]');
  const uri = pathToFileURL(source).toString();

  const extension = require(path.join(extensionDir, 'extension.js'));
  const manifest = JSON.parse(fs.readFileSync(path.join(extensionDir, 'package.json')));
  assert.deepStrictEqual(manifest.activationEvents, ['onLanguage:kx']);
  assert.strictEqual(manifest.contributes.configuration.properties['kx.server.path'].default, 'kxls');
  assert(manifest.contributes.commands.some((c) => c.command === 'kx.profile'));

  await extension.activate({ subscriptions: [] });
  assert.deepStrictEqual(started.serverOptions.run, { command: kxls, args: ['--debounce=0'] });
  assert.deepStrictEqual(started.clientOptions.documentSelector[0], { scheme: 'file', language: 'kx' });
  const caps = started.initializeResult.capabilities;
  assert.strictEqual(caps.hoverProvider, true);
  assert.deepStrictEqual(caps.executeCommandProvider.commands, ['kx.runWithProfile']);

  // Errors as you type, then none once mended.
  const c = started.connection;
  c.notify('textDocument/didOpen', { textDocument: { uri, languageId: 'kx', version: 1, text: text.replace('twice(A[i])', 'twice(A[i]') } });
  let d = await c.waitFor('textDocument/publishDiagnostics', (p) => p.uri === uri && p.version === 1);
  assert.strictEqual(d.diagnostics.length, 1, JSON.stringify(d));
  assert.strictEqual(d.diagnostics[0].severity, 1);
  assert.deepStrictEqual(d.diagnostics[0].range.start.line, 4);
  c.notify('textDocument/didChange', { textDocument: { uri, version: 2 }, contentChanges: [{ text }] });
  d = await c.waitFor('textDocument/publishDiagnostics', (p) => p.uri === uri && p.version === 2);
  assert.deepStrictEqual(d.diagnostics, []);

  const hover = await c.request('textDocument/hover', { textDocument: { uri }, position: { line: 4, character: 10 } });
  assert.strictEqual(hover.contents.value, '```kx\nint twice(int v)\n```\nfunction');
  const def = await c.request('textDocument/definition', { textDocument: { uri }, position: { line: 4, character: 10 } });
  assert.strictEqual(def.uri, pathToFileURL(lib).toString());

  // The profile command of the extension: run on prog.in, then W and T per line as lenses.
  activeTextEditor = { document: { languageId: 'kx', uri: { toString: () => uri, fsPath: source } } };
  await commands.get('kx.profile')();
  const shown = outputLines.join('\n').split('\n');
  assert.match(shown[0], /^prog\.kx: ok, W \d+, T \d+$/);
  assert.deepStrictEqual(shown.slice(1), [`input: ${path.join(scratch, 'prog.in')}`, '[2 4 6 8]']);
  const lenses = await c.request('textDocument/codeLens', { textDocument: { uri } });
  const body = lenses.find((l) => l.range.start.line === 4);
  assert(body, JSON.stringify(lenses));
  assert.match(body.command.title, /^W \d+ · T \d+ · 4 threads$/);

  const status = await extension.deactivate();
  assert.strictEqual(status, 0);
  console.log('the extension started kxls, and a session and a profiled run went through it');
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  if (started && started.child) started.child.kill();
  process.exit(1);
});
