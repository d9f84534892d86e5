// How the extension starts kxls and asks it for a profiled run, kept apart from the VS Code
// API so that it runs (and is tested) under plain Node.
'use strict';

const path = require('path');

// The command that starts the server, from the extension's settings: kx.server.path (a
// name looked up on PATH, or a file) and kx.server.debounce (milliseconds).
function serverCommand(settings) {
  const s = settings || {};
  const command = typeof s.path === 'string' && s.path.trim() !== '' ? s.path.trim() : 'kxls';
  const args = [];
  if (Number.isInteger(s.debounce) && s.debounce >= 0 && s.debounce <= 60000) args.push(`--debounce=${s.debounce}`);
  return { command, args };
}

// The executeCommand request of a profiled run of the document: its input is the text
// given, else the file given, else (no second argument) the file beside the source with
// the extension .in.
function profileRequest(uri, input) {
  const args = [uri];
  if (input && typeof input.text === 'string') args.push(input.text);
  else if (input && typeof input.file === 'string') args.push({ file: input.file });
  return { command: 'kx.runWithProfile', arguments: args };
}

// The summary of a run as the output channel shows it.
function profileSummary(result, sourcePath) {
  const lines = [`${path.basename(sourcePath)}: ${result.status}, W ${result.W}, T ${result.T}`];
  if (result.input) lines.push(`input: ${result.input}`);
  if (result.output) lines.push(result.output.replace(/\n$/, ''));
  if (result.error) lines.push(result.error.replace(/\n$/, ''));
  return lines.join('\n');
}

module.exports = { serverCommand, profileRequest, profileSummary };
