#!/usr/bin/env bash
# tallowcask-suite: alone
# The routes that install the extension into the machine's PHP for real, each checked with
# Debian's own php.ini files (never php -n) and removed again: `make install` after phpize,
# `pecl install` of the PECL tarball, and `apt-get install ./php8.2-tallowcask_VERSION_amd64.deb`
# (phpenmod'd for every SAPI; the .phpt tests and the web server test run against the installed
# extension) followed by `apt-get purge`, which must leave nothing behind. Each route ends with `php --ri tallowcask`
# showing the version, and sessions served by php -S.
#
# An installed extension is loaded by every `php` without -n on the machine, so tools/test.sh
# runs this suite alone, after the others ("alone" above), and a lock keeps two runs of it (from
# two checkouts) apart; a run of other suites from another checkout meanwhile is not kept out,
# which only matters for those that run php without -n. Needs root, or sudo without a password.
source "$(dirname "$0")/common.sh"
start_checks "$root/build/system"
version=$(ext_version)
ext_dir=$(php-config --extension-dir)
so=$ext_dir/tallowcask.so
deb=$root/build/deb/php8.2-tallowcask_${version}_amd64.deb
tgz=$root/build/install/tallowcask-$version.tgz

if [ "$(id -u)" = 0 ]; then
  as_root=()
elif sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "tallowcask: system: it installs into the machine's PHP: run it as root, or with sudo that needs no password"
  report system 0 1
  exit 1
fi
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)
pecl=("${as_root[@]}" pecl)
# One such suite at a time on a machine, whichever checkout (and user) it runs from. The lock
# file is made readable by every user and opened for reading: whoever made it first, another
# user can still take a lock on it.
lock=${TMPDIR:-/tmp}/tallowcask-system-suite.lock
[ -e "$lock" ] || (umask 022 && : >>"$lock") 2>/dev/null
if ! exec 9<"$lock"; then
  echo "tallowcask: system: cannot open the lock file $lock: remove it (it is empty) or set TMPDIR"
  report system 0 1
  exit 1
fi
if ! flock -w 900 9; then
  echo "tallowcask: system: another run of this suite held the machine's PHP for 15 minutes; giving up: run it again when that one ends"
  report system 0 1
  exit 1
fi
# Someone's own tallowcask stays as it is: this suite installs and removes only its own.
# (Output is captured before grep -q reads it: with pipefail, a writer that grep -q cut off fails.)
package_installed() { grep -q 'ok installed' <<<"$(dpkg-query -W -f '${Status}' php8.2-tallowcask 2>/dev/null)"; }
php_loads_it() { grep -qx tallowcask <<<"$(php -m)"; }
if package_installed || [ -e "$so" ]; then
  echo "tallowcask: system: this machine already has tallowcask ($so, or the package php8.2-tallowcask);"
  echo "tallowcask: system: remove it (apt-get purge php8.2-tallowcask, pecl uninstall tallowcask) to run this suite"
  report system 0 1
  exit 1
fi
cleanup() {
  "${pecl[@]}" uninstall tallowcask >/dev/null 2>&1
  [ -n "$(dpkg -S "$so" 2>/dev/null)" ] || "${as_root[@]}" rm -f "$so"
  "${apt[@]}" purge php8.2-tallowcask >/dev/null 2>&1
}
trap cleanup EXIT

# The suite "install" builds both (the .deb: project_deb); built here when it did not run, or
# built them from older files.
stale() {  # stale FILE: missing, or older than a file of the checkout
  [ ! -f "$1" ] || [ -n "$(find "$root" \( -path "$root/build" -o -path "$root/.git" -o -path "$root/var" \) \
    -prune -o -type f -newer "$1" -print -quit)" ]
}
project_deb >/dev/null  # the run's own, or built here
if stale "$tgz"; then
  rm -rf "$tgz" "$out/pecl-src"
  mkdir -p "$(dirname "$tgz")"
  bash "$root/tools/copy-checkout.sh" "$out/pecl-src" >/dev/null &&
    (cd "$(dirname "$tgz")" && pecl package "$out/pecl-src/package.xml" >/dev/null)
fi

# php --ri with the machine's php.ini files (and extra -d lines) shows the version.
ri_shows_version() {  # ri_shows_version [php args...]
  local ri
  ri=$(php "$@" --ri tallowcask) || return 1
  echo "$ri"
  grep -qx "Version => $version" <<<"$ri"
}
serves_sessions() {  # serves_sessions [server_test.sh args...]
  bash "$root/tests/hosts/builtin-server/server_test.sh" --debian-ini "$@" | tee "$out/server.log" &&
    ! grep -q '^FAIL' "$out/server.log" && grep -qx 'server test done' "$out/server.log"
}

