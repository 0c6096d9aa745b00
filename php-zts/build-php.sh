#!/usr/bin/env bash
# Fetches Debian's php8.2 source package, builds a thread-safe debug PHP with the static embed
# SAPI from it and installs it into a cache folder outside the clone, keyed by the source version.
# "build-php.sh release" builds the same without the debug checks, for speed figures;
# "build-php.sh tsan" builds the debug PHP under ThreadSanitizer. Prints the installed prefix on
# its last line. A finished prefix is reused; concurrent callers
# wait on a lock; a build that failed half way is thrown away and redone on the next call.
# Environment: TALLOWCASK_CACHE (default ~/.cache/tallowcask), JOBS (default: all cores).
set -euo pipefail

flavour=${1:-debug}
case $flavour in
  debug) flavour_flags=--enable-debug name=php-zts sanitize= ;;
  release) flavour_flags= name=php-zts-release sanitize= ;;
  # ifunc resolvers run before ThreadSanitizer's runtime is up and crash under it.
  tsan) flavour_flags="--enable-debug ax_cv_have_func_attribute_ifunc=no" name=php-zts-tsan
    sanitize=-fsanitize=thread ;;
  *) echo "usage: build-php.sh [debug|release|tsan]" >&2; exit 2 ;;
esac
cache=${TALLOWCASK_CACHE:-$HOME/.cache/tallowcask}
jobs=${JOBS:-$(nproc)}
apt_dir=$cache/apt-src
mkdir -p "$cache" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# The deb-src twin of every entry the system uses, except the security archive, which serves no
# sources. Host names come from the system's own files and never live in ours.
write_sources() {
  local deb822=$apt_dir/php-src.sources one_line=$apt_dir/php-src.list f
  local stanzas=(/dev/null) lines=(/dev/null)
  for f in /etc/apt/sources.list.d/*.sources; do [ ! -f "$f" ] || stanzas+=("$f"); done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do [ ! -f "$f" ] || lines+=("$f"); done
  awk '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "" && suites !~ /-security/) {
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
        printf "%s\n", (signed != "" ? "Signed-By: " signed "\n" : "")
      }
      types = uris = suites = comps = signed = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
    /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0 }
    END { flush() }
  ' "${stanzas[@]}" >"$deb822"
  # The older one-line form: "deb [options] URI SUITE COMPONENT...".
  awk '$1 == "deb" { line = $0; sub(/^deb/, "deb-src", line)
    split(line, f, /[ \t]+/); suite = (f[2] ~ /^\[/) ? f[4] : f[3]
    if (suite !~ /-security/) print line }' "${lines[@]}" >"$one_line"
  [ -s "$deb822" ] || [ -s "$one_line" ] ||
    { echo "build-php: no apt entry in /etc/apt to derive a deb-src entry from" >&2; exit 1; }
}

apt_opts() {
  echo -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir" \
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root
}

source_version() {
  apt-cache $(apt_opts) showsrc php8.2 | sed -n 's/^Version: //p' | sort -V | tail -n 1
}

# Debian's patches leave a placeholder for the API folder in phpize and php-config, which its
# packaging fills in (this plain install keeps the headers without that folder), and point
# phpize at the system's libtool macros as if the prefix were /usr.
fix_phpize() {  # fix_phpize PREFIX
  local api
  api=$(sed -n 's/^#define PHP_API_VERSION \([0-9]*\).*/\1/p' "$1/include/php/main/php.h")
  sed -i -e "s|phpapi=\"@DEBIAN_PHP_API@\"|phpapi=\"$api\"|" -e 's|/@DEBIAN_PHP_API@||g' \
    -e 's|^aclocaldir=.*|aclocaldir="/usr/share/aclocal"|' "$1/bin/php-config" "$1/bin/phpize"
}

build_php() {  # build_php PREFIX
  local prefix=$1 work=$cache/$name-build
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  flock 8
  (cd "$work" && apt-get $(apt_opts) -qq source --download-only php8.2 >&2)
  flock -u 8
  dpkg-source --no-check -x "$work"/php8.2_*.dsc "$work/src" >"$work/extract.log" 2>&1
  if [ -n "$sanitize" ]; then
    # ThreadSanitizer's runtime refuses extensions opened with RTLD_DEEPBIND, as ASan's does.
    sed -i 's/defined(RTLD_DEEPBIND) && !defined(__SANITIZE_ADDRESS__) &&/& !defined(__SANITIZE_THREAD__) \&\&/' \
      "$work/src/Zend/zend_portability.h"
    grep -q __SANITIZE_THREAD__ "$work/src/Zend/zend_portability.h" ||
      { echo "build-php: could not keep RTLD_DEEPBIND out of the sanitized build" >&2; exit 1; }
  fi
  (cd "$work/src" &&
    if [ -n "$sanitize" ]; then export CFLAGS="-g $sanitize" LDFLAGS="$sanitize"; fi &&
    ./configure --prefix="$prefix" --enable-zts --enable-embed=static --disable-all \
      --enable-session --disable-cgi --disable-phpdbg $flavour_flags >"$work/configure.log" 2>&1 &&
    make -j"$jobs" >"$work/make.log" 2>&1 &&
    make install >"$work/install.log" 2>&1) || {
    echo "build-php: the PHP build failed; logs are in $work" >&2
    exit 1
  }
  fix_phpize "$prefix"
  local info
  info=$("$prefix/bin/php" -n -i)
  grep -q 'Thread Safety => enabled' <<<"$info" || {
    echo "build-php: $prefix/bin/php is not thread-safe" >&2
    exit 1
  }
  touch "$prefix/.complete"
  rm -rf "$work"
}

# Without the archive (no network), the newest finished build of this flavour still serves.
newest_cached() {
  ls -d "$cache/$name"-[0-9]*/.complete 2>/dev/null | sort -V | tail -n 1 | xargs -r dirname
}

# The apt folder is shared by both flavours; each flavour's build has a lock of its own.
exec 8>"$cache/php-zts-apt.lock" 9>"$cache/$name.lock"
flock 8
write_sources
if apt-get $(apt_opts) -qq update >&2; then
  version=$(source_version)
  flock -u 8
  [ -n "$version" ] || { echo "build-php: no php8.2 source package found" >&2; exit 1; }
  prefix=$cache/$name-$version
  flock 9
  [ -f "$prefix/.complete" ] || build_php "$prefix"
else
  flock -u 8
  prefix=$(newest_cached)
  [ -n "$prefix" ] || { echo "build-php: cannot reach the source archive and nothing is cached" >&2; exit 1; }
  echo "build-php: the source archive is unreachable; using $prefix" >&2
fi
echo "$prefix"
