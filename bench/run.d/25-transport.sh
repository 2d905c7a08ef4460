#!/usr/bin/env bash
# Buffered completions through the resilience decorator over the
# OpenAI-compatible transport against nginx on loopback, beside a bare HTTP
# POST plus JSON read of the same exchange, in one run. Arguments: build dir,
# python.
set -euo pipefail
build_dir=$1
python=$2
bench="$build_dir/bench/transport_bench"
[ -x "$bench" ] || { echo "transport: $bench not built"; exit 1; }
. "$(dirname "$0")/../nginx.sh"

nginx_init "$python"
trap nginx_stop EXIT
nginx_start "$(nginx_chat_location)"

result=$("$bench" "http://127.0.0.1:$NGINX_PORT/v1" 100000 64)
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "transport complete: $result (100000 calls each way, concurrency 64; load ${load}; $(nproc) CPUs)"
