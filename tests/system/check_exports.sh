#!/usr/bin/env bash
# check_exports.sh LIBRARY TESTS: the library exports the 56 functions of its header and nothing else, and the system
# tests call each of them.
set -euo pipefail

declared=$(grep -oP '^ZARQ_API \w+ \K\w+' "$(dirname "$0")/../../include/zarq/ZARQHdler.h" | sort)
[ "$(wc -l <<<"$declared")" -eq 56 ]
diff <(echo "$declared") <(nm --dynamic --defined-only --just-symbols "$1" | sort)
diff <(echo "$declared") <(nm --dynamic --undefined-only --just-symbols "$2" | grep Zarq | sort)
