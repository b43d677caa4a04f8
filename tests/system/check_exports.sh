#!/usr/bin/env bash
# check_exports.sh LIBRARY TESTS: the library exports the 56 functions of its header and nothing else, and the system
# tests call each of them.
set -euo pipefail

declared=$(grep -oP '^ZARQ_API \w+ \K\w+' "$(dirname "$0")/../../include/zarq/ZARQHdler.h" | sort)
[ "$(wc -l <<<"$declared")" -eq 56 ]
# Names without their version, and without the version node, which is a symbol of its own.
names() { nm --dynamic "$@" | awk '$(NF-1) != "A" { sub(/@.*/, "", $NF); print $NF }' | sort; }
diff <(echo "$declared") <(names --defined-only "$1")
diff <(echo "$declared") <(names --undefined-only "$2" | grep Zarq)
