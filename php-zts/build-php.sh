#!/usr/bin/env bash
# Builds a thread-safe PHP 8.2 from Debian's php8.2 source package and installs it into a cache
# folder outside the clone, keyed by flavour and source version. Prints the installed prefix on
# its last line.
#
#   php-zts/build-php.sh [FLAVOUR]
#
#   debug (default)   the static embed library, with PHP's debug checks (leaks, assertions)
#   release           the same without the debug checks, for speed figures
#   tsan              the debug build under ThreadSanitizer
#   asan              the debug build under AddressSanitizer, whose leak check also covers what
#                     the extension keeps in malloc'd memory
#   apache            the Apache module (apache2handler, lib/libphp.so) with the debug checks
#   apache-release    the Apache module as operators run it: without the debug checks, with
#                     what Debian's php8.2 builds in and the extensions applications need
#                     (mysqli, pdo_mysql, mbstring, xml, intl, curl, gd, zip, ...) compiled into
#                     lib/libphp.so, and OPcache (lib/opcache.so); for speed figures, the
#                     apache suite and serving phpMyAdmin, Adminer and DokuWiki
#                     (tests/hosts/apache-event/apps)
#   apache-asan       the Apache module of the asan build, for an httpd that preloads ASan's
#                     runtime (lib/libphp.so needs it; apache/build.sh asan)
#
# PHP's configure builds one SAPI module besides cli, cgi and fpm, so the Apache module is a build
# of its own from the same fetched source. Every build but apache-release is --disable-all plus
# the session extension: what the tests need, and quick on a small machine. apache-release is one
# build for all its uses, so that a run of the suites builds only one PHP with every extension.
#
# A finished prefix is reused; concurrent callers wait on a lock; a build that failed half way is
# thrown away and redone on the next call. Without the archive (no network) the newest cached
# build of the flavour serves. Environment: TALLOWCASK_CACHE (default ~/.cache/tallowcask), JOBS
# (default: all cores).
set -euo pipefail
trap 'echo "tallowcask: build-php: the step at line $LINENO of php-zts/build-php.sh failed (exit $?); its own message is above" >&2' ERR

here=$(cd "$(dirname "$0")" && pwd)
flavour=${1:-debug}
debug=--enable-debug
sapi=--enable-embed=static
sanitize=
buildconf=
cflags=
# PHP's own switch: -fsanitize=address for C and C++ and its arena tracking for the request heap;
# PHP already leaves RTLD_DEEPBIND out under ASan.
asan="--enable-debug --enable-address-sanitizer"
# What Debian's php8.2 configures (debian/rules and its rules.d/ext-*.mk), compiled in rather
# than shared, plus the extensions of its php8.2-mysql, -mbstring, -xml, -intl, -curl, -gd and
# -zip packages: what phpMyAdmin, Adminer and DokuWiki use. Debian's patches put /usr/share/php,
# where its PHP libraries live, in the default include_path, and add --with-system-tzdata: both
# are in configure.ac only, so this build regenerates configure as Debian's does (buildconf).
apps_extensions=(
  --enable-filter --with-openssl --with-password-argon2=/usr --with-external-pcre --with-mhash=/usr
  --with-libxml --with-sodium --with-system-tzdata --with-zlib --enable-calendar --enable-ctype
  --enable-exif --enable-fileinfo --with-gettext --enable-ftp --with-iconv --enable-pdo
  --enable-phar --enable-posix --enable-shmop --enable-sockets --enable-sysvmsg --enable-sysvsem
  --enable-sysvshm --enable-tokenizer
  --enable-mysqlnd --with-mysqli=mysqlnd --with-pdo-mysql=mysqlnd
  --with-mysql-sock=/var/run/mysqld/mysqld.sock
  --enable-mbstring --enable-dom --enable-simplexml --enable-xml --enable-xmlreader
  --enable-xmlwriter --enable-intl --with-curl --enable-gd --with-external-gd --with-zip
)
case $flavour in
  debug) name=php-zts ;;
  release) name=php-zts-release debug= ;;
  # ifunc resolvers run before ThreadSanitizer's runtime is up and crash under it.
  tsan) name=php-zts-tsan debug="--enable-debug ax_cv_have_func_attribute_ifunc=no"
    sanitize=-fsanitize=thread ;;
  asan) name=php-zts-asan debug=$asan ;;
  apache) name=php-zts-apache ;;
  # -O2 without -g: operators run Debian's build stripped of its debug information, which here
  # would only add to the build's time (the asan flavours keep it, for their reports).
  apache-release) name=php-zts-apache-release debug="--enable-opcache ${apps_extensions[*]}"
    buildconf=1 cflags=-O2 ;;
  apache-asan) name=php-zts-apache-asan debug=$asan ;;
  *) echo "tallowcask: build-php: no flavour '$flavour'; usage: php-zts/build-php.sh [debug|release|tsan|asan|apache|apache-release|apache-asan]" >&2; exit 2 ;;
