#!/usr/bin/env bash
# Debian's php8.2-fpm behind Debian's nginx, each with its own configuration written here into a
# scratch folder and started by this script on loopback ports (never through systemd), with
# Debian's own /etc/php/8.2/fpm/php.ini and the extension from the project's .deb. Two pools:
# alpha (8 static workers, recycled every 50 requests) and beta (2 workers), each with its own
# tallowcask.save_path through php_admin_value and, as root, its own user (www-data, nobody);
# gamma (4 workers, recycled every 50) and delta (2) with no save path, as alpha's and beta's
# users.
#
#   tests/hosts/fpm/run.sh OUTDIR      (tools/suites/fpm.sh runs it)
#
# Every request has a time limit and every wait polls with a deadline.
source "$(dirname "$0")/../../../tools/suites/common.sh"
source "$(dirname "$0")/../lib.sh"
start_checks "${1:-$root/build/fpm}"
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for program in "$fpm" "$nginx"; do
  if [ ! -x "$program" ]; then
    echo "tallowcask: fpm: $program is missing: install php8.2-fpm and nginx (tools/install-deps.sh)"
    report fpm 0 1
    exit 1
  fi
done

# The scratch folder is outside the checkout: the pools' users must be able to reach it.
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-fpm.XXXXXX")
chmod 755 "$work"
if [ "$(id -u)" = 0 ]; then alpha_user=www-data beta_user=nobody; else alpha_user='' beta_user=''; fi
cleanup() {
  stop_fpm
  local pid
  if pid=$(cat "$work/nginx.pid" 2>/dev/null) && [ -n "$pid" ]; then
    kill -QUIT "$pid" 2>/dev/null
    wait_for 10 bash -c "! kill -0 $pid 2>/dev/null"
  fi
  cp "$work"/*.log "$out/" 2>/dev/null
  remove_pool_stores
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/alpha" "$work/beta" "$work/hold" "$work/nginx-tmp" && cp -r "$hosts_dir/pages" "$work/pages"
chmod 1777 "$work/hold"
chmod 700 "$work/alpha" "$work/beta"
[ -n "$alpha_user" ] && chown "$alpha_user:" "$work/alpha" && chown "$beta_user:" "$work/beta"
# beta starts with a damaged dump: the line saying so must reach a log.
(umask 077 && printf 'In-memory session dump\n\x05\x00\x00\x00short' >"$work/beta/sessions.dump")
[ -n "$beta_user" ] && chown "$beta_user:" "$work/beta/sessions.dump"
alpha_port=$(free_port) beta_port=$(free_port) web_port=$(free_port) web_beta_port=$(free_port)
alpha=http://127.0.0.1:$web_port beta=http://127.0.0.1:$web_beta_port
gamma_port=$(free_port) delta_port=$(free_port) web_gamma_port=$(free_port) web_delta_port=$(free_port)
gamma=http://127.0.0.1:$web_gamma_port delta=http://127.0.0.1:$web_delta_port

pool() {  # pool NAME USER PORT WORKERS [SAVE_PATH]
  echo "[$1]"
  [ -n "$2" ] && printf 'user = %s\ngroup = %s\n' "$2" "$(id -gn "$2")"
  cat <<CONF
listen = 127.0.0.1:$3
pm = static
pm.max_children = $4
pm.max_requests = 50
php_admin_value[session.save_handler] = tallowcask
CONF
  [ -n "$5" ] && echo "php_admin_value[tallowcask.save_path] = $5"
}
{
  cat <<CONF
[global]
pid = $work/fpm.pid
error_log = $work/fpm.log
daemonize = yes
process_control_timeout = 20s
CONF
  pool alpha "$alpha_user" "$alpha_port" 8 "$work/alpha/sessions.dump"
  pool beta "$beta_user" "$beta_port" 2 "$work/beta/sessions.dump"
  pool gamma "$alpha_user" "$gamma_port" 4
  pool delta "$beta_user" "$delta_port" 2
} >"$work/fpm.conf"

site() {  # site WEB_PORT FPM_PORT
  cat <<CONF
  server {
    listen 127.0.0.1:$1;
    root $work/pages;
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_param HOLD_DIR $work/hold;
      fastcgi_pass 127.0.0.1:$2;
      fastcgi_read_timeout 60s;
    }
  }
CONF
}
{
  cat <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log info;
events { worker_connections 512; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/nginx-tmp/body;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  proxy_temp_path $work/nginx-tmp/proxy;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
CONF
  site "$web_port" "$alpha_port"
  site "$web_beta_port" "$beta_port"
  site "$web_gamma_port" "$gamma_port"
  site "$web_delta_port" "$delta_port"
  echo "}"
} >"$work/nginx.conf"

scan_dir=$(unpack_extension) || { report fpm 0 1; exit 1; }

fpm_master() { cat "$work/fpm.pid" 2>/dev/null; }
answers() { curl -sS --fail --max-time 5 -o /dev/null "$1/peek.php"; }
start_fpm() {
  rm -f "$work/fpm.pid"
  PHP_INI_SCAN_DIR=$scan_dir "$fpm" -c /etc/php/8.2/fpm/php.ini -y "$work/fpm.conf" &&
    wait_for 10 answers "$alpha" && wait_for 10 answers "$beta" &&
    wait_for 10 answers "$gamma" && wait_for 10 answers "$delta"
}
stop_fpm() {
  local pid
  pid=$(fpm_master) || return 0
  kill -QUIT "$pid" 2>/dev/null
  wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"
}
start_servers() {
  "$nginx" -p "$work/" -c "$work/nginx.conf" -e "$work/nginx-error.log" &&
    wait_for 10 test -s "$work/nginx.pid" && start_fpm
}

# --- the checks ---

pools_have_their_settings() {
  local a b
  a=$(fetch "$work/a.jar" "$alpha/info.php") && b=$(fetch "$work/b.jar" "$beta/info.php") || return 1
  echo "alpha: $a"
  echo "beta: $b"
  grep -q "\"save_path\":\"${work//\//\\\\/}\\\\/alpha\\\\/sessions.dump\"" <<<"$a" &&
    grep -q "\"save_path\":\"${work//\//\\\\/}\\\\/beta\\\\/sessions.dump\"" <<<"$b"
}

# With catch_workers_output = no (Debian's default) a worker's standard error is /dev/null: the
# damaged dump's line must reach nginx's log (FastCGI's stderr) or the master's.

reload_usr2() {
  local before
  before=$(fpm_master)
  kill -USR2 "$before" || return 1
  wait_for 30 bash -c "[ -s '$work/fpm.pid' ] && [ \"\$(cat '$work/fpm.pid')\" != $before ]" &&
    wait_for 30 answers "$alpha" && echo "master $before reloaded as $(fpm_master)"
}
quit_and_start() { stop_fpm && start_fpm; }
# systemd's stop of Debian's php8.2-fpm: SIGTERM, which ends the workers without waiting for
# their requests.
term_and_start() {
  local pid
  pid=$(fpm_master) && kill -TERM "$pid" && wait_for 30 bash -c "! kill -0 $pid 2>/dev/null" && start_fpm
}

# Pools as two users: each one's files are its user's, mode 0600; beta can neither read alpha's
# files nor see its sessions.
pools_apart() {
  local jar=$work/apart.jar f bad=0
  rm -f "$jar"
  fetch "$jar" "$alpha/count.php" >/dev/null || return 1
  for f in "$work"/alpha/* "$work"/beta/*; do
    # A compaction's temporary files come and go meanwhile: what is gone has nothing to check.
    stat -c '%U %a %n' "$f" 2>/dev/null || continue
    case $f in
      "$work"/alpha/*) [ "$(stat -c '%U %a' "$f")" = "$alpha_user 600" ] || bad=1 ;;
      *) [ "$(stat -c '%U %a' "$f")" = "$beta_user 600" ] || bad=1 ;;
    esac
  done
  for f in "$work"/alpha/*; do
    [ -e "$f" ] || continue
    echo "beta opens $(basename "$f"): $(curl -sS --max-time 10 "$beta/open.php?path=$f")"
    [ "$(curl -sS --max-time 10 "$beta/open.php?path=$f")" = refused ] || bad=1
  done
  echo "alpha's cookie at beta: $(fetch_shared "$jar" "$beta/peek.php")"
  [ "$(fetch_shared "$jar" "$beta/peek.php" | cut -d' ' -f1)" = 0 ] || bad=1
  return "$bad"
}

# The pools without a save path: each shares its store among its own workers, in a file of its
# user's own folder, and never sees the other's sessions.
pools_without_save_path_apart() {
  local g d jar=$work/gamma.jar bad=0 f
  g=$(pool_store_of "$gamma") && d=$(pool_store_of "$delta") || return 1
  echo "gamma: $g"
  echo "delta: $d"
  [ -n "$g" ] && [ -n "$d" ] && [ "$g" != "$d" ] || return 1
  for f in "$g" "$d"; do
    stat -c '%U %a %n' "$f" "$(dirname "$f")" || return 1
    [ "$(stat -c %a "$f")" = 600 ] && [ "$(stat -c %a "$(dirname "$f")")" = 700 ] || bad=1
  done
  if [ -n "$alpha_user" ]; then
    [ "$(stat -c %U "$g")" = "$alpha_user" ] && [ "$(stat -c %U "$d")" = "$beta_user" ] || bad=1
  fi
  rm -f "$jar"
  fetch "$jar" "$gamma/count.php" >/dev/null && fetch "$jar" "$gamma/count.php" >/dev/null || return 1
  echo "gamma's cookie at gamma: $(fetch_shared "$jar" "$gamma/peek.php"), at delta: $(fetch_shared "$jar" "$delta/peek.php")"
  [ "$(fetch_shared "$jar" "$gamma/peek.php" | cut -d' ' -f1)" = 2 ] || bad=1
  [ "$(fetch_shared "$jar" "$delta/peek.php" | cut -d' ' -f1)" = 0 ] || bad=1
  return "$bad"
}

# Nothing the checks did made PHP warn, and no worker ended by a signal but the one kill -9 ended.
no_php_warnings() {
  ! grep -E 'PHP (Warning|Fatal|Notice)' "$work/nginx-error.log" "$work/fpm.log" &&
    [ "$(grep -c 'exited on signal' "$work/fpm.log")" -le 1 ]
}

check "nginx and php-fpm start" start_servers
if [ "$failed" != 0 ]; then
  tail -n 20 "$work/fpm.log" "$work/nginx-error.log"
  report fpm "$passed" "$failed"
  exit 1
fi
host_check "each pool serves its own php_admin_value[tallowcask.save_path]" pools_have_their_settings
host_check "a damaged dump's line reaches a log (catch_workers_output = no)" \
  check_damage_logged "$beta" "$work/nginx-error.log" "$work/fpm.log"
host_check "600 sequential visits exact as 8 workers take turns and are recycled" check_sequential "$alpha" 600 8
host_check "one cookie from 8 parallel clients x 100 exact" check_one_cookie_parallel "$alpha" 8 100
host_check "a destroyed session is gone on every worker" check_destroyed_everywhere "$alpha" 8
host_check "SIGUSR2 reload under load keeps every count" check_counts_under "$alpha" 6 reload_usr2
host_check "SIGQUIT + start under load keeps every count" check_counts_under "$alpha" 6 quit_and_start
host_check "kill -9 of a worker holding a session: the lock held across workers, free within 1 s after, nothing else lost" check_kill9 "$alpha"
if [ -n "$alpha_user" ]; then
  host_check "two pools as two users cannot see each other's sessions" pools_apart
else
  skip_check "two pools as two users" "needs root (the pools run as www-data and nobody)"
fi
host_check "no save path: 300 sequential visits exact as 4 workers take turns and are recycled" \
  check_sequential "$gamma" 300 5
host_check "no save path: one cookie from 8 parallel clients x 50 exact" check_one_cookie_parallel "$gamma" 8 50
host_check "no save path: two pools$([ -n "$alpha_user" ] && echo " as two users") keep their stores apart" \
  pools_without_save_path_apart
host_check "no PHP warning or fatal error, no worker ended by a signal but the one killed" no_php_warnings
# After the check above: php-fpm ends its workers by SIGTERM here, and says so.
host_check "SIGTERM (systemctl stop) + start under load: nothing answered lost, nothing counted twice" \
  check_counts_through_cut "$alpha" 6 term_and_start
# Last: it removes the journal while serving, so requests answered then warn that the journal did
# not take their change, as they should.
host_check "a journal writer's line reaches a log (catch_workers_output = no)" \
  check_background_line_logged "$alpha" "$work/alpha/sessions.dump.journal" "$work/nginx-error.log" "$work/fpm.log"
report fpm "$passed" "$failed" "$skipped"
[ "$failed" = 0 ]
