#!/usr/bin/env bash
# Builds the tallowcask PHP extension against one PHP installation.
#
#   tools/build-php-ext.sh [PHP_CONFIG [OUTDIR]]
#
# PHP_CONFIG  the php-config of the PHP to build for (default: php-config on PATH); the phpize
#             beside it is used (php-config8.2 pairs with phpize8.2, and so on).
# OUTDIR      where to build (default: build/php-ext in the checkout). config.m4 and the folders
#             of sources it lists (php/ and the core it compiles in) are copied to OUTDIR/src,
#             where phpize, configure and make run: nothing lands in the checkout.
#
# On success the extension is OUTDIR/tallowcask.so and its path is the last line printed; load it
# with `php -d extension=OUTDIR/tallowcask.so`. The build's output goes to OUTDIR/build.log, whose
# tail is shown on failure. Environment: JOBS (parallel make jobs, default 8), CXXFLAGS (given to
# configure, default "-O2 -g"), WARNFLAGS (added when compiling, default "-Wall -Wextra -Werror").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
php_config=${1:-php-config}
out=${2:-$root/build/php-ext}

if ! php_config=$(command -v "$php_config"); then
  echo "tallowcask: build-php-ext: no php-config at '${1:-php-config}': install php8.2-dev, or name the php-config of the PHP to build for" >&2
  exit 1
fi
config_name=$(basename "$php_config")
phpize=$(dirname "$php_config")/${config_name/php-config/phpize}
if [ ! -x "$phpize" ]; then
  echo "tallowcask: build-php-ext: no phpize beside $php_config (looked for $phpize): install that PHP's development files (php8.2-dev)" >&2
  exit 1
fi

# A source that config.m4 does not list would be left out of the extension without a word.
bash "$root/tools/check-ext-sources.sh" "$root" >/dev/null
# The PECL tarball is made from package.xml: say so when it misses a file (the suite "install" fails).
if [ -f "$root/package.xml" ] && ! bash "$root/tools/package-xml.sh" --check >/dev/null 2>&1; then
  echo "tallowcask: package.xml does not list the tree's files; run tools/package-xml.sh and commit it" >&2
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
src=$out/src
rm -rf "$src" "$out/tallowcask.so"
# The checkout's layout, as config.m4 (the extension's list of sources) expects it.
mkdir -p "$src"
cp "$root/config.m4" "$src/"
for dir in php store shared_store dump port port/posix service journal; do
  [ -d "$root/$dir" ] || continue
  mkdir -p "$src/$dir"
  find "$root/$dir" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cc' -o -name '*.frag' \) \
    -exec cp -t "$src/$dir" {} +
done
cp -r "$root/php/tests" "$src/php/"  # for `make -C OUTDIR/src test`

# PHP's own headers are not warning-free under -Wextra in C++: take them as system headers.
php_includes=$("$php_config" --includes | sed 's/-I/-isystem /g')
warnflags="${WARNFLAGS--Wall -Wextra -Werror} $php_includes"

log=$out/build.log
if ! (cd "$src" &&
  "$phpize" &&
  CXXFLAGS="${CXXFLAGS:--O2 -g}" ./configure --with-php-config="$php_config" --enable-tallowcask &&
  make -j"${JOBS:-8}" EXTRA_CXXFLAGS="$warnflags") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "tallowcask: build-php-ext: the build failed (its last lines above); the whole log is $log" >&2
  exit 1
fi
cp "$src/modules/tallowcask.so" "$out/tallowcask.so"
echo "$out/tallowcask.so"
