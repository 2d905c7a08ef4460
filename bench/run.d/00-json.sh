#!/usr/bin/env bash
# JSON parse time of provider bodies: ours against Boost.JSON, as ratios.
set -euo pipefail
build_dir=$1
python=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Interleaved repetitions, so that a change of load on the machine falls on both sides alike.
"$build_dir/bench/json_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json >/dev/null
"$python" - "$out" <<'PY'
import json, sys
rows = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for body in ("openai", "anthropic", "gemini"):
    ours = rows[f"velmar_parse/{body}_median"]
    theirs = rows[f"boost_parse/{body}_median"]
    print(f"json parse {body}: ours {ours:.0f} ns, Boost.JSON {theirs:.0f} ns, "
          f"ratio {ours / theirs:.2f}x (goal <= 1.00x)")
PY
