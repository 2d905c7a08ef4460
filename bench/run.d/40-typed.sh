#!/usr/bin/env bash
# Typed decoding against a plain Python loop over the same bytes, as ratios.
set -euo pipefail
. "$(dirname "$0")/../against_python.sh"
against_python "$1" "$2" typed_bench typed_bench.py
