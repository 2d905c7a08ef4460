#!/usr/bin/env bash
# Per-call cost of metering one response body, per family: with the body read
# and without it, and heap allocations per call.
set -euo pipefail
build_dir=$1
python=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build_dir/bench/metering_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
"$python" - "$out" <<'PY'
import json, sys
rows = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for family in ("openai", "responses", "anthropic", "gemini", "cohere", "ollama", "bedrock"):
    whole = rows[f"meter_body/{family}_median"]
    parsed = rows[f"meter_parsed/{family}_median"]
    print(f"metering {family}: {whole['real_time']:.0f} ns per call with body read "
          f"({whole['allocs_per_call']:.0f} allocs), {parsed['real_time']:.0f} ns without "
          f"({parsed['allocs_per_call']:.0f} allocs)")
PY