pecl_installs() {
  "${pecl[@]}" install "$tgz" </dev/null && [ -f "$so" ]
}
pecl_uninstalls() {
  "${pecl[@]}" uninstall tallowcask && [ ! -e "$so" ]
}

deb_installs() {
  "${apt[@]}" install --no-install-recommends "$deb" && [ -f "$so" ] &&
    [ -f /etc/php/8.2/mods-available/tallowcask.ini ]
}
# phpenmod enabled it for every SAPI the machine's PHP has.
deb_enabled_everywhere() {
  local sapi dir ok=0
  for dir in /etc/php/8.2/*/conf.d; do
    sapi=$(basename "$(dirname "$dir")")
    if [ -L "$dir/30-tallowcask.ini" ]; then echo "$sapi: enabled"; else echo "$sapi: NOT enabled"; ok=1; fi
  done
  php_loads_it && return "$ok"
}
installed_phpt() {
  # run-tests.php writes a file beside itself: a copy of it runs here, where the suite may
  # write (PHP's own build folder is root's).
  rm -rf "$out/tests" && cp -r "$root/php/tests" "$out/tests" &&
    cp "$ext_dir/build/run-tests.php" "$out/run-tests.php" &&
    (cd "$out" && TEST_PHP_EXECUTABLE=$(command -v php) NO_INTERACTION=1 \
      php "$out/run-tests.php" -q --no-color --show-diff tests/) | tee "$out/phpt.log" &&
    grep -qE '^Tests passed *: *[1-9]' "$out/phpt.log" &&
    ! grep -qE '^Tests (failed|warned) *: *[1-9]' "$out/phpt.log"
}
dump_tool_installed() {
  if [ -f "$root/dumptool/CMakeLists.txt" ]; then command -v tallowcask-dump; else echo "no dumptool/ in this tree"; fi
}
deb_purges() {
  "${apt[@]}" purge php8.2-tallowcask &&
    ! package_installed &&
    [ ! -e "$so" ] && [ ! -e /etc/php/8.2/mods-available/tallowcask.ini ] &&
    [ -z "$(find /etc/php -name '*tallowcask*' -print)" ] && [ ! -e /usr/bin/tallowcask-dump ] &&
    ! php_loads_it
}

# `sudo make install` from the checkout, as its README says; removed again by hand, as make
# install has no uninstall.
# The build is the suite "install"'s, unless that is missing or older than the tree.
make_installs() {
  local build=$root/build/install/checkout
  if stale "$build/modules/tallowcask.so"; then
    build=$out/make-install
    rm -rf "$build" && bash "$root/tools/copy-checkout.sh" "$build" &&
      (cd "$build" && phpize && ./configure && make -j"$jobs") || return 1
  fi
  (cd "$build" && "${as_root[@]}" make install) && [ -f "$so" ]
}
make_install_removed() {
  "${as_root[@]}" rm -f "$so" && [ ! -e "$so" ]
}
check "make install" make_installs
check "make install: php --ri tallowcask shows $version" ri_shows_version -d extension=tallowcask
check "make install: php -S serves sessions" serves_sessions tallowcask
check "make install: removed" make_install_removed

if [ -f "$tgz" ]; then
  check "pecl install" pecl_installs
  check "pecl: php --ri tallowcask shows $version" ri_shows_version -d extension=tallowcask.so
  check "pecl: php -S serves sessions" serves_sessions tallowcask.so
  check "pecl uninstall" pecl_uninstalls
else
  check "PECL tarball made" false
fi
if [ -f "$deb" ]; then
  check "apt-get install ./$(basename "$deb")" deb_installs
  check "deb: enabled for every SAPI" deb_enabled_everywhere
  check "deb: php --ri tallowcask shows $version" ri_shows_version
  check "deb: .phpt tests against the installed extension" installed_phpt
  check "deb: php -S serves sessions" serves_sessions
  check "deb: tallowcask-dump" dump_tool_installed
  check "apt-get purge leaves nothing" deb_purges
else
  check "Debian package built" false
fi
# The installed extension's .phpt tests that cannot hold here (their SKIP lines say why).
skipped=$(sed -nE 's/^Tests skipped *: *([0-9]+).*/\1/p' "$out/phpt.log" 2>/dev/null | tail -n 1)
report system "$passed" "$failed" "${skipped:-0}"
[ "$failed" = 0 ]
