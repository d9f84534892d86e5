#!/usr/bin/env bash
# The playground's tests. The site (module and page) is built by scripts/web.sh into
# build-web/ of the source tree, once for every build directory of the suite.
#   web_test.sh build  <source dir>                           builds the site
#   web_test.sh module <source dir> <kxc> <kxrun>             the module against kxc and kxrun
#   web_test.sh page   <source dir> <kxc> <kxrun> <npm folder> <screenshot>
#                                                             the page in headless Chromium
# A test exits with 77 (skipped) when what it needs is absent.
set -eu
what=$1
src=$2
site=$src/build-web/site
playwright="playwright-core@1.66.0"

need_site() {
  if ! command -v node >/dev/null; then
    echo "skipped: Node.js is needed (install the Debian package nodejs)"
    exit 77
  fi
  if ! command -v emcc >/dev/null; then
    echo "skipped: the playground needs Emscripten (install the Debian package emscripten)"
    exit 77
  fi
  if [ ! -f "$site/kx.wasm" ]; then
    echo "the site was not built: run bash scripts/web.sh" >&2
    exit 1
  fi
}

case "$what" in
  build)
    if ! command -v emcc >/dev/null; then
      # Nothing to build; the tests that need the site say that they are skipped.
      echo "no Emscripten: the playground is not built"
      exit 0
    fi
    bash "$src/scripts/web.sh" build
    ;;
  module)
    need_site
    node "$src/tests/web/module_test.js" "$site" "$3" "$4" "$src/examples"
    ;;
  page)
    need_site
    chromium=${KX_CHROMIUM:-/usr/bin/chromium}
    if [ ! -x "$chromium" ]; then
      echo "skipped: headless Chromium is needed (install the Debian package chromium)"
      exit 77
    fi
    kxc=$3
    kxrun=$4
    modules_dir=$5
    screenshot=$6
    if ! command -v npm >/dev/null; then
      echo "skipped: npm is needed to install $playwright (install the Debian package npm)"
      exit 77
    fi
    stamp="$modules_dir/installed"
    if [ "$(cat "$stamp" 2>/dev/null)" != "$playwright" ]; then
      mkdir -p "$modules_dir"
      # playwright-core brings no browser and downloads none.
      if ! timeout 120 npm install --prefix "$modules_dir" --no-save --no-package-lock --no-audit --no-fund \
          --loglevel=error "$playwright"; then
        echo "skipped: npm could not install $playwright (no registry?)"
        exit 77
      fi
      echo "$playwright" > "$stamp"
    fi
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # The example's output as the native programs print it.
    "$kxc" -o "$scratch/prog.kxb" "$src/examples/sum_tree.kx"
    "$kxrun" "$scratch/prog.kxb" < "$src/examples/sum_tree.in" > "$scratch/expected.out"
    KX_CHROMIUM=$chromium node "$src/tests/web/page_test.js" "$modules_dir/node_modules" "$site" sum_tree.kx \
      "$scratch/expected.out" "$screenshot"
    ;;
  *) echo "usage: web_test.sh build|module|page <source dir> ..." >&2; exit 2 ;;
esac
