#!/usr/bin/env bash
# Copies the checkout's files as a fresh clone of it would hold them (tracked files, and new
# ones git does not ignore; nothing built, nothing ignored) into DEST, which must not exist.
#
#   tools/copy-checkout.sh DEST
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
mkdir "$dest"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp --parents -t "$dest")
else
  (cd "$root" && tar --exclude=./build --exclude=./var -cf - .) | tar -xf - -C "$dest"
fi
