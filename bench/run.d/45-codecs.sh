#!/usr/bin/env bash
# Anthropic and Responses decoding against a plain Python loop over the same
# bytes, as ratios.
set -euo pipefail
build_dir=$1
python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/bench/codec_streams_bench" --write-fixtures "$work"
"$build_dir/bench/codec_streams_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/out.json" \
  --benchmark_out_format=json >/dev/null 2>&1
"$python" "$(dirname "$0")/../codecs_bench.py" "$work"
