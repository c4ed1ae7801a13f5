#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tree walk's curve of time against threads, on the 1M tree of
# walk_bench: the walker, the bare parallel floor and gdu, names only and
# with one status per entry, at 1, 2, 4, 8 threads and every usable CPU,
# the rows randomly interleaved, each repeated; prints the medians and each
# one's speedup over its own time on one thread, and the load of the
# machine before and after.
#
#   benchmarks/walk_scaling.sh [BUILD_DIR [REPETITIONS]]
#
# BUILD_DIR (default: build) holds a build with the benchmarks (a
# RelWithDebInfo one for figures); REPETITIONS defaults to 5. The tree is
# kept in $ORVEX_FS_BENCH_TREES across runs when that is set (building it
# takes a while), else made and removed by the run. gdu is the Debian
# package gdu: installed under CI=true, else named when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/common.sh
source scripts/common.sh

build_dir=${1:-build}
repetitions=${2:-5}
bench="$build_dir/benchmarks/walk_bench"
if [[ ! -x "$bench" ]]; then
  echo "no $bench: build the benchmarks first (cmake --build $build_dir)" >&2
  exit 1
fi
require "gdu, the peer of the scaling rows" gdu -- have gdu
require "python3, which makes the table" python3 -- have python3

out=$(mktemp "${TMPDIR:-/tmp}/orvex-walk-scaling-XXXXXX.json")
trap 'rm -f -- "$out"' EXIT

echo "load before: $(uptime)"
"$bench" --benchmark_filter='^scale_' --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
echo "load after:  $(uptime)"

python3 - "$out" <<'EOF'
import json, sys

rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") not in ("median", "cv") or b.get("error_occurred"):
        continue
    # scale_GROUP/WHO/1M/THREADS/real_time, or gdu's empty directory
    parts = b["run_name"].split("/")
    if parts[2] == "empty_directory":
        if b["aggregate_name"] == "median":
            print(f"gdu on an empty directory: {b['real_time']:.1f} ms")
        continue
    key = (parts[0], parts[1], int(parts[3]))
    rows.setdefault(key, {})[b["aggregate_name"]] = b["real_time"]

for group in ("scale_names", "scale_status"):
    whos = sorted({w for g, w, _ in rows if g == group})
    counts = sorted({t for g, _, t in rows if g == group})
    print(f"\n{group[6:]}: median ms (speedup over 1 thread; cv)")
    print("threads " + "".join(f"{w:>28}" for w in whos))
    for t in counts:
        line = f"{t:>7} "
        for w in whos:
            r = rows.get((group, w, t))
            one = rows.get((group, w, 1))
            if not r:
                line += f"{'-':>28}"
                continue
            speed = f"{one['median'] / r['median']:.2f}x" if one else "-"
            cv = f"{100 * r.get('cv', 0):.0f}%"
            line += f"{r['median']:>12.1f} ({speed:>6}; {cv:>4})"
        print(line)
    if "orvex_walk" in whos and "parallel_floor" in whos:
        print("walker's speedup / floor's: " + ", ".join(
            f"{t}: {(rows[(group, 'orvex_walk', 1)]['median'] / rows[(group, 'orvex_walk', t)]['median']) / (rows[(group, 'parallel_floor', 1)]['median'] / rows[(group, 'parallel_floor', t)]['median']):.2f}"
            for t in counts if t > 1))
EOF
