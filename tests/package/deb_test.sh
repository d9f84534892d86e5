#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it into a scratch root with dpkg -x, and
# uses what it installed: the programs' --version, an example compiled and run end to end
# from the installed examples, and a man page read from the installed man pages.
# Usage: deb_test.sh <build dir> <scratch dir> <version>
set -eu
build=$1
scratch=$2
version=$3
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: $tool is needed to build the package (install the Debian packages dpkg-dev and file)"
    exit 77
  fi
done
rm -rf "$scratch"
mkdir -p "$scratch"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log"
  exit 1
}
deb="$scratch/kx_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb; cpack wrote:"; ls "$scratch"; exit 1; }

fail() { echo "FAIL: $*"; exit 1; }

# The control fields: dependencies computed from the programs' shared libraries.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *libc6*) ;; *) fail "Depends lacks libc6" ;; esac
case "$depends" in *libedit2*) ;; *) fail "Depends lacks libedit2 (kxdb's line editing)" ;; esac
[ "$(dpkg-deb -f "$deb" Package)" = kx ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

root="$scratch/root"
dpkg -x "$deb" "$root"
usr="$root/usr"
for f in bin/kxc bin/kxrun bin/kxdb bin/kxscale bin/kxgrade bin/kxls share/man/man1/kxls.1 share/man/man1/kxc.1 share/man/man1/kxrun.1 \
         share/man/man1/kxdb.1 share/man/man1/kxscale.1 share/man/man1/kxgrade.1 share/man/man7/kx.7 \
         share/doc/kx/LICENSE share/doc/kx/guide.md share/doc/kx/examples/sum_tree.kx \
         share/vim/vimfiles/syntax/kx.vim share/vim/vimfiles/ftplugin/kx.vim share/vim/vimfiles/ftdetect/kx.vim \
         share/kx/vscode/package.json share/kx/vscode/syntaxes/kx.tmLanguage.json share/kx/vscode/extension.js; do
  [ -e "$usr/$f" ] || fail "the package lacks /usr/$f"
done
if dpkg-deb -c "$deb" | grep -E 'gtest|benchmark|test_' ; then fail "the package holds test files"; fi

for program in kxc kxrun kxdb kxscale kxgrade kxls; do
  got=$("$usr/bin/$program" --version)
  [ "$got" = "$program (kx) $version" ] || fail "$program --version printed '$got'"
done

# An example that includes a library file, compiled and run from the installed copy.
examples="$usr/share/doc/kx/examples"
work="$scratch/work"
mkdir -p "$work"
"$usr/bin/kxc" -o "$work/prog.kxb" "$examples/prefix_sums_tree.kx" || fail "kxc failed on the installed example"
"$usr/bin/kxrun" "$work/prog.kxb" <"$examples/prefix_sums_tree.in" >"$work/out" || fail "kxrun failed"
diff -u "$examples/prefix_sums_tree.out" "$work/out" || fail "the example's output differs"

# man finds the installed pages from the install prefix.
if command -v man >/dev/null; then
  MANPAGER=cat MANWIDTH=80 man -M "$usr/share/man" kxrun 2>&1 | grep -q "kxrun - run a kx binary file" ||
    fail "man -M <prefix>/share/man kxrun does not show the page"
fi
echo "$(basename "$deb") installs programs that run the example"
