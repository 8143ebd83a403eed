#!/usr/bin/env bash
# Checks that docs/ARCHITECTURE.md is a true map of src/: every folder under src/ is named there
# (as `src/<folder>`), and every folder it names exists; and that no include circle spans two
# folders of src/ (scripts/include_circles.py). Exits non-zero and lists the differences otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
doc=docs/ARCHITECTURE.md
# Folders in the tree, and the src/ paths the map names whose last part has no dot (a file name
# such as src/dml/api/errors.h has one) and is not the stem of a source pair either
# (src/db/postgresql/connect_attempt for its .h and .cpp).
tree=$(find src -mindepth 1 -type d | sort -u)
named=$(grep -oE 'src/[A-Za-z0-9_/.-]*[A-Za-z0-9_]' "$doc" | grep -vE '\.[A-Za-z0-9_]+$' | sort -u |
        while read -r path; do compgen -G "$path.*" >/dev/null || echo "$path"; done)
missing=$(comm -23 <(printf '%s\n' "$tree") <(printf '%s\n' "$named"))
stale=$(comm -13 <(printf '%s\n' "$tree") <(printf '%s\n' "$named"))
status=0
if [ -n "$missing" ]; then
  echo "$doc does not name these folders of src/:" >&2
  printf '  %s\n' $missing >&2
  status=1
fi
if [ -n "$stale" ]; then
  echo "$doc names folders that src/ does not hold:" >&2
  printf '  %s\n' $stale >&2
  status=1
fi
# No include circle may span two folders of src/ (a file and its header are one unit).
python3 scripts/include_circles.py src >&2 || status=1
exit $status