esac
if [[ $flavour == apache* ]]; then
  apxs=$(command -v apxs2 || command -v apxs || true)
  [ -n "$apxs" ] || { echo "tallowcask: build-php: the Apache module needs apxs, which is not on PATH: install apache2-dev" >&2; exit 1; }
  sapi="--with-apxs2=$apxs"
fi
jobs=${JOBS:-$(nproc)}
source "$here/debian-source.sh"

# Debian's patches leave a placeholder for the API folder in phpize and php-config, which its
# packaging fills in (this plain install keeps the headers without that folder; a configure
# regenerated by buildconf fills it in itself), and point phpize at the system's libtool macros
# as if the prefix were /usr.
fix_phpize() {  # fix_phpize PREFIX
  local api header
  for header in "$1"/include/php/main/php.h "$1"/include/php/*/main/php.h; do
    [ ! -f "$header" ] || break
  done
  api=$(sed -n 's/^#define PHP_API_VERSION \([0-9]*\).*/\1/p' "$header")
  sed -i -e "s|phpapi=\"@DEBIAN_PHP_API@\"|phpapi=\"$api\"|" -e 's|/@DEBIAN_PHP_API@||g' \
    -e 's|^aclocaldir=.*|aclocaldir="/usr/share/aclocal"|' "$1/bin/php-config" "$1/bin/phpize"
}

# The module's `make install` would run apxs, which edits the system's Apache configuration: the
# Apache build installs everything else with PHP's own targets and the module by hand.
install_php() {  # install_php PREFIX
  if [[ $flavour == apache* ]]; then
    make install-cli install-build install-headers install-programs &&
      install -D -m 755 libs/libphp.so "$1/lib/libphp.so" &&
      if [ -f modules/opcache.so ]; then install -m 755 modules/opcache.so "$1/lib/opcache.so"; fi
  else
    make install
  fi
}

# PHP's configure asks libtool for static objects as well whenever it builds a command-line
# PHP, so beside the Apache module libtool compiles every source twice: once position-independent
# for the module and once more for the command-line binary. That binary links the module's
# objects just as well, at half the compile time: the generated libtool is told to build those
# alone (what --disable-static would do, which PHP's configure overrides), and the binary's link
# line to take them (libtool objects, .lo, in place of the static .o).
shared_objects_only() {
  grep -q '^build_old_libs=yes$' libtool && grep -q '^BUILD_CLI = .*:\.lo=\.o)' Makefile || {
    echo "tallowcask: build-php: the generated libtool or Makefile no longer has the lines this script edits (build_old_libs=yes, BUILD_CLI with .o objects), so every source would be compiled twice; adapt shared_objects_only in php-zts/build-php.sh to that source" >&2
    return 1
  }
  sed -i 's/^build_old_libs=yes$/build_old_libs=no/' libtool
  sed -i '/^BUILD_CLI = /s/:\.lo=\.o)/)/g' Makefile
}

