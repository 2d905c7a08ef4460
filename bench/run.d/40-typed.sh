#!/usr/bin/env bash
# Typed decoding against a plain Python loop over the same bytes, as ratios.
set -euo pipefail
build_dir=$1
python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/bench/typed_bench" --write-fixtures "$work"
# Other work on the machine only ever slows a run down, so both sides keep
# their fastest run.
"$build_dir/bench/typed_bench" --benchmark_repetitions=7 \
  --benchmark_out="$work/out.json" --benchmark_out_format=json >/dev/null 2>&1
"$python" "$(dirname "$0")/../typed_bench.py" "$work"
