# A throw-away nginx on a free loopback port, for benchmark steps. Source it:
#
#   . "$(dirname "$0")/../nginx.sh"
#   nginx_init "$python"            # makes $NGINX_WORK and picks $NGINX_PORT
#   trap nginx_stop EXIT
#   nginx_start "location = /x { return 200 'ok'; }"
#   ... "http://127.0.0.1:$NGINX_PORT/x" ...
#
# nginx_start takes the server block's location directives as nginx config
# text; they may name files under $NGINX_WORK. It returns once nginx accepts
# connections. nginx_stop stops nginx and removes $NGINX_WORK; it is safe to
# call more than once and before nginx_start.

NGINX_WORK=""
NGINX_PORT=""
NGINX_PID=""
NGINX_PYTHON=""

nginx_init() {
  NGINX_PYTHON=$1
  NGINX_WORK=$(mktemp -d)
  chmod a+rx "$NGINX_WORK"
  NGINX_PORT=$("$NGINX_PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
}

nginx_start() {
  local locations=$1
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  local user_line=""
  # As root, nginx's workers would otherwise drop to a user that may not read $NGINX_WORK.
  if [ "$(id -u)" = 0 ]; then user_line="user root root;"; fi
  cat > "$NGINX_WORK/nginx.conf" <<CONF
$user_line
daemon off;
master_process on;
worker_processes 2;
pid $NGINX_WORK/nginx.pid;
error_log $NGINX_WORK/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $NGINX_WORK/client_body;
  proxy_temp_path $NGINX_WORK/proxy;
  fastcgi_temp_path $NGINX_WORK/fastcgi;
  uwsgi_temp_path $NGINX_WORK/uwsgi;
  scgi_temp_path $NGINX_WORK/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
$locations
  }
}
CONF
  "$nginx_bin" -c "$NGINX_WORK/nginx.conf" -p "$NGINX_WORK" &
  NGINX_PID=$!
  "$NGINX_PYTHON" - "$NGINX_PORT" <<'PY'
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit("nginx did not start")
PY
}

# The location that answers every call to /v1/chat/completions with one small
# chat completion; steps put it first in the text they give nginx_start.
nginx_chat_location() {
  local body='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}}'
  printf '%s' "
    location = /v1/chat/completions {
      default_type application/json;
      return 200 '$body';
    }"
}

nginx_stop() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  fi
  if [ -n "$NGINX_WORK" ]; then
    rm -rf "$NGINX_WORK"
    NGINX_WORK=""
  fi
}
