#!/usr/bin/env bash
# Debian's phpMyAdmin, Adminer and DokuWiki served by the threaded server (Apache's event MPM with
# the thread-safe PHP of apache/build.sh release), with tallowcask as the session handler, driven
# in Debian's chromium, headless, by puppeteer-core (apps_test.cjs). A MariaDB server of the
# test's own (Debian's mariadbd, its data, socket and logs in the test's folder, no network)
# serves the two database tools. The apps' files are read where Debian installs them; their
# configuration (DokuWiki's conf and data folders, the PHP settings) is written into the test's
# folder; nothing of /etc is changed.
#
#   tests/hosts/apache-event/apps/run.sh BUILD      BUILD: an apache/build.sh release output folder
#
# Prints PASS/FAIL/SKIP lines and ends with "N passed, N failed"; what it cannot run here (no
# chromium, no MariaDB, an app not installed) it skips, saying why. TALLOWCASK_APPS_KEEP=1 keeps
# the test's folder.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD}" && pwd)
passed=0 failed=0

skip_all() {  # skip_all REASON: nothing can run here
  echo "SKIP apps_in_a_browser: $1"
  echo "0 passed, 0 failed"
  exit 0
}

chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] && [ -x "$chromium" ] ||
  skip_all "no chromium: install Debian's chromium package or set CHROMIUM=/path/to/chromium"
command -v node >/dev/null || skip_all "no node: install Debian's nodejs package"
[ -x /usr/sbin/mariadbd ] && command -v mariadb-install-db >/dev/null ||
  skip_all "no MariaDB server: install Debian's mariadb-server package"
missing=
for app in /usr/share/phpmyadmin/index.php /usr/share/adminer/adminer/index.php /usr/share/dokuwiki/doku.php; do
  [ -f "$app" ] || missing="$missing $app"
done
[ -z "$missing" ] || skip_all "not installed:$missing (Debian's phpmyadmin, adminer and dokuwiki packages)"

# puppeteer-core as the demo's browser test has it, in the same npm cache folder.
package=$root/tests/hosts/browser/package.json
modules=${XDG_CACHE_HOME:-$HOME/.cache}/tallowcask/npm-$(sha256sum "$package" | cut -c1-12)
if [ ! -d "$modules/node_modules/puppeteer-core" ]; then
  mkdir -p "$modules" && cp "$package" "$modules/"
  (cd "$modules" && timeout 300 npm install --no-audit --no-fund --loglevel=error) ||
    { rm -rf "$modules"; echo "FAIL npm install puppeteer-core"; echo "0 passed, 1 failed"; exit 1; }
fi

