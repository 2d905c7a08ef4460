"""Python baselines for the typed decoding bench, over the bytes the C++ bench
wrote, and the ratios of the C++ figures to them."""
import json
import sys
import time


def best_seconds(fn, arg, repeats=5, min_time=0.2):
    """Seconds per call: the best of `repeats` runs of at least `min_time` each."""
    best = float("inf")
    for _ in range(repeats):
        calls = 0
        start = time.perf_counter()
        while True:
            fn(arg)
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / calls)
    return best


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
    with open(f"{work}/out.json") as f:
        rows = {b["run_name"]: b for b in json.load(f)["benchmarks"]
                if b.get("aggregate_name") == "median"}

    python_stream = best_seconds(sse_loop, stream)
    python_body = best_seconds(json.loads, body)
    for name, label, goal in (("decode_frame", "synchronous decoder", 3.0),
                              ("decode_stack/real_time", "whole stack", 2.0)):
        row = rows[name]
        events = row["events"]
        ours = events / row["events_per_second"]
        print(f"typed openai stream, {label}: {row['events_per_second']:,.0f} events/s "
              f"({events:.0f} events in {ours * 1e3:.2f} ms), Python loop "
              f"{events / python_stream:,.0f} events/s ({python_stream * 1e3:.2f} ms), "
              f"ratio {python_stream / ours:.2f}x (goal >= {goal:.1f}x)")
    ours_body = rows["buffered"]["real_time"] * 1e-9
    print(f"typed openai body, parse + decode: {ours_body * 1e6:.2f} us, json.loads "
          f"{python_body * 1e6:.2f} us, ratio {python_body / ours_body:.2f}x (goal >= 2.0x)")


if __name__ == "__main__":
    main()
