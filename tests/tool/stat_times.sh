#!/bin/sh
# SPDX-License-Identifier: MIT
# orvex-fs stat shows the modification time to the nanosecond: after 1970,
# before it (a positive fraction of the calendar second, signed seconds since
# the epoch), and past 2262 (beyond the library's nanosecond clock, not
# beyond the system's record). Usage: stat_times.sh TOOL
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch -d @1797816300.123456789 "$dir/later"
touch -d @-0.25 "$dir/earlier"
touch -d @10000000000 "$dir/far"
out=$("$tool" stat "$dir/later" "$dir/earlier" "$dir/far")
for line in \
    "  modified: 2026-12-21 01:25:00.123456789 UTC (1797816300.123456789)" \
    "  modified: 1969-12-31 23:59:59.750000000 UTC (-0.250000000)" \
    "  modified: 2286-11-20 17:46:40.000000000 UTC (10000000000.000000000)"; do
  if ! printf '%s\n' "$out" | grep -qxF -- "$line"; then
    printf 'missing: %s\nin:\n%s\n' "$line" "$out" >&2
    exit 1
  fi
done
