import asyncio
import json
import os
import subprocess
import sys

import pytest

from upstream import Reply, Upstream, openai_chunks, openai_completion

REQUEST = json.dumps({"model": "gpt-test", "messages": [{"role": "user", "content": "hi"}]})


@pytest.fixture
def compat(vg, upstream):
    return vg.ProviderRuntime().openai_compat("acme", upstream.url, "sk-test")


@pytest.mark.asyncio
@pytest.mark.timeout(60)
@pytest.mark.parametrize("encoding", ["gzip", "deflate"])
class TestCompressedAnswers:
    """Compressed answers arrive decoded, whole, streamed and as error bodies."""

    async def test_completion(self, compat, upstream, encoding):
        upstream.script(Reply(body=openai_completion(content="packed"), encoding=encoding))
        doc = json.loads(await compat.complete_json(REQUEST))
        assert doc["output"] == {"content": "packed"}
        assert doc["usage"]["tokens_out"] == 46
        assert "gzip" in upstream.requests[0].headers["accept-encoding"]

    async def test_stream(self, compat, upstream, encoding):
        upstream.script(Reply(chunks=openai_chunks(words=("Hel", "lo", "!")), encoding=encoding))
        events = [json.loads(e) async for e in compat.stream_json(REQUEST)]
        assert [e["delta"] for e in events if e["event"] == "text_delta"] == ["Hel", "lo", "!"]
        assert events[-1]["event"] == "usage"

    async def test_error_body(self, vg, compat, upstream, encoding):
        upstream.script(Reply(status=500, body="overloaded", encoding=encoding))
        with pytest.raises(vg.VelmarProviderError) as info:
            await compat.complete_json(REQUEST)
        assert json.loads(str(info.value))["details"] == {"upstream_body": "overloaded"}


# Runs in a child whose open-file soft limit is 1,024: the calls, then the
# module's connections to the upstream at three moments, as JSON.
BURSTS = r"""
import asyncio, json, os, resource, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
import velmar_gateway as vg

port = int(sys.argv[1])
REQUEST = json.dumps({"model": "gpt-test", "messages": [{"role": "user", "content": "hi"}]})

def connections():
    # Sockets of this process connected to the upstream's port. The table is
    # read in pieces while sockets come and go, so a row can come twice: each
    # socket counts once.
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    connected = set()
    with open("/proc/self/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            if fields[9] in inodes and int(fields[2].split(":")[1], 16) == port:
                connected.add(fields[9])
    return len(connected)

async def burst(handle, calls):
    results = await asyncio.gather(*[handle.complete_json(REQUEST) for _ in range(calls)],
                                   return_exceptions=True)
    failures = [str(r) for r in results if isinstance(r, BaseException)]
    return {"calls": calls, "failed": len(failures), "first_failure": failures[:1]}

async def main():
    handle = vg.ProviderRuntime().openai_compat("acme", f"http://127.0.0.1:{port}/v1", "sk")
    report = {"bursts": [await burst(handle, 1500)]}
    report["after_first"] = connections()
    report["bursts"].append(await burst(handle, 5000))
    report["after_second"] = connections()
    deadline = time.monotonic() + 20
    while connections() > 0 and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    report["after_idle"] = connections()
    print(json.dumps(report))

asyncio.run(main())
"""


@pytest.mark.timeout(180)
class TestBursts:
    def test_bursts_fit_the_open_file_limit_and_idle_connections_close(self):
        # The upstream answers each call after 0.2 s, from this process, so
        # that only the module's sockets count against the child's limit.
        with Upstream(delay=0.2) as upstream:
            child = subprocess.run(
                [sys.executable, "-c", BURSTS, str(upstream.port)], capture_output=True,
                text=True, timeout=170,
                env=dict(os.environ, VELMAR_HTTP_IDLE_MS="500"))
            most = upstream.most_connections
        assert child.returncode == 0, child.stderr
        report = json.loads(child.stdout)
        assert report["bursts"] == [{"calls": 1500, "failed": 0, "first_failure": []},
                                    {"calls": 5000, "failed": 0, "first_failure": []}]
        # A quarter of the limit at most, while the calls ran and after.
        assert most <= 256
        assert report["after_first"] <= 256
        assert report["after_second"] <= 256
        assert report["after_idle"] == 0


