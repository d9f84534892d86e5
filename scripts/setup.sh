#!/usr/bin/env bash
# Installs the Debian packages kx needs, when they are missing.
#   bash scripts/setup.sh           what building the programs needs
#   bash scripts/setup.sh --tests   also what the test suite needs: GoogleTest, Google
#                                   Benchmark, groff and man (man pages), dpkg-dev and file
#                                   (the Debian package), vim, Node.js and npm (editor files),
#                                   GNU parallel (kxgrade's shards),
#                                   Emscripten and Chromium (the browser playground)
#   bash scripts/setup.sh fuzz      also clang and libFuzzer, for scripts/fuzz.sh
set -eu
packages="bison flex libedit-dev cmake ninja-build g++ pkg-config nlohmann-json3-dev libtomlplusplus-dev"
for what in "$@"; do
  case "$what" in
    --tests)
      packages="$packages libgtest-dev libbenchmark-dev python3 groff-base man-db dpkg-dev file vim parallel"
      # The playground's tests: about a minute to install both, a few minutes for the first
      # build of its module (scripts/web.sh).
      packages="$packages emscripten chromium"
      # Node.js may come from elsewhere than Debian (with its own npm): only its absence counts.
      command -v node >/dev/null || packages="$packages nodejs"
      command -v npm >/dev/null || packages="$packages npm"
      ;;
    fuzz) packages="$packages clang libclang-rt-dev" ;;
    *) echo "usage: bash scripts/setup.sh [--tests] [fuzz]" >&2; exit 2 ;;
  esac
done
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "kx needs these Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install -y$missing" >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