# Outside the clone, which may be in a folder only its owner can enter: run as root, Apache
# serves as www-data.
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-apps-XXXXXX")
chmod 755 "$work"
db=$work/db
cleanup() {
  bash "$root/apache/server.sh" stop "$work/server" >/dev/null 2>&1
  local pid
  pid=$(cat "$db/mariadbd.pid" 2>/dev/null)
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  fi
  if [ -n "${TALLOWCASK_APPS_KEEP:-}" ] || [ "$failed" != 0 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

check() {  # check NAME COMMAND...: one counted step, its output in $work/NAME.log
  if "${@:2}" >"$work/$1.log" 2>&1; then
    passed=$((passed + 1))
    echo "PASS $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1; the end of $work/$1.log:"
    tail -n 30 "$work/$1.log" | sed 's/^/  /'
    return 1
  fi
}

# until_true SECONDS CMD...: polls CMD every 0.2 s until it succeeds; fails after SECONDS.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

me=$(id -un)
sql() { mariadb --no-defaults --socket="$db/mysqld.sock" -u"$me" "$@"; }
db_answers() { mariadb-admin --no-defaults --socket="$db/mysqld.sock" -u"$me" ping >/dev/null 2>&1; }

# The database server: its own data folder, a socket in it and no TCP port. The user running
# the test signs in by the socket as its own database user (mariadb-install-db makes one), the
# apps as a user with a password.
start_mariadb() {
  mkdir -p "$db"
  mariadb-install-db --no-defaults --datadir="$db/data" --user="$me" --skip-test-db \
    --auth-root-authentication-method=socket || return 1
  /usr/sbin/mariadbd --no-defaults --datadir="$db/data" --socket="$db/mysqld.sock" \
    --pid-file="$db/mariadbd.pid" --log-error="$db/error.log" --skip-networking --user="$me" \
    --innodb-buffer-pool-size=32M </dev/null >/dev/null 2>&1 &
  until_true 60 db_answers || { echo "MariaDB did not answer on $db/mysqld.sock within 60 s"; tail -n 20 "$db/error.log"; return 1; }
  # The socket's folder must let Apache's user through.
  chmod 755 "$db"
  sql -e "CREATE DATABASE tallowcask_apps; CREATE USER 'ada'@'localhost' IDENTIFIED BY 'lovelace-42';
    GRANT ALL ON *.* TO 'ada'@'localhost'; FLUSH PRIVILEGES;"
}

# DokuWiki's own configuration and data in the test's folder: the configuration folder is
# named before DokuWiki's preload (which would pick Debian's /etc/dokuwiki) through PHP's
# auto_prepend_file, and Debian's /etc/dokuwiki/dokuwiki.php gives the defaults.
setup_dokuwiki() {
  local conf=$work/dokuwiki/conf data=$work/dokuwiki/data d hash
  mkdir -p "$conf"
  for d in pages attic media media_attic media_meta meta cache index locks tmp log; do mkdir -p "$data/$d"; done
  printf '====== Tallowcask apps test ======\nThe start page of the threaded server'"'"'s wiki.\n' >"$data/pages/start.txt"
  hash=$(php -n -r 'echo password_hash("babbage-42", PASSWORD_BCRYPT);')
  cat >"$conf/local.php" <<EOF
<?php
\$conf['title'] = 'Tallowcask apps test';
\$conf['savedir'] = '$data';
\$conf['useacl'] = 1;
\$conf['authtype'] = 'authplain';
\$conf['superuser'] = '@admin';
\$conf['userewrite'] = 0;
EOF
  echo "ada:$hash:Ada Lovelace:ada@example.invalid:admin,user" >"$conf/users.auth.php"
  printf '*\t@ALL\t1\n*\t@user\t8\n' >"$conf/acl.auth.php"
  : >"$conf/plugins.local.php"
  cat >"$work/prepend.php" <<EOF
<?php
// DokuWiki's configuration folder for this test (its preload keeps a name given before it).
if (!defined('DOKU_CONF')) define('DOKU_CONF', '$conf/');
EOF
  if [ "$(id -u)" = 0 ]; then chown -R www-data: "$work/dokuwiki"; fi
}

# The server's docroot: the apps where Debian installs them, and held.php.
setup_docroot() {
  mkdir -p "$work/docroot"
  ln -s /usr/share/phpmyadmin "$work/docroot/phpmyadmin"
  ln -s /usr/share/adminer/adminer "$work/docroot/adminer"
  ln -s /usr/share/dokuwiki "$work/docroot/dokuwiki"
  cp "$here/held.php" "$work/docroot/"
  chmod -R a+rX "$work/docroot"
}

start_server() {
  local try port
  for try in 1 2 3 4 5; do
    port=$((20000 + (RANDOM * 7 + $$ + try) % 12000))
    ! ss -Htln "sport = :$port" 2>/dev/null | grep -q . || continue
    rm -rf "$work/server"
    bash "$root/apache/server.sh" init "$work/server" --port "$port" --build "$build" \
      --docroot "$work/docroot" --ini "mysqli.default_socket=$db/mysqld.sock" \
      --ini "pdo_mysql.default_socket=$db/mysqld.sock" --ini "auto_prepend_file=$work/prepend.php" \
      --ini "zend_extension=$(cat "$build/php-prefix")/lib/opcache.so" --ini opcache.enable=1 || return 1
    bash "$root/apache/server.sh" start "$work/server" && return 0
    grep -qs 'Address already in use' "$work/server/error.log" || return 1
  done
  return 1
}

# The PHP module has what the apps use compiled in, and include_path finds Debian's libraries.
php_has_what_the_apps_need() {
  local php
  php=$(cat "$build/php-prefix")/bin/php
  "$php" -n -r '
    $want = ["ctype", "filter", "hash", "json", "pcre", "random", "Reflection", "SPL", "standard",
      "tokenizer", "posix", "sockets", "fileinfo", "iconv", "session", "mysqli", "pdo_mysql",
      "mysqlnd", "mbstring", "xml", "dom", "SimpleXML", "xmlreader", "xmlwriter", "intl", "curl",
      "gd", "zip", "openssl", "sodium", "zlib"];
    $missing = array_diff($want, get_loaded_extensions());
    if ($missing) { echo "missing: ", implode(" ", $missing), "\n"; exit(1); }
    if (!in_array("/usr/share/php", explode(":", get_include_path()))) {
      echo "include_path: ", get_include_path(), "\n"; exit(1);
    }
    echo PHP_VERSION, " ", PHP_ZTS ? "zts" : "nts", "\n";' &&
    curl -s --max-time 10 "http://127.0.0.1:$(cat "$work/server/port")/held.php?opcache=1" | grep -qx 'opcache=on'
}

run_browser() {
  HOME=$work NODE_PATH=$modules/node_modules timeout 300 node "$here/apps_test.cjs" "$chromium" \
    "http://127.0.0.1:$(cat "$work/server/port")"
}

check start_mariadb start_mariadb || exit 1
setup_dokuwiki && setup_docroot || { echo "FAIL setting up the apps' folders"; exit 1; }
check start_the_threaded_server start_server || exit 1
check php_has_what_the_apps_need php_has_what_the_apps_need
run_browser | tee "$work/browser.log"
p=$(grep -c '^PASS ' "$work/browser.log")
f=$(grep -c '^FAIL ' "$work/browser.log")
grep -qx 'apps test done' "$work/browser.log" || { f=$((f + 1)); echo "FAIL the browser test did not run to its end"; }
passed=$((passed + p)) failed=$((failed + f))
bash "$root/apache/server.sh" stop "$work/server"
# Apache's error log: no crash and no fatal error; the apps' deprecation notices are theirs.
bad=$(grep -E 'PHP (Fatal|Parse)|Segmentation|exit signal|AH00052|tallowcask:' "$work/server/error.log")
if [ -z "$bad" ]; then
  passed=$((passed + 1))
  echo "PASS no crash, fatal error or tallowcask line in Apache's error log"
else
  failed=$((failed + 1))
  echo "FAIL Apache's error log:"
  head -n 10 <<<"$bad" | sed 's/^/  /'
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