# Runs in a child whose open-file soft limit is 1,024 (so the lanes run 256
# calls at once at most): 1,000 calls given up while most wait for a place,
# by their deadline or by cancelling their tasks, then 600 calls on a fresh
# handle, which go to another path. Prints how the calls ended, as JSON.
ABANDONED = r"""
import asyncio, json, resource, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
import velmar_gateway as vg

port, how = int(sys.argv[1]), sys.argv[2]
REQUEST = json.dumps({"model": "gpt-test", "messages": [{"role": "user", "content": "hi"}]})

def outcome(result):
    if not isinstance(result, BaseException):
        return "ok"
    if isinstance(result, vg.VelmarProviderError):
        return json.loads(str(result))["code"]
    return type(result).__name__

def outcomes(results):
    kinds = {}
    for r in results:
        kinds[outcome(r)] = kinds.get(outcome(r), 0) + 1
    return kinds

async def main():
    runtime = vg.ProviderRuntime()
    report = {}
    if how == "deadline":
        handle = runtime.openai_compat("acme", f"http://127.0.0.1:{port}/v1", "sk",
                                       timeout_secs=0.5)
        calls = [handle.complete_json(REQUEST) for _ in range(1000)]
        results = await asyncio.gather(*calls, return_exceptions=True)
    else:
        handle = runtime.openai_compat("acme", f"http://127.0.0.1:{port}/v1", "sk")
        tasks = [asyncio.ensure_future(handle.complete_json(REQUEST)) for _ in range(1000)]
        await asyncio.sleep(0.3)
        for task in tasks:
            task.cancel()
        results = await asyncio.gather(*tasks, return_exceptions=True)
    report["given_up"] = outcomes(results)
    fresh = runtime.openai_compat("acme", f"http://127.0.0.1:{port}/after/v1", "sk")
    after = await asyncio.gather(*[fresh.complete_json(REQUEST) for _ in range(600)],
                                 return_exceptions=True)
    report["after"] = outcomes(after)
    print(json.dumps(report))

asyncio.run(main())
"""


@pytest.mark.timeout(180)
class TestGivenUpCalls:
    """A burst of calls given up while most of them wait for a place: each
    ends as given up, and every place is free again for the calls after. A
    call given up while it waits is never sent."""

    @pytest.mark.parametrize("how", ["deadline", "cancel"])
    def test_given_up_calls_leave_every_place(self, how):
        # The given-up calls are never answered while they wait (the upstream
        # holds each one until its caller hangs up); the calls after are.
        with Upstream(delays={"/v1/": 120.0}) as upstream:
            child = subprocess.run(
                [sys.executable, "-c", ABANDONED, str(upstream.port), how], capture_output=True,
                text=True, timeout=170)
            paths = [r.path for r in upstream.requests]
        assert child.returncode == 0, child.stderr
        report = json.loads(child.stdout)
        given_up = report["given_up"]
        if how == "deadline":
            # Calls made after the first ones timed out find the circuit open
            # instead, when making them all takes that long (a slow build).
            assert set(given_up) <= {"timeout", "circuit_open"}, report
            assert sum(given_up.values()) == 1000 and given_up.get("timeout", 0) > 0, report
        else:
            assert given_up == {"CancelledError": 1000}, report
            # Only the calls that held the places when the host cancelled them all.
            assert sum(not p.startswith("/after/") for p in paths) <= 256
        assert report["after"] == {"ok": 600}, report
        assert sum(p.startswith("/after/") for p in paths) == 600
