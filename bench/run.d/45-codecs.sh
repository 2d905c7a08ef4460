#!/usr/bin/env bash
# Anthropic and Responses decoding against a plain Python loop over the same
# bytes, as ratios.
set -euo pipefail
. "$(dirname "$0")/../against_python.sh"
against_python "$1" "$2" codec_streams_bench codecs_bench.py
