#!/usr/bin/env bash
# Debian's Apache with the prefork MPM and libapache2-mod-php8.2, its own ServerRoot and
# configuration written here into a scratch folder and started by this script on loopback ports
# (`apache2 -f CONF -k start`, never through systemd), with Debian's own
# /etc/php/8.2/apache2/php.ini and the extension from the project's .deb: 8 children, each
# replaced after 50 connections; a second virtual host with its own tallowcask.save_path
# through php_admin_value, and a third with none.
#
#   tests/hosts/prefork/run.sh OUTDIR      (tools/suites/prefork.sh runs it)
#
# Every request has a time limit and every wait polls with a deadline.
source "$(dirname "$0")/../../../tools/suites/common.sh"
source "$(dirname "$0")/../lib.sh"
start_checks "${1:-$root/build/prefork}"
apache=$(command -v apache2 || echo /usr/sbin/apache2)
modules=/usr/lib/apache2/modules
if [ ! -x "$apache" ] || [ ! -f "$modules/libphp8.2.so" ] || [ ! -f "$modules/mod_mpm_prefork.so" ]; then
  echo "tallowcask: prefork: Apache or its PHP module is missing: install apache2 and libapache2-mod-php8.2 (tools/install-deps.sh)"
  report prefork 0 1
  exit 1
fi

