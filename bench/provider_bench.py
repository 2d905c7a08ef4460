"""Typed provider calls against nginx on loopback, beside the Python HTTP clients a host
would otherwise use, in one run. Prints one line per measure with its ratio and goal.

Usage: provider_bench.py PORT  (nginx serves /v1/chat/completions with a JSON completion,
/sse/v1/chat/completions with a 20,000-chunk event stream and /big/v1/chat/completions with
a 64 MiB event stream).
"""

import asyncio
import json
import socket
import statistics
import sys
import time

import aiohttp
import httpx

import velmar_gateway as vg

PORT = int(sys.argv[1])
ROOT = f"http://127.0.0.1:{PORT}"
REQUEST = json.dumps({"model": "gpt-4o-mini",
                      "messages": [{"role": "user", "content": "Say hello."}]})
WIRE_BODY = json.dumps({"model": "gpt-4o-mini",
                        "messages": [{"role": "user", "content": "Say hello."}],
                        "stream": False}).encode()
HEADERS = {"content-type": "application/json", "authorization": "Bearer bench"}
CONCURRENCY = 64
SECONDS = 3.0
LATENCY_CALLS = 2000
STREAM_CHUNKS = 20_000


def provider(prefix=""):
    return vg.ProviderRuntime().openai_compat("openai", f"{ROOT}{prefix}/v1", "bench")


async def rate(call, seconds=SECONDS, concurrency=CONCURRENCY):
    """Calls per second of `call` kept `concurrency` deep for `seconds`, after a warm-up."""
    async def run(limit):
        done = 0
        end = time.perf_counter() + limit

        async def worker():
            nonlocal done
            while time.perf_counter() < end:
                await call()
                done += 1

        start = time.perf_counter()
        await asyncio.gather(*[worker() for _ in range(concurrency)])
        return done / (time.perf_counter() - start)

    await run(0.5)
    return await run(seconds)


async def ours_rps():
    p = provider()
    return await rate(lambda: p.complete_json(REQUEST))


async def aiohttp_rps():
    url = f"{ROOT}/v1/chat/completions"
    async with aiohttp.ClientSession(
            connector=aiohttp.TCPConnector(limit=CONCURRENCY)) as session:
        async def call():
            async with session.post(url, data=WIRE_BODY, headers=HEADERS) as r:
                json.loads(await r.read())
        return await rate(call)


async def httpx_rps():
    url = f"{ROOT}/v1/chat/completions"
    limits = httpx.Limits(max_connections=CONCURRENCY, max_keepalive_connections=CONCURRENCY)
    async with httpx.AsyncClient(limits=limits) as client:
        async def call():
            r = await client.post(url, content=WIRE_BODY, headers=HEADERS)
            json.loads(r.content)
        return await rate(call)


def socket_floor():
    """Median round trip of the same POST over one raw keep-alive socket, in seconds."""
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Content-Type: application/json\r\nAuthorization: Bearer bench\r\n"
               b"Content-Length: %d\r\n\r\n%s" % (len(WIRE_BODY), WIRE_BODY))
    sock = socket.create_connection(("127.0.0.1", PORT))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(LATENCY_CALLS):
        start = time.perf_counter()
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length")][0])
        while len(body) < length:
            body += sock.recv(65536)
        json.loads(body)
        times.append(time.perf_counter() - start)
    sock.close()
    return statistics.median(times)


async def median_latency(call):
    for _ in range(100):
        await call()
    times = []
    for _ in range(LATENCY_CALLS):
        start = time.perf_counter()
        await call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def ours_latency():
    p = provider()
    return await median_latency(lambda: p.complete_json(REQUEST))


async def httpx_latency():
    url = f"{ROOT}/v1/chat/completions"
    async with httpx.AsyncClient() as client:
        async def call():
            r = await client.post(url, content=WIRE_BODY, headers=HEADERS)
            json.loads(r.content)
        return await median_latency(call)


async def ours_stream():
    p = provider("/sse")
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        async for _event in p.stream_json(REQUEST):
            pass
        best = min(best, time.perf_counter() - start)
    return STREAM_CHUNKS / best


async def httpx_stream():
    url = f"{ROOT}/sse/v1/chat/completions"
    body = json.dumps({"model": "gpt-4o-mini", "messages": [], "stream": True}).encode()
    best = float("inf")
    async with httpx.AsyncClient() as client:
        for _ in range(3):
            start = time.perf_counter()
            async with client.stream("POST", url, content=body, headers=HEADERS) as r:
                async for line in r.aiter_lines():
                    if not line.startswith("data:"):
                        continue
                    payload = line[5:].strip()
                    if payload != "[DONE]":
                        json.loads(payload)
            best = min(best, time.perf_counter() - start)
    return STREAM_CHUNKS / best


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def stalled_rss():
    p = provider("/big")
    streams = [p.stream_json(REQUEST) for _ in range(64)]
    for s in streams:
        await s.__anext__()
    await asyncio.sleep(1.0)
    at_1s = rss_kib()
    await asyncio.sleep(4.0)
    at_5s = rss_kib()
    return at_1s, at_5s


def main():
    ours = asyncio.run(ours_rps())
    theirs = asyncio.run(aiohttp_rps())
    beside = asyncio.run(httpx_rps())
    print(f"provider req/s: complete_json {ours:.0f}, aiohttp {theirs:.0f}, httpx {beside:.0f}; "
          f"ratio {ours / theirs:.2f}x aiohttp (goal >= 4x; concurrency {CONCURRENCY}, "
          f"{SECONDS:.0f} s)")

    floor = socket_floor()
    ours = asyncio.run(ours_latency()) - floor
    theirs = asyncio.run(httpx_latency()) - floor
    print(f"provider added latency: complete_json {ours * 1e6:.0f} us, httpx {theirs * 1e6:.0f} us "
          f"over a raw socket floor of {floor * 1e6:.0f} us; ratio {ours / theirs:.2f} "
          f"(goal <= 0.33; median of {LATENCY_CALLS}, concurrency 1)")

    ours = asyncio.run(ours_stream())
    theirs = asyncio.run(httpx_stream())
    print(f"provider stream events/s: stream_json {ours:.0f}, httpx aiter_lines + json.loads "
          f"{theirs:.0f}; ratio {ours / theirs:.2f}x (goal >= 1.5x; {STREAM_CHUNKS} chunks)")

    at_1s, at_5s = asyncio.run(stalled_rss())
    print(f"provider stalled streams: RSS {at_1s} KiB at 1 s, {at_5s} KiB at 5 s, growth "
          f"{at_5s - at_1s} KiB (goal < 1024 KiB; 64 streams of 64 MiB, first event taken)")


if __name__ == "__main__":
    main()
