#!/usr/bin/env bash
# The browser playground: the compiler and the machine built as WebAssembly with Emscripten,
# and the static page of web/ around them, in build-web/site/.
#   bash scripts/web.sh [build]        build (incremental) into build-web/
#   bash scripts/web.sh serve [port]   build, then serve build-web/site/ on localhost (8000)
# Exits with status 77 when Emscripten is not installed (Debian package emscripten).
set -eu
cd "$(dirname "$0")/.."
what=${1:-build}
dir=build-web
site=$dir/site

if ! command -v emcmake >/dev/null || ! command -v emcc >/dev/null; then
  echo "skipped: the playground needs Emscripten (install the Debian package emscripten)" >&2
  exit 77
fi
# Debian's Emscripten finds its JavaScript optimiser's packages (acorn) there.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs

build() {
  mkdir -p "$dir"
  if [ ! -f "$dir/build.ninja" ]; then
    emcmake cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_WEB=ON -DKX_TESTS=OFF >/dev/null
  fi
  ninja -C "$dir" -j2 kx_web
  # The page, the module and the examples (with the sources they include).
  rm -rf "$site.new"
  mkdir -p "$site.new/examples/lib"
  find web -maxdepth 1 \( -name '*.html' -o -name '*.css' -o -name '*.js' \) -exec cp {} "$site.new/" \;
  cp "$dir/web/kx.js" "$dir/web/kx.wasm" "$site.new/"
  cp examples/*.kx examples/*.in "$site.new/examples/"
  cp examples/lib/*.kx "$site.new/examples/lib/"
  (cd examples && ls *.kx lib/*.kx) | python3 -c '
import json, sys
print(json.dumps([n.strip() for n in sys.stdin if n.strip()]))' > "$site.new/examples/index.json"
  rm -rf "$site"
  mv "$site.new" "$site"
  echo "playground built in $site"
}

case "$what" in
  build) build ;;
  serve)
    build
    port=${2:-8000}
    echo "serving the playground at http://localhost:$port/ (Control-C ends)"
    exec python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port"
    ;;
  *) echo "usage: bash scripts/web.sh [build | serve [port]]" >&2; exit 2 ;;
esac
