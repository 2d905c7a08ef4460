"""Whole-process behaviour: exit, fork and debug allocators, each in a fresh interpreter."""

import os
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import under_sanitizer

HERE = os.path.dirname(os.path.abspath(__file__))
REPEAT = 10
PROLOGUE = textwrap.dedent(f"""
    import asyncio, gc, json, os, sys, threading, time
    sys.path.insert(0, {HERE!r})
    import velmar_gateway as vg
    from upstream import Upstream, Reply, openai_chunks
    REQUEST = json.dumps({{"model": "gpt-test", "messages": [{{"role": "user", "content": "hi"}}]}})
    up = Upstream().__enter__()
    rt = vg.ProviderRuntime()
    p = rt.openai_compat("acme", up.url, "k")
""")
MARKS = ("Fatal Python error", "terminate called", "Exception ignored")


def run(body, env=None, expect=0):
    code = PROLOGUE + textwrap.dedent(body)
    start = time.monotonic()
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60, env={**os.environ, **(env or {})})
    elapsed = time.monotonic() - start
    output = child.stdout + child.stderr
    assert child.returncode == expect, output
    assert elapsed < 20, output
    for mark in MARKS:
        assert mark not in output, output
    return child


EXIT_WITH_CALLS_IN_FLIGHT = """
    for _ in range(72):
        up.script(Reply(delay=30))
    def serve():
        async def main():
            futures = [p.complete_json(REQUEST) for _ in range(64)]
            streams = [p.stream_json(REQUEST) for _ in range(8)]
            waits = [s.__anext__() for s in streams]
            await asyncio.sleep(60)
        asyncio.run(main())
    threading.Thread(target=serve, daemon=True).start()
    assert up.wait_requests(72, 15)
"""

RUN_RETURNS_WITH_FUTURES_PENDING = """
    for _ in range(33):
        up.script(Reply(delay=30))
    async def main():
        futures = [p.complete_json(REQUEST) for _ in range(32)]
        stream = p.stream_json(REQUEST)
        await asyncio.sleep(0.2)
    asyncio.run(main())
"""

EXIT_WITH_ANEXT_PENDING = """
    up.script(Reply(chunks=openai_chunks()[:1], hold=30))
    async def main():
        it = p.stream_json(REQUEST)
        await it.__anext__()
        pending = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.2)
        sys.exit(3)
    asyncio.run(main())
"""

FORK = """
    async def one(provider):
        return json.loads(await provider.complete_json(REQUEST))["model"]
    assert asyncio.run(one(p)) == "gpt-test"
    up.script(Reply(chunks=openai_chunks()[:1], hold=30))
    held = p.stream_json(REQUEST)
    assert up.wait_requests(2)
    time.sleep(0.3)  # the first event is queued before the fork
    pid = os.fork()
    if pid == 0:
        try:
            assert asyncio.run(one(p)) == "gpt-test"
            assert asyncio.run(one(rt.openai_compat("acme", up.url, "k"))) == "gpt-test"
            async def drain():
                # What the parent's producer queued, then a transport error, then the end.
                events = []
                try:
                    async for event in held:
                        events.append(json.loads(event)["event"])
                except vg.VelmarProviderError as e:
                    code = json.loads(str(e))["code"]
                try:
                    await held.__anext__()
                except StopAsyncIteration:
                    return events[0], "text_delta" in events, code
            assert asyncio.run(drain()) == ("response_start", True, "transport_error")
            os._exit(0)
        except BaseException as e:
            print("child:", repr(e), flush=True)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert asyncio.run(one(p)) == "gpt-test"
"""

# The fork lands wherever the other thread's first call happens to be, often
# while it makes the process-wide objects (runtime, lanes, deadline watch).
FORK_DURING_FIRST_CALL = """
    async def one(provider):
        return json.loads(await provider.complete_json(REQUEST))["model"]
    first = threading.Thread(target=lambda: asyncio.run(one(p)))
    first.start()
    pid = os.fork()
    if pid == 0:
        try:
            assert asyncio.run(one(p)) == "gpt-test"
            os._exit(0)
        except BaseException as e:
            print("child:", repr(e), flush=True)
            os._exit(1)
    first.join()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
"""

@pytest.mark.timeout(600)
@pytest.mark.parametrize(
    "body, env, expect",
    [
        (EXIT_WITH_CALLS_IN_FLIGHT, None, 0),
        (RUN_RETURNS_WITH_FUTURES_PENDING, None, 0),
        (EXIT_WITH_ANEXT_PENDING, None, 3),
        (FORK, None, 0),
        # The sanitizer's allocator is not held across fork(): a child forked
        # while another thread allocates may inherit its lock taken and hang.
        pytest.param(FORK_DURING_FIRST_CALL, None, 0, marks=pytest.mark.skipif(
            under_sanitizer, reason="the sanitizer's allocator is not fork-safe")),
    ],
    ids=["exit_with_calls_in_flight", "run_returns_with_futures_pending",
         "exit_with_anext_pending", "fork", "fork_during_first_call"],
)
def test_process_life(vg, body, env, expect):
    for _ in range(REPEAT):
        run(body, env, expect)


@pytest.mark.timeout(300)
def test_bridge_under_the_debug_allocator(vg):
    # The debug allocator aborts when an object is made or freed without the
    # interpreter lock, so the bridge's hand-over runs its own tests under it.
    child = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         os.path.join(HERE, "test_typed_calls.py"), "-k", "TestBridge or loop_closed"],
        capture_output=True, text=True, timeout=240,
        env={**os.environ, "PYTHONMALLOC": "debug"})
    output = child.stdout + child.stderr
    assert child.returncode == 0, output
    for mark in MARKS:
        assert mark not in output, output
