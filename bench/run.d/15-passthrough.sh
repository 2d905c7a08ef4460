#!/usr/bin/env bash
# Bytes per second of the metered passthrough as a share of the line
# splitter's alone, on an Anthropic- and an OpenAI-shaped stream.
set -euo pipefail
build_dir=$1
"$build_dir/bench/passthrough_bench"
