"""Gateway metering against a pure-Python reference doing the same work, in one run.

Prints one line per comparison: both figures and the ratio against its goal.
Run with the freshly built module on PYTHONPATH.
"""

import datetime
import itertools
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import velmar_gateway as vg

BODY = json.dumps({
    "id": "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG",
    "object": "chat.completion",
    "created": 1741570283,
    "model": "gpt-4o-2024-08-06",
    "choices": [{
        "index": 0,
        "message": {
            "role": "assistant",
            "content": "The image shows a wooden boardwalk path running through a lush green field "
                       "or meadow. The sky is bright blue with some scattered clouds, giving the "
                       "scene a serene and peaceful atmosphere. Trees and shrubs are visible in "
                       "the background, and the grass on either side of the path is tall.",
            "refusal": None,
            "annotations": [],
        },
        "logprobs": None,
        "finish_reason": "stop",
    }],
    "usage": {
        "prompt_tokens": 1117, "completion_tokens": 46, "total_tokens": 1163,
        "prompt_tokens_details": {"cached_tokens": 1024, "audio_tokens": 0},
        "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0,
                                      "accepted_prediction_tokens": 0,
                                      "rejected_prediction_tokens": 0},
    },
    "service_tier": "default",
    "system_fingerprint": "fp_fc9f1d7035",
}, indent=1)


class ReferenceGateway:
    """What a careful pure-Python metering layer does per call."""

    def __init__(self, sink_path=None):
        self.lock = threading.Lock()
        self.events = []
        self.keys = {}
        self.spent = {}
        self.seq = itertools.count()
        self.sink_path = sink_path

    def add_virtual_key(self, key_id, subject=None, group=None):
        self.keys[key_id] = (subject, group)

    def _record(self, key_id, provider, model, tokens_in, tokens_out, cache_creation,
                cache_read, reasoning, observation, session_id=None, route=None):
        with self.lock:
            subject, group = self.keys[key_id]
            seq = next(self.seq)
            now = time.time_ns()
            request_id = f"req_{now // 1_000_000}_{seq}"
            occurred_at = datetime.datetime.fromtimestamp(
                time.time_ns() / 1e9, datetime.timezone.utc).isoformat().replace("+00:00", "Z")
            event = {
                "schema_version": "1", "request_id": request_id, "occurred_at": occurred_at,
                "provider": provider, "model": model, "backend": "external",
                "virtual_key_id": key_id, "subject_id": subject, "group_id": group,
                "route": route, "session_id": session_id, "tokens_in": tokens_in,
                "tokens_out": tokens_out, "reasoning_tokens": reasoning or None,
                "reasoning_included": True, "cache_creation_tokens": cache_creation,
                "cache_read_tokens": cache_read, "cache_read_observation": observation,
                "usage_completeness": "final", "attempts": 1, "outcome": "success",
                "upstream_request_id": None, "gpu_seconds": None, "duration_ms": None,
                "duration_source": None, "time_to_first_token_ms": None,
                "time_to_first_token_source": None,
            }
            if self.sink_path:
                with open(self.sink_path, "a") as f:
                    f.write(json.dumps(event, separators=(",", ":")) + "\n")
            scope = f"group:{group}" if group else f"vk:{key_id}"
            self.spent[scope] = self.spent.get(scope, 0) + tokens_in + tokens_out + \
                cache_creation + cache_read
            self.events.append(event)
            return dict(event)

    def meter(self, key_id, provider, model, response_json):
        body = json.loads(response_json)
        usage = body.get("usage") or {}
        prompt = usage.get("prompt_tokens", 0)
        details = usage.get("prompt_tokens_details") or {}
        cached = details.get("cached_tokens", 0)
        reasoning = (usage.get("completion_tokens_details") or {}).get("reasoning_tokens", 0)
        observation = {"status": "reported" if "cached_tokens" in details else "absent",
                       "source": "origin_usage"}
        return self._record(key_id, provider, model, max(prompt - cached, 0),
                            usage.get("completion_tokens", 0), 0, cached, reasoning, observation)

    def meter_tokens(self, key_id, provider, model, tokens_in, tokens_out):
        return self._record(key_id, provider, model, tokens_in, tokens_out, 0, 0, 0, None)


def per_call(fn, n):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def ratio_line(name, ours, theirs, goal):
    ratio = theirs / ours
    verdict = "met" if ratio >= goal else "NOT met"
    print(f"{name}: ours {ours * 1e6:.2f} us, reference {theirs * 1e6:.2f} us, "
          f"{ratio:.1f}x faster (goal >= {goal}x, {verdict})")


