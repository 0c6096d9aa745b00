#!/usr/bin/env bash
# Smoke test of the module as a host loads it: the driver replays requests on many threads and
# prints requests per second, sessions survive a restart into a new process through the dump,
# and the module library exports get_module and nothing else.
source "$(dirname "$0")/common.sh"
dir=$root/build/smoke
start_checks "$dir/checks"

core=$(core_build tallowcask_host | tail -n 1) || { report smoke 0 1; exit 1; }
driver=$core/php56/standin/tallowcask_host
module=$core/php56/module/tallowcask.so
dump=$dir/smoke-$$.dump
rm -f "$dump"

replay() {
  local out
  out=$(timeout 120 "$driver" "$module" --threads 8 --requests 20000 --ids 1000 --writes 20 \
    --destroys 2 --gc-every 1000 --gc-lifetime 0) || return 1
  echo "$out"
  grep -q ' requests/s ' <<<"$out"
}
restart() {  # a start-up after a shutdown in the same process prints nothing
  timeout 60 "$driver" "$module" --requests 0 --save-path "$dump" --seed 100 --verify 100 \
    --restart 2>"$dump.err" &&
    timeout 60 "$driver" "$module" --requests 0 --save-path "$dump" --verify 100 &&
    { [ ! -s "$dump.err" ] || { cat "$dump.err"; false; }; }
}
exports_only_get_module() {
  [ "$(nm -D --defined-only "$module" | awk '{print $3}')" = get_module ]
}

check replay replay
grep -h ' requests/s ' "$out/replay.log"
check restart restart
check exports exports_only_get_module
rm -f "$dump" "$dump".*
report smoke "$passed" "$failed"
[ "$failed" = 0 ]
