#!/usr/bin/env bash
# Where a visit's CPU time goes, without a server around it: one PHP process making 200,000
# visits of 1 KiB sessions (visit.php) with tallowcask as the hosts run it (a save path, so a
# journal, and locking on), with locking off, without a save path, and with the APCu handler of
# the host benchmark; min/median/max microseconds per visit over ROUNDS (default 5) interleaved
# rounds, and the system calls of 2,000 visits of the first (strace -c). Not run by the suites.
#
#   bench/hosts/visit_cost.sh
source "$(dirname "$0")/../../tools/suites/common.sh"
source "$root/tests/hosts/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-visit-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT
scan_dir=$(unpack_extension) || exit 1
rounds=${ROUNDS:-5}
declare -A how=(
  [tallowcask]="-d session.save_handler=tallowcask -d tallowcask.save_path=$work/store/sessions.dump"
  [tallowcask-unlocked]="-d session.save_handler=tallowcask -d tallowcask.locking=0 -d tallowcask.save_path=$work/store/sessions.dump"
  [tallowcask-no-save-path]="-d session.save_handler=tallowcask"
  [apcu]="-d apc.enable_cli=1 -d auto_prepend_file=$here/apcu_handler.php"
)
order=(tallowcask tallowcask-unlocked tallowcask-no-save-path apcu)
mkdir -p "$work/store" && chmod 700 "$work/store"
visit() { PHP_INI_SCAN_DIR=$scan_dir php -c /etc/php/8.2/cli/php.ini ${how[$1]} "$here/visit.php" "$2"; }
for ((r = 1; r <= rounds; r++)); do
  for h in "${order[@]}"; do echo "$h $(visit "$h" 200000)"; done
done >"$work/results"
echo "microseconds per visit, min / median / max of $rounds rounds:"
for h in "${order[@]}"; do
  awk -v h="$h" '$1 == h {print $2}' "$work/results" | sort -n |
    awk -v h="$h" '{v[NR] = $1} END {printf "  %-24s %7.2f / %7.2f / %7.2f\n", h, v[1], v[int((NR + 1) / 2)], v[NR]}'
done
if command -v strace >/dev/null; then
  echo "system calls of 2,000 visits of tallowcask (all threads; the journal's writer syncs once a second):"
  PHP_INI_SCAN_DIR=$scan_dir strace -f -c -o "$work/strace" php -c /etc/php/8.2/cli/php.ini ${how[tallowcask]} \
    "$here/visit.php" 2000 >/dev/null
  awk 'NR > 2 && $NF != "total" && $4 + 0 >= 1000 {printf "  %-12s %7d\n", $NF, $4}' "$work/strace"
fi