# The scratch folder is outside the checkout: the children's user must be able to reach it.
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-prefork.XXXXXX")
chmod 755 "$work"
if [ "$(id -u)" = 0 ]; then user=www-data; else user=''; fi
cleanup() {
  stop_apache
  cp "$work"/*.log "$out/" 2>/dev/null
  remove_pool_stores
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/alpha" "$work/beta" "$work/hold" "$work/run" "$work/logs" && cp -r "$hosts_dir/pages" "$work/pages"
chmod 1777 "$work/hold"
chmod 700 "$work/alpha" "$work/beta"
# beta starts with a damaged dump: the line saying so must reach Apache's ErrorLog.
(umask 077 && printf 'In-memory session dump\n\x05\x00\x00\x00short' >"$work/beta/sessions.dump")
[ -n "$user" ] && chown -R "$user:" "$work/alpha" "$work/beta"
port=$(free_port) beta_port=$(free_port) gamma_port=$(free_port)
alpha=http://127.0.0.1:$port beta=http://127.0.0.1:$beta_port gamma=http://127.0.0.1:$gamma_port

cat >"$work/apache2.conf" <<CONF
ServerRoot "$work"
ServerName 127.0.0.1
PidFile $work/apache.pid
DefaultRuntimeDir $work/run
Mutex file:$work/run default
ErrorLog $work/error.log
LogLevel info
LogFormat "%h %P \"%r\" %>s %D" pids
CustomLog $work/access.log pids
Listen 127.0.0.1:$port
Listen 127.0.0.1:$beta_port
Listen 127.0.0.1:$gamma_port
LoadModule mpm_prefork_module $modules/mod_mpm_prefork.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule env_module $modules/mod_env.so
LoadModule mime_module $modules/mod_mime.so
LoadModule php_module $modules/libphp8.2.so
$([ -n "$user" ] && printf 'User %s\nGroup %s\n' "$user" "$(id -gn "$user")")
StartServers 8
MinSpareServers 8
MaxSpareServers 8
ServerLimit 8
MaxRequestWorkers 8
MaxConnectionsPerChild 50
KeepAlive Off
TypesConfig /etc/mime.types
PHPIniDir /etc/php/8.2/apache2
DocumentRoot $work/pages
<Directory $work/pages>
  Require all granted
</Directory>
<FilesMatch "\.php\$">
  SetHandler application/x-httpd-php
</FilesMatch>
SetEnv HOLD_DIR $work/hold
php_admin_value session.save_handler tallowcask
<VirtualHost 127.0.0.1:$port>
  php_admin_value tallowcask.save_path $work/alpha/sessions.dump
</VirtualHost>
<VirtualHost 127.0.0.1:$beta_port>
  php_admin_value tallowcask.save_path $work/beta/sessions.dump
</VirtualHost>
<VirtualHost 127.0.0.1:$gamma_port>
</VirtualHost>
CONF

scan_dir=$(unpack_extension) || { report prefork 0 1; exit 1; }

answers() { curl -sS --fail --max-time 5 -o /dev/null "$1/peek.php"; }
apache_ctl() { env PHP_INI_SCAN_DIR="$scan_dir" "$apache" -f "$work/apache2.conf" -k "$1"; }
start_apache() {
  rm -f "$work/apache.pid"
  apache_ctl start && wait_for 10 test -s "$work/apache.pid" && wait_for 10 answers "$alpha"
}
stop_apache() {
  local pid
  pid=$(cat "$work/apache.pid" 2>/dev/null) && [ -n "$pid" ] || return 0
  apache_ctl graceful-stop
  wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"
}
graceful() {
  apache_ctl graceful && wait_for 30 answers "$alpha"
}
stop_and_start() { stop_apache && start_apache; }
# The restart and stop that end the children at once, requests and all.
hard_restart() { apache_ctl restart && wait_for 30 answers "$alpha"; }
hard_stop_and_start() {
  local pid
  pid=$(cat "$work/apache.pid") && apache_ctl stop && wait_for 30 bash -c "! kill -0 $pid 2>/dev/null" &&
    start_apache
}

# Each virtual host's visits are served from its own save_path, also by a child that served the
# other one first: visits of both go on until a child has served both (at most 200 of each).
vhosts_have_their_settings() {
  local i a b bad=0 both=0
  rm -f "$work/alpha.pids" "$work/beta.pids"
  for ((i = 1; i <= 200 && both == 0; i++)); do
    a=$(curl -sS --max-time 10 "$alpha/info.php") b=$(curl -sS --max-time 10 "$beta/info.php")
    grep -q 'alpha\\/sessions.dump' <<<"$a" || { echo "alpha: $a"; bad=1; }
    grep -q 'beta\\/sessions.dump' <<<"$b" || { echo "beta: $b"; bad=1; }
    sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<<"$a" >>"$work/alpha.pids"
    sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<<"$b" >>"$work/beta.pids"
    both=$(sort -u "$work/alpha.pids" | grep -cxFf - <(sort -u "$work/beta.pids"))
  done
  echo "$((i - 1)) visits of each, $both children served both"
  [ "$bad" = 0 ] && [ "$both" -gt 0 ]
}

# Nothing the checks did made PHP warn (the damaged dump's lines are notices of the test's own).
no_php_warnings() {
  ! grep -E 'PHP (Warning|Fatal|Notice)|Segmentation|exit signal' "$work/error.log"
}

check "Apache prefork with mod_php starts" start_apache
if [ "$failed" != 0 ]; then
  tail -n 20 "$work/error.log"
  report prefork "$passed" "$failed"
  exit 1
fi
host_check "a damaged dump's line reaches Apache's ErrorLog" check_damage_logged "$beta" "$work/error.log"
host_check "each virtual host serves its own php_admin_value tallowcask.save_path" vhosts_have_their_settings
host_check "600 sequential visits exact as 8 children take turns and are replaced" check_sequential "$alpha" 600 8
host_check "one cookie from 8 parallel clients x 100 exact" check_one_cookie_parallel "$alpha" 8 100
host_check "a destroyed session is gone on every child" check_destroyed_everywhere "$alpha" 8
host_check "graceful restart under load keeps every count" check_counts_under "$alpha" 6 graceful
host_check "graceful-stop + start under load keeps every count" check_counts_under "$alpha" 6 stop_and_start
host_check "kill -9 of a child holding a session: the lock held across children, free within 1 s after, nothing else lost" check_kill9 "$alpha"
# Without a save path the children still share one store, in their user's own folder.
no_save_path_shared() {
  local store
  store=$(pool_store_of "$gamma") && echo "store: $store" && [ -n "$store" ] &&
    stat -c '%U %a %n' "$store" && [ "$(stat -c %a "$store")" = 600 ] &&
    check_sequential "$gamma" 300 5
}
host_check "no save path: 300 sequential visits exact as the children take turns and are replaced" \
  no_save_path_shared
host_check "no PHP warning, crash or fatal error in the ErrorLog" no_php_warnings
host_check "-k restart under load: nothing answered lost, nothing counted twice" \
  check_counts_through_cut "$alpha" 6 hard_restart
host_check "-k stop + start under load: nothing answered lost, nothing counted twice" \
  check_counts_through_cut "$alpha" 6 hard_stop_and_start
# Last: it removes the journal while serving, so requests answered then warn that the journal did
# not take their change, as they should.
host_check "a journal writer's line reaches Apache's ErrorLog" \
  check_background_line_logged "$alpha" "$work/alpha/sessions.dump.journal" "$work/error.log"
report prefork "$passed" "$failed"
[ "$failed" = 0 ]
