"""Python baselines for the typed decoding bench, over the bytes the C++ bench
wrote, and the ratios of the C++ figures to them."""
import json
import os
import sys
import time


def best_seconds(fn, arg, clock, repeats=7, min_time=0.2):
    """Seconds per call on `clock`: the best of `repeats` runs of at least
    `min_time` each."""
    best = float("inf")
    for _ in range(repeats):
        calls = 0
        start = clock()
        while True:
            fn(arg)
            calls += 1
            elapsed = clock() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / calls)
    return best


def fastest_rows(path, clock):
    """The C++ bench's iteration rows by run name, each its fastest repetition
    on `clock` ("real_time" or "cpu_time")."""
    rows = {}
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            best = rows.get(b["run_name"])
            if best is None or b[clock] < best[clock]:
                rows[b["run_name"]] = b
    return rows


def sse_loop(data):
    """Split lines, strip "data:", json.loads each data line."""
    values = 0
    for line in data.split(b"\n"):
        if not line.startswith(b"data:"):
            continue
        payload = line[5:].strip()
        if payload == b"[DONE]":
            continue
        json.loads(payload)
        values += 1
    return values


def main():
    work = sys.argv[1]
    with open(f"{work}/openai_stream.txt", "rb") as f:
        stream = f.read()
    with open(f"{work}/openai_body.json", "rb") as f:
        body = f.read()
    rows = fastest_rows(f"{work}/out.json", "real_time")

    # The synchronous decoder and the body decode run on the calling thread
    # and are timed in CPU time, like the Python loops beside them; the whole
    # stack runs on the runtime's workers and is timed on the wall clock, like
    # its baseline.
    python_stream_cpu = best_seconds(sse_loop, stream, time.process_time)
    python_stream_wall = best_seconds(sse_loop, stream, time.perf_counter)
    python_body = best_seconds(json.loads, body, time.process_time)
    for name, label, python_stream, goal in (
            ("decode_frame", "synchronous decoder", python_stream_cpu, 3.0),
            ("decode_stack/real_time", "whole stack", python_stream_wall, 2.0)):
        row = rows[name]
        # Per stream, on the clock the bench timed it with.
        events = row["events"]
        ours = events / row["events_per_second"]
        print(f"typed openai stream, {label}: {events / ours:,.0f} events/s "
              f"({events:.0f} events in {ours * 1e3:.2f} ms), Python loop "
              f"{events / python_stream:,.0f} events/s ({python_stream * 1e3:.2f} ms), "
              f"ratio {python_stream / ours:.2f}x (goal >= {goal:.1f}x)")
    ours_body = rows["buffered"]["cpu_time"] * 1e-9
    print(f"typed openai body, parse + decode: {ours_body * 1e6:.2f} us, json.loads "
          f"{python_body * 1e6:.2f} us, ratio {python_body / ours_body:.2f}x (goal >= 2.0x)")
    print(f"(load {open('/proc/loadavg').read().split()[0]} on {os.cpu_count()} CPUs)")

if __name__ == "__main__":
    main()
