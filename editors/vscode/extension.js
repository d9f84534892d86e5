// The kx extension: starts the language server kxls for .kx files and offers a profiled run
// whose W and T show beside each line.
'use strict';

const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');
const { serverCommand, profileRequest, profileSummary } = require('./server');

let client;

function activate(context) {
  const config = vscode.workspace.getConfiguration('kx');
  const server = serverCommand({ path: config.get('server.path'), debounce: config.get('server.debounce') });
  const serverOptions = { run: server, debug: server };
  const clientOptions = { documentSelector: [{ scheme: 'file', language: 'kx' }, { scheme: 'untitled', language: 'kx' }] };
  client = new LanguageClient('kx', 'kx language server', serverOptions, clientOptions);
  const output = vscode.window.createOutputChannel('kx');
  context.subscriptions.push(output);
  context.subscriptions.push(
    vscode.commands.registerCommand('kx.profile', async () => {
      const editor = vscode.window.activeTextEditor;
      if (!editor || editor.document.languageId !== 'kx') return;
      const request = profileRequest(editor.document.uri.toString());
      try {
        const result = await client.sendRequest('workspace/executeCommand', request);
        output.appendLine(profileSummary(result, editor.document.uri.fsPath));
        output.show(true);
      } catch (e) {
        vscode.window.showErrorMessage(e && e.message ? e.message : String(e));
      }
    }),
  );
  context.subscriptions.push(
    vscode.workspace.onDidChangeConfiguration((e) => {
      if (e.affectsConfiguration('kx.server')) vscode.window.showInformationMessage('Reload the window to restart kxls.');
    }),
  );
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
