#!/usr/bin/env bash
# The TextMate grammar on the sample, tokenised by vscode-textmate with vscode-oniguruma
# (VS Code's own tokenizer) from the npm registry, installed once into a folder of the build
# tree. Without Node.js, npm or the registry the test is skipped.
# Usage: textmate_test.sh <source dir> <folder for the npm packages>
set -eu
src=$1
modules_dir=$2
packages="vscode-textmate@9.4.0 vscode-oniguruma@2.0.1"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: Node.js and npm are needed (install the Debian packages nodejs and npm)"
  exit 77
fi
stamp="$modules_dir/installed"
if [ "$(cat "$stamp" 2>/dev/null)" != "$packages" ]; then
  mkdir -p "$modules_dir"
  # shellcheck disable=SC2086
  if ! timeout 120 npm install --prefix "$modules_dir" --no-save --no-package-lock --no-audit --no-fund \
      --loglevel=error $packages; then
    echo "skipped: npm could not install $packages (no registry?)"
    exit 77
  fi
  echo "$packages" > "$stamp"
fi
node "$src/tests/editors/tokenize.js" "$modules_dir/node_modules" \
  "$src/editors/vscode/syntaxes/kx.tmLanguage.json" "$src/tests/editors/sample.kx" \
  "$src/tests/editors/expected_scopes.txt"
