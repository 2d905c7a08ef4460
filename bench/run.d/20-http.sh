#!/usr/bin/env bash
# The HTTP client's POST rate against nginx on loopback, beside wrk's rate
# against the same server in the same run, and the peak memory of 64 streams
# whose consumer has stalled. Arguments: build dir, python.
set -euo pipefail
build_dir=$1
python=$2
bench="$build_dir/bench/http_bench"
[ -x "$bench" ] || { echo "http: $bench not built"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/www"
head -c $((64 << 20)) /dev/zero | tr '\0' 'x' > "$work/www/big"
chmod -R a+rX "$work"
body='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}}'
user_line=""
if [ "$(id -u)" = 0 ]; then user_line="user root root;"; fi
cat > "$work/nginx.conf" <<CONF
$user_line
daemon off;
master_process on;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location = /v1/chat/completions {
      default_type application/json;
      return 200 '$body';
    }
    # A static file answers GET only; POST gets it through the 405 page.
    location = /big {
      root $work/www;
      error_page 405 =200 \$uri;
    }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
"$python" - "$port" <<'PY'
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit("http: nginx did not start")
PY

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
