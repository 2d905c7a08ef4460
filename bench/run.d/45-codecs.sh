#!/usr/bin/env bash
# Anthropic and Responses stream decoding against a plain Python loop over
# the same bytes (split lines, strip "data:", json.loads), and Responses
# buffered decoding (parse and decode) against json.loads of the body.
set -euo pipefail
build_dir=$1
python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/bench/codec_streams_bench" --dump "$work"
"$build_dir/bench/codec_streams_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/out.json" \
  --benchmark_out_format=json >/dev/null
"$python" - "$work" <<'PY'
import json, sys, timeit
work = sys.argv[1]
rows = {b["name"]: b["real_time"] for b in json.load(open(f"{work}/out.json"))["benchmarks"]
        if b.get("aggregate_name") == "median"}

def sse_loop(data):
    events = 0
    for line in data.split(b"\n"):
        line = line.strip()
        if not line.startswith(b"data:"):
            continue
        payload = line[5:].strip()
        if payload == b"[DONE]":
            continue
        json.loads(payload)
        events += 1
    return events

def best_ns(fn, arg):
    timer = timeit.Timer(lambda: fn(arg))
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9

for name, goal in (("anthropic", 3.0), ("responses", 3.0)):
    data = open(f"{work}/{name}_stream.sse", "rb").read()
    python_ns = best_ns(sse_loop, data)
    ours = rows[f"{name}_median"]
    print(f"{name} stream: ours {ours / 1e3:.0f} us, Python SSE loop {python_ns / 1e3:.0f} us, "
          f"ratio {python_ns / ours:.2f}x (goal >= {goal:.0f}x)")
body = open(f"{work}/responses_body.json", "rb").read()
python_ns = best_ns(json.loads, body)
ours = rows["responses_buffered_median"]
print(f"responses buffered: ours {ours:.0f} ns, json.loads {python_ns:.0f} ns, "
      f"ratio {python_ns / ours:.2f}x (goal >= 2x)")
PY
