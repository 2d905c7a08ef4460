#!/usr/bin/env bash
# The HTTP client's POST rate against nginx on loopback, beside wrk's rate
# against the same server in the same run, and the peak memory of 64 streams
# whose consumer has stalled. Arguments: build dir, python.
set -euo pipefail
build_dir=$1
python=$2
bench="$build_dir/bench/http_bench"
[ -x "$bench" ] || { echo "http: $bench not built"; exit 1; }
. "$(dirname "$0")/../nginx.sh"

nginx_init "$python"
trap nginx_stop EXIT
mkdir -p "$NGINX_WORK/www"
head -c $((64 << 20)) /dev/zero | tr '\0' 'x' > "$NGINX_WORK/www/big"
chmod -R a+rX "$NGINX_WORK"
nginx_start "$(nginx_chat_location)
    # A static file answers GET only; POST gets it through the 405 page.
    location = /big {
      root $NGINX_WORK/www;
      error_page 405 =200 \$uri;
    }"
port=$NGINX_PORT
work=$NGINX_WORK

url="http://127.0.0.1:$port/v1/chat/completions"
ours=$("$bench" post "$url" 10000 64)
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hello."}],"stream":false}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
LUA
theirs=$(wrk -t2 -c64 -d5s -s "$work/post.lua" "$url" | awk '/Requests\/sec/ {print $2}')
our_rps=$(echo "$ours" | sed -n 's/.*rps=\([0-9.]*\).*/\1/p')
ratio=$(awk -v a="$our_rps" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
# Other work on the machine moves both rates a lot: the load goes with the figures.
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "http post: client ${our_rps} req/s, wrk ${theirs} req/s, ratio ${ratio} (10000 POSTs, concurrency 64; $ours; load ${load}; $(nproc) CPUs)"

stall=$("$bench" stall "http://127.0.0.1:$port/big" 64)
echo "http stalled streams: $stall (64 MiB body each)"
