#!/usr/bin/env bash
# The Vim files on the sample: filetype detection, the syntax groups of chosen tokens, the
# filetype plugin's settings and its errorformat.
# Usage: vim_test.sh <source dir>
set -eu
src=$1
if ! command -v vim >/dev/null || ! vim --version | grep -q '+syntax'; then
  echo "skipped: no vim with syntax support (install the Debian package vim)"
  exit 77
fi
cd "$src/tests/editors"
KX_EXPECTED=expected_scopes.txt vim -es -N -u NONE -i NONE \
  --cmd "set rtp^=$src/editors/vim" --cmd 'filetype plugin on' --cmd 'syntax on' \
  -S check_vim.vim sample.kx
echo "the Vim files colour the sample as expected"
