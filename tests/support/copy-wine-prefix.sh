#!/usr/bin/env bash
# copy-wine-prefix.sh FROM TO: a copy of the Wine prefix FROM (when it has been made) as TO, for a
# test that wants a prefix of its own without making one. The prefix's temporary folders stay
# behind: the tests running beside this one fill and empty them while it is copied.
set -euo pipefail
from=$1 to=$2
[ -d "$from/drive_c" ] || exit 0
mkdir "$to"
tar -C "$from" --exclude='./drive_c/users/*/Temp/*' --exclude='./drive_c/users/*/AppData/Local/Temp/*' -cf - . |
  tar -C "$to" -xf -
