#!/usr/bin/env bash
# Typed provider calls through the module against nginx on loopback, beside
# aiohttp and httpx in the same run. Arguments: build dir, python.
set -euo pipefail
build_dir=$1
python=$2
. "$(dirname "$0")/../nginx.sh"

nginx_init "$python"
trap nginx_stop EXIT
mkdir -p "$NGINX_WORK/www"
"$python" - "$NGINX_WORK/www" <<'PY'
import json, sys
root = sys.argv[1]
def chunk(i):
    return ("data: " + json.dumps({"id": "chatcmpl-bench", "object": "chat.completion.chunk",
            "model": "gpt-4o-mini", "choices": [{"index": 0, "delta": {"content": "tok%d " % i},
            "finish_reason": None}]}, separators=(",", ":")) + "\n\n").encode()
end = ("data: " + json.dumps({"id": "chatcmpl-bench", "object": "chat.completion.chunk",
       "model": "gpt-4o-mini", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
       "usage": {"prompt_tokens": 9, "completion_tokens": 20000, "total_tokens": 20009}},
       separators=(",", ":")) + "\n\ndata: [DONE]\n\n").encode()
with open(root + "/sse", "wb") as f:
    f.write(b"".join(chunk(i) for i in range(20000)) + end)
with open(root + "/big", "wb") as f:
    block = b"".join(chunk(i) for i in range(1000))
    written = 0
    while written < (64 << 20):
        f.write(block)
        written += len(block)
    f.write(end)
PY
chmod -R a+rX "$NGINX_WORK"
nginx_start "$(nginx_chat_location)
    # Static event streams answer GET only; POST gets them through the 405 page.
    location = /sse/v1/chat/completions {
      default_type text/event-stream;
      alias $NGINX_WORK/www/sse;
      error_page 405 =200 /sse-file;
    }
    location = /big/v1/chat/completions {
      default_type text/event-stream;
      alias $NGINX_WORK/www/big;
      error_page 405 =200 /big-file;
    }
    location = /sse-file { default_type text/event-stream; alias $NGINX_WORK/www/sse; }
    location = /big-file { default_type text/event-stream; alias $NGINX_WORK/www/big; }"
PYTHONPATH="$build_dir/python" "$python" "$(dirname "$0")/../provider_bench.py" "$NGINX_PORT"
