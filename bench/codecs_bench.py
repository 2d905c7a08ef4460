"""Ratios of the codec figures to plain Python loops over the bytes the C++
bench wrote: the server-sent-event loop of typed_bench.py, and for Ollama's
JSON lines splitlines plus json.loads. Both sides are timed in CPU time and
keep their fastest run, as typed_bench.py does."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from typed_bench import best_seconds, fastest_rows, sse_loop  # noqa: E402


def json_lines_loop(data):
    """splitlines, json.loads each non-empty line."""
    values = 0
    for line in data.splitlines():
        if line:
            json.loads(line)
            values += 1
    return values


def main():
    work = sys.argv[1]
    rows = fastest_rows(f"{work}/out.json", "cpu_time")
    loops = {"anthropic": ("sse", sse_loop), "responses": ("sse", sse_loop),
             "gemini": ("sse", sse_loop), "cohere": ("sse", sse_loop),
             "ollama": ("jsonl", json_lines_loop)}
    for name, (suffix, loop) in loops.items():
        with open(f"{work}/{name}_stream.{suffix}", "rb") as f:
            stream = f.read()
        python_stream = best_seconds(loop, stream, time.process_time)
        row = rows[name]
        events = row["events"]
        ours = row["cpu_time"] * 1e-9
        print(f"{name} stream, synchronous decoder: {events / ours:,.0f} events/s "
              f"({events:.0f} events in {ours * 1e3:.2f} ms), Python loop "
              f"{events / python_stream:,.0f} events/s ({python_stream * 1e3:.2f} ms), "
              f"ratio {python_stream / ours:.2f}x (goal >= 3.0x)")
    with open(f"{work}/responses_body.json", "rb") as f:
        body = f.read()
    python_body = best_seconds(json.loads, body, time.process_time)
    ours_body = rows["responses_buffered"]["cpu_time"] * 1e-9
    print(f"responses body, parse + decode: {ours_body * 1e6:.2f} us, json.loads "
          f"{python_body * 1e6:.2f} us, ratio {python_body / ours_body:.2f}x (goal >= 2.0x)")
    print(f"(load {open('/proc/loadavg').read().split()[0]} on {os.cpu_count()} CPUs)")


if __name__ == "__main__":
    main()