def bench_meter(sink):
    with tempfile.TemporaryDirectory() as tmp:
        ours_path = os.path.join(tmp, "ours.jsonl") if sink else None
        ref_path = os.path.join(tmp, "ref.jsonl") if sink else None
        g = vg.Gateway(ours_path)
        r = ReferenceGateway(ref_path)
        g.add_virtual_key("k", subject="s", group="g")
        r.add_virtual_key("k", subject="s", group="g")
        n = 3000 if sink else 20000
        ours = per_call(lambda: g.meter("k", "openai", "gpt-4o", BODY), n)
        theirs = per_call(lambda: r.meter("k", "openai", "gpt-4o", BODY), n)
        ratio_line(f"Gateway.meter, sink {'on' if sink else 'off'}", ours, theirs,
                   3 if sink else 5)


def bench_meter_tokens():
    g = vg.Gateway()
    r = ReferenceGateway()
    g.add_virtual_key("k", subject="s", group="g")
    r.add_virtual_key("k", subject="s", group="g")
    ours = per_call(lambda: g.meter_tokens("k", "openai", "gpt-4o", 1117, 46), 30000)
    theirs = per_call(lambda: r.meter_tokens("k", "openai", "gpt-4o", 1117, 46), 30000)
    ratio_line("Gateway.meter_tokens", ours, theirs, 3)


SNAPSHOT_CHILD = r"""
import json, sys, time
sys.path[:0] = [sys.argv[3]]
import gateway_bench as gb
import velmar_gateway as vg
n = int(sys.argv[2])
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
models = [f"model-{i % 50}" for i in range(n)]
before = rss()
if sys.argv[1] == "ours":
    g = vg.Gateway()
    g.add_virtual_key("k", subject="s", group="g")
    for m in models:
        g.meter_tokens("k", "openai", m, 1117, 46)
    grown = rss() - before
    start = time.perf_counter()
    first = g.usage_snapshot_json("model")
    took = time.perf_counter() - start
    # A host polling the snapshot: one more event, then the same snapshot again.
    g.meter_tokens("k", "openai", models[0], 1117, 46)
    start = time.perf_counter()
    g.usage_snapshot_json("model")
    again = time.perf_counter() - start
else:
    r = gb.ReferenceGateway()
    r.add_virtual_key("k", subject="s", group="g")
    for m in models:
        r.meter_tokens("k", "openai", m, 1117, 46)
    grown = rss() - before
    start = time.perf_counter()
    rows = {}
    for e in r.events:
        row = rows.setdefault(e["model"], {"key": e["model"], "calls": 0, "tokens_in": 0,
                                           "tokens_out": 0, "billable_tokens": 0})
        row["calls"] += 1
        row["tokens_in"] += e["tokens_in"]
        row["tokens_out"] += e["tokens_out"]
        row["billable_tokens"] += e["tokens_in"] + e["tokens_out"]
    json.dumps(sorted(rows.values(), key=lambda r: (-r["billable_tokens"], r["key"])))
    took = time.perf_counter() - start
    again = None
print(json.dumps({"seconds": took, "grown": grown, "again": again}))
"""


def bench_snapshot(n=1_000_000):
    here = os.path.dirname(os.path.abspath(__file__))
    results = {}
    for side in ("ours", "reference"):
        out = subprocess.run([sys.executable, "-c", SNAPSHOT_CHILD, side, str(n), here],
                             check=True, capture_output=True, text=True).stdout
        results[side] = json.loads(out)
    ours, ref = results["ours"], results["reference"]
    ratio_line(f"usage_snapshot_json('model') over {n:,} events", ours["seconds"], ref["seconds"],
               10)
    print(f"usage_snapshot_json('model') again after one more event: ours "
          f"{ours['again'] * 1e6:.2f} us")
    share = ours["grown"] / ref["grown"]
    verdict = "met" if share <= 1 / 3 else "NOT met"
    print(f"memory for {n:,} events: ours {ours['grown'] / 2**20:.0f} MiB, reference list of "
          f"dicts {ref['grown'] / 2**20:.0f} MiB, {share:.2f} of it (goal <= 0.33, {verdict})")


def bench_import():
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", "import velmar_gateway"],
                         check=True, capture_output=True, text=True).stderr
    for line in out.splitlines():
        if line.rstrip().endswith("velmar_gateway"):
            cumulative_us = int(line.split("|")[1])
            verdict = "met" if cumulative_us < 15000 else "NOT met"
            print(f"import velmar_gateway: {cumulative_us / 1000:.2f} ms (goal < 15 ms, {verdict})")


if __name__ == "__main__":
    bench_meter(sink=False)
    bench_meter(sink=True)
    bench_meter_tokens()
    bench_snapshot()
    bench_import()