build_php() {  # build_php PREFIX
  local prefix=$1 work=$cache/$name-build src
  # The finished prefix is the cache: the suites' compiler cache would only hold PHP's objects
  # twice, and push out the ones it is for.
  export CCACHE_DISABLE=1
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  src=$(debian_source_fetch php8.2 "$version")
  debian_source_extract "$src" "$work/src"
  if [ -n "$sanitize" ]; then
    # ThreadSanitizer's runtime refuses extensions opened with RTLD_DEEPBIND, as ASan's does.
    sed -i 's/defined(RTLD_DEEPBIND) && !defined(__SANITIZE_ADDRESS__) &&/& !defined(__SANITIZE_THREAD__) \&\&/' \
      "$work/src/Zend/zend_portability.h"
    grep -q __SANITIZE_THREAD__ "$work/src/Zend/zend_portability.h" ||
      { echo "tallowcask: build-php: Zend/zend_portability.h no longer has the RTLD_DEEPBIND test this script edits, so the sanitized PHP would refuse extensions; adapt the edit in php-zts/build-php.sh to that source" >&2; exit 1; }
  fi
  (cd "$work/src" &&
    if [ -n "$buildconf" ]; then ./buildconf --force >"$work/buildconf.log" 2>&1; fi &&
    if [ -n "$sanitize" ]; then export CFLAGS="-g $sanitize" LDFLAGS="$sanitize"; fi &&
    if [ -n "$cflags" ]; then export CFLAGS=$cflags CXXFLAGS=$cflags; fi &&
    ./configure --prefix="$prefix" --enable-zts $sapi --disable-all --enable-session \
      --disable-cgi --disable-phpdbg $debug >"$work/configure.log" 2>&1 &&
    if [ "$sapi" != --enable-embed=static ]; then shared_objects_only >>"$work/configure.log"; fi &&
    make -j"$jobs" >"$work/make.log" 2>&1 &&
    install_php "$prefix" >"$work/install.log" 2>&1) || {
    echo "tallowcask: build-php: the PHP build failed; why is in the last of buildconf.log, configure.log, make.log and install.log in $work" >&2
    exit 1
  }
  fix_phpize "$prefix"
  local info
  info=$("$prefix/bin/php" -n -i)
  grep -q 'Thread Safety => enabled' <<<"$info" || {
    echo "tallowcask: build-php: $prefix/bin/php is not thread-safe, although configured with --enable-zts; see $work/configure.log (the next call builds it again)" >&2
    exit 1
  }
  touch "$prefix/.complete"
  rm -rf "$work"
}

# A finished build; with the embed SAPI, one that has its library (an early asan build had none).
complete() {  # complete PREFIX
  [ -f "$1/.complete" ] && { [ "$sapi" != --enable-embed=static ] || [ -f "$1/lib/libphp.a" ]; }
}

newest_cached() {
  local done
  for done in $(ls -d "$cache/$name"-[0-9]*/.complete 2>/dev/null | sort -rV); do
    if complete "${done%/.complete}"; then echo "${done%/.complete}"; return; fi
  done
}

# The archive's newest version when it answers; otherwise (no network, or lists that cannot be read)
# the newest finished build of the flavour serves.
version=
if debian_source_init; then version=$(debian_source_version php8.2); fi
if [ -n "$version" ]; then
  prefix=$cache/$name-$version
  exec 9>"$cache/$name.lock"
  flock 9
  complete "$prefix" || build_php "$prefix"
else
  prefix=$(newest_cached)
  [ -n "$prefix" ] || {
    echo "tallowcask: build-php: the source archive gave no php8.2 version (apt's message is above) and no build is cached; check the machine's apt sources and network, then run it again" >&2
    exit 1
  }
  echo "tallowcask: build-php: the source archive gave no php8.2 version; using the cached $prefix" >&2
fi
echo "$prefix"
