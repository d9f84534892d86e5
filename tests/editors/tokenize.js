// Tokenises a kx file with the TextMate grammar through vscode-textmate (the tokenizer of
// VS Code) and checks chosen tokens against a golden file.
// Usage: node tokenize.js <node_modules dir> <grammar.json> <sample.kx> <expected file>
// Each line of the expected file: line number, token text and innermost scope, separated
// by tabs; the first token on that line with that text must carry that scope. Also checks
// the problem matcher of the extension's manifest (package.json beside the grammar's folder).
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, grammarPath, samplePath, expectedPath] = process.argv.slice(2);
const vsctm = require(path.join(modules, 'vscode-textmate'));
const oniguruma = require(path.join(modules, 'vscode-oniguruma'));

async function main() {
  const wasm = fs.readFileSync(path.join(modules, 'vscode-oniguruma', 'release', 'onig.wasm'));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (text) => new oniguruma.OnigString(text),
    }),
    loadGrammar: async (scopeName) => {
      if (scopeName !== 'source.kx') return null;
      return vsctm.parseRawGrammar(fs.readFileSync(grammarPath, 'utf8'), grammarPath);
    },
  });
  const grammar = await registry.loadGrammar('source.kx');
  if (!grammar) throw new Error('the grammar did not load');

  // Every token of every line: its text and its scopes, innermost last.
  const tokens = [];
  let state = vsctm.INITIAL;
  fs.readFileSync(samplePath, 'utf8').split('\n').forEach((text, i) => {
    const result = grammar.tokenizeLine(text, state);
    for (const t of result.tokens) tokens.push({ line: i + 1, text: text.slice(t.startIndex, t.endIndex), scopes: t.scopes });
    state = result.ruleStack;
  });

  let failures = 0;
  const expected = fs.readFileSync(expectedPath, 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
  for (const row of expected) {
    const [line, text, scope] = row.split('\t');
    const token = tokens.find((t) => t.line === Number(line) && t.text.trim() === text);
    const got = token ? token.scopes[token.scopes.length - 1] : '(no such token)';
    if (got !== scope) {
      console.log(`line ${line}, "${text}": expected ${scope}, got ${got}`);
      failures++;
    }
  }
  // The extension's problem matcher reads kxc's messages.
  const manifest = JSON.parse(fs.readFileSync(path.join(path.dirname(grammarPath), '..', 'package.json'), 'utf8'));
  const pattern = manifest.contributes.problemMatchers[0].pattern;
  const regexp = new RegExp(pattern.regexp);
  const messages = [
    ["src/prog.kx:3:7: syntax error, unexpected '}'", 'src/prog.kx', '3', '7', "syntax error, unexpected '}'"],
    ['lib.kx 12 4: range check error', 'lib.kx', '12', '4', 'range check error'],
  ];
  for (const [line, file, row, column, message] of messages) {
    const m = regexp.exec(line);
    const got = m ? [m[pattern.file], m[pattern.line], m[pattern.column], m[pattern.message]] : null;
    if (JSON.stringify(got) !== JSON.stringify([file, row, column, message])) {
      console.log(`the problem matcher reads ${JSON.stringify(line)} as ${JSON.stringify(got)}`);
      failures++;
    }
  }
  if (failures > 0) {
    console.log('tokens of the sample:');
    for (const t of tokens) console.log(`${t.line}\t${JSON.stringify(t.text)}\t${t.scopes.join(' ')}`);
    process.exit(1);
  }
  console.log(`${expected.length} tokens have their expected scopes; the problem matcher reads kxc's messages`);
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
