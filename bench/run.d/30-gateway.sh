#!/usr/bin/env bash
# Gateway metering against its pure-Python reference, as ratios.
set -euo pipefail
build_dir=$1
python=$2
PYTHONPATH="$build_dir/python" "$python" "$(dirname "$0")/../gateway_bench.py"
