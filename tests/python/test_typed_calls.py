import asyncio
import gc
import json
import socket
import time
import weakref

import pytest

from upstream import Reply, anthropic_chunks, openai_chunks, openai_completion, sse

REQUEST = json.dumps({"model": "gpt-test", "messages": [{"role": "user", "content": "hi"}]})


@pytest.fixture
def rt(vg):
    return vg.ProviderRuntime()


@pytest.fixture
def compat(rt, upstream):
    return rt.openai_compat("acme", upstream.url, "sk-test")


def error_document(info):
    return json.loads(str(info.value))


def deltas(events):
    return [e["delta"] for e in events if e["event"] == "text_delta"]


def numbered(count, pauses):
    """A streamed answer of `count` deltas "0", "1", ..., with the pauses (in
    seconds) between them taken in turn from `pauses`."""
    chunks = openai_chunks(words=[str(i) for i in range(count)])
    paced = []
    for i, chunk in enumerate(chunks):
        paced.append(chunk)
        if i < count and pauses[i % len(pauses)]:
            paced.append(pauses[i % len(pauses)])
    return paced


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestFront:
    """The checks that run at once, on the caller's thread."""

    @pytest.mark.parametrize(
        "args, message",
        [
            ((REQUEST, "[]"),
             "headers_json must be a string map: invalid type: sequence, expected a map at line "
             "1 column 2"),
            (("{", "[]"),
             "headers_json must be a string map: invalid type: sequence, expected a map at line "
             "1 column 2"),
            (("{",), "invalid ChatRequestV1 JSON: EOF while parsing an object at line 1 column 1"),
            ((json.dumps({"model": " ", "messages": []}),), "invalid ChatRequestV1: "),
        ],
        ids=["bad_headers", "header_message_wins", "bad_json", "invalid_request"],
    )
    @pytest.mark.parametrize("method", ["complete_json", "stream_json"])
    def test_refusals(self, compat, upstream, method, args, message):
        with pytest.raises(ValueError) as info:
            getattr(compat, method)(*args)
        assert str(info.value).startswith(message)
        assert upstream.requests == []

    def test_complete_without_a_loop_starts_nothing(self, compat, upstream):
        with pytest.raises(RuntimeError, match="no running event loop"):
            compat.complete_json(REQUEST)
        time.sleep(0.2)
        assert upstream.requests == []

    def test_stream_without_a_loop_reaches_the_upstream_at_once(self, compat, upstream):
        it = compat.stream_json(REQUEST)
        assert upstream.wait_requests(1)
        with pytest.raises(RuntimeError, match="no running event loop"):
            it.__anext__()
        assert aiter(it) is it


@pytest.mark.asyncio
@pytest.mark.timeout(60)
class TestComplete:
    async def test_success(self, compat, upstream):
        text = await compat.complete_json(REQUEST)
        doc = json.loads(text)
        duration = doc["usage"].pop("duration_ms")
        assert isinstance(duration, int) and duration >= 0
        assert doc == {
            "schema_version": "1",
            "id": "chatcmpl-1",
            "model": "gpt-test",
            "output": {"content": "Hello!"},
            "finish_reason": "stop",
            "usage": {"tokens_in": 93, "tokens_out": 46, "cache_creation_tokens": 0,
                      "cache_read_tokens": 1024,
                      "cache_read_observation": {"status": "reported", "source": "origin_usage"},
                      "reasoning_tokens": 0, "reasoning_included": True,
                      "completeness": "final", "basis": "provider_reported", "attempts": 1,
                      "outcome": "success", "duration_source": "boundary"},
            "extensions": {"openai": openai_completion(model="gpt-test")},
        }
        # Compact, as written once by the module.
        assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)

    async def test_duration_from_the_body(self, compat, upstream):
        usage = dict(openai_completion()["usage"], duration_ms=1234)
        upstream.script(Reply(body=openai_completion(usage=usage)))
        doc = json.loads(await compat.complete_json(REQUEST))
        assert doc["usage"]["duration_ms"] == 1234
        assert doc["usage"]["duration_source"] == "origin"

    @pytest.mark.parametrize(
        "reply, document",
        [
            (Reply(status=401, body={"error": "no"}),
             {"code": "authentication_error", "message": "auth failed (401/403)",
              "retryable": False, "http_status": 401, "provider": "acme"}),
            (Reply(status=429, body={"error": "slow down"}),
             {"code": "rate_limited", "message": "rate limited (429)", "retryable": True,
              "http_status": 429, "provider": "acme"}),
            (Reply(status=500, body="overloaded", headers={"x-request-id": "req-9"}),
             {"code": "upstream_error",
              "message": "upstream status 500: overloaded [request-id: req-9]",
              "retryable": True, "http_status": 500, "provider": "acme",
              "request_id": "req-9", "details": {"upstream_body": "overloaded"}}),
        ],
        ids=["401", "429", "500_body_and_request_id"],
    )
    async def test_failures(self, vg, compat, upstream, reply, document):
        upstream.script(reply)
        with pytest.raises(vg.VelmarProviderError) as info:
            await compat.complete_json(REQUEST)
        assert error_document(info) == document

    async def test_no_choices(self, vg, compat, upstream):
        body = openai_completion()
        del body["choices"]
        upstream.script(Reply(body=body))
        with pytest.raises(vg.VelmarProviderError) as info:
            await compat.complete_json(REQUEST)
        doc = error_document(info)
        assert doc["code"] == "transport_error" and doc["provider"] == "acme"
        assert doc["message"].startswith("transport error: ")

    async def test_refused_port(self, vg, rt):
        port = refused_port()
        p = rt.openai_compat("acme", f"http://127.0.0.1:{port}/v1", "k")
        with pytest.raises(vg.VelmarProviderError) as info:
            await p.complete_json(REQUEST)
        assert error_document(info) == {
            "code": "transport_error",
            "message": "transport error: error sending request for url "
                       f"(http://127.0.0.1:{port}/v1/chat/completions)",
            "retryable": True, "provider": "acme"}

    async def test_slower_than_the_timeout(self, vg, rt, upstream):
        p = rt.openai_compat("acme", upstream.url, "k", timeout_secs=0.2)
        upstream.script(Reply(delay=5))
        start = time.monotonic()
        with pytest.raises(vg.VelmarProviderError) as info:
            await p.complete_json(REQUEST)
        assert time.monotonic() - start < 4
        assert error_document(info) == {
            "code": "timeout", "message": "timed out after 0.2s", "retryable": True,
            "http_status": 504, "provider": "acme"}

    async def test_one_retry_counts_two_attempts(self, rt, upstream):
        p = rt.openai_compat("acme", upstream.url, "k", max_retries=1)
        upstream.script(Reply(status=500, body="x"))
        doc = json.loads(await p.complete_json(REQUEST))
        assert doc["usage"]["attempts"] == 2
        assert len(upstream.requests) == 2

    async def test_headers_arrive_lower_cased_and_never_override_the_key(self, rt, upstream):
        p = rt.openai_compat("acme", upstream.url, "sk-test",
                             headers_json='{"X-Default":"d","Authorization":"Bearer evil"}')
        await p.complete_json(REQUEST, '{"X-Velmar-Step-Id":"7","AUTHORIZATION":"evil"}')
        headers = upstream.requests[0].headers
        assert headers["authorization"] == "Bearer sk-test"
        assert headers["x-default"] == "d"
        assert headers["x-velmar-step-id"] == "7"

    async def test_the_error_names_the_reported_provider(self, vg, rt, upstream):
        p = rt.provider(" Custom ", "m", "k", base_url=upstream.url)
        upstream.script(Reply(status=401))
        with pytest.raises(vg.VelmarProviderError) as info:
            await p.complete_json(REQUEST)
        assert error_document(info)["provider"] == p.provider == " Custom "


@pytest.mark.asyncio
@pytest.mark.timeout(60)
class TestStreams:
    async def test_events_then_the_end_on_every_call(self, compat):
        it = compat.stream_json(REQUEST)
        events = [json.loads(e) async for e in it]
        assert events[0] == {"event": "response_start", "id": "chatcmpl-1", "model": "gpt-test"}
        assert deltas(events) == ["Hel", "lo"]
        assert events[-2] == {"event": "finish", "reason": "stop"}
        assert events[-1]["event"] == "usage"
        usage = events[-1]["usage"]
        assert (usage["tokens_in"], usage["tokens_out"], usage["cache_read_tokens"],
                usage["completeness"]) == (93, 46, 1024, "final")
        for _ in range(3):
            with pytest.raises(StopAsyncIteration) as info:
                await it.__anext__()
            assert info.value.args == ()

    async def test_open_fails(self, vg, compat, upstream):
        upstream.script(Reply(status=401))
        it = compat.stream_json(REQUEST)
        with pytest.raises(vg.VelmarProviderError) as info:
            await it.__anext__()
        assert error_document(info)["code"] == "authentication_error"
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()

    async def test_fails_midway(self, vg, compat, upstream):
        upstream.script(Reply(chunks=openai_chunks()[:2], abort=True))
        it = compat.stream_json(REQUEST)
        seen = []
        with pytest.raises(vg.VelmarProviderError) as info:
            async for event in it:
                seen.append(json.loads(event)["event"])
        assert "text_delta" in seen
        assert error_document(info)["code"] == "transport_error"
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()

    async def test_gathered_waits_get_consecutive_events(self, compat, upstream):
        upstream.script(Reply(chunks=[0.3] + openai_chunks(words=[str(i) for i in range(6)])))
        it = compat.stream_json(REQUEST)
        first = json.loads(await it.__anext__())
        assert first["event"] == "response_start"
        got = [json.loads(g) for g in await asyncio.gather(*[it.__anext__() for _ in range(6)])]
        rest = [json.loads(e) async for e in it]
        # Each wait got its own event, and together they took the next ones in a row.
        assert sorted(deltas(got)) + deltas(rest) == ["0", "1", "2", "3", "4", "5"]
        assert len(deltas(got)) >= 4

    async def test_cancelled_wait_loses_nothing_not_yet_taken(self, compat, upstream):
        upstream.script(Reply(chunks=[0.5] + openai_chunks(words=["a", "b"])))
        it = compat.stream_json(REQUEST)
        waiting = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.1)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        events = [json.loads(e) async for e in it]
        assert events[0]["event"] == "response_start"
        assert deltas(events) == ["a", "b"]

    @pytest.mark.parametrize("limit", [0.002, 0.02], ids=["2ms", "20ms"])
    async def test_heartbeat_waits_lose_nothing(self, compat, upstream, limit):
        # Each wait is cut short and simply made again, so many end while their
        # event is on its way; that event must come with the next wait.
        streams, count = 4, 300
        upstream.script(*[Reply(chunks=numbered(count, [0.001, 0.002, 0.003]))
                          for _ in range(streams)])

        async def read(it):
            events = []
            while True:
                try:
                    events.append(json.loads(await asyncio.wait_for(it.__anext__(), limit)))
                except asyncio.TimeoutError:
                    continue
                except StopAsyncIteration:
                    return events

        got = await asyncio.gather(*[read(compat.stream_json(REQUEST)) for _ in range(streams)])
        for events in got:
            assert events[0]["event"] == "response_start"
            assert deltas(events) == [str(i) for i in range(count)]
            assert [e["event"] for e in events[-2:]] == ["finish", "usage"]

    @pytest.mark.parametrize("how", ["wait_for", "timeout"])
    @pytest.mark.parametrize("limit", [0.0005, 0.001, 0.002], ids=["0.5ms", "1ms", "2ms"])
    async def test_shielded_timed_waits_lose_nothing(self, compat, upstream, how, limit):
        # A timeout that cancels the waiting task while an event is being
        # handed over would drop that event with its future; awaiting the one
        # pending future through a shield keeps it for the next wait.
        streams, count = 4, 300
        upstream.script(*[Reply(chunks=numbered(count, [0.001, 0.002, 0.003]))
                          for _ in range(streams)])

        async def timed(future):
            if how == "wait_for":
                return await asyncio.wait_for(asyncio.shield(future), limit)
            async with asyncio.timeout(limit):
                return await asyncio.shield(future)

        async def read(it):
            events, pending, timeouts = [], None, 0
            while True:
                if pending is None:
                    pending = it.__anext__()
                try:
                    event = await timed(pending)
                except TimeoutError:
                    timeouts += 1
                    continue
                except StopAsyncIteration:
                    return events, timeouts
                pending = None
                events.append(json.loads(event))

        got = await asyncio.gather(*[read(compat.stream_json(REQUEST)) for _ in range(streams)])
        for events, _ in got:
            assert events[0]["event"] == "response_start"
            assert deltas(events) == [str(i) for i in range(count)]
            assert [e["event"] for e in events[-2:]] == ["finish", "usage"]
        # The waits really were cut short, or the case shows nothing.
        assert sum(timeouts for _, timeouts in got) > 0

    async def test_four_readers_of_one_stream_share_it_in_order(self, compat, upstream):
        streams, count = 12, 150
        upstream.script(*[Reply(chunks=numbered(count, [0, 0, 0.001])) for _ in range(streams)])

        async def share(it):
            seen = []  # in the order the readers got them

            async def reader():
                while True:
                    try:
                        seen.append(json.loads(await it.__anext__()))
                    except StopAsyncIteration:
                        return

            await asyncio.gather(*[reader() for _ in range(4)])
            return seen

        # A lost wake-up leaves a stream's readers waiting for good.
        got = await asyncio.wait_for(
            asyncio.gather(*[share(compat.stream_json(REQUEST)) for _ in range(streams)]), 40)
        for seen in got:
            assert seen[0]["event"] == "response_start"
            assert deltas(seen) == [str(i) for i in range(count)]
            assert [e["event"] for e in seen[-2:]] == ["finish", "usage"]

    async def test_stalled_consumer_meets_the_idle_deadline(self, vg, rt, upstream):
        p = rt.openai_compat("acme", upstream.url, "k", stream_idle_timeout_secs=0.3)
        chunks = openai_chunks(words=[str(i) for i in range(100)])[:101]
        upstream.script(Reply(chunks=chunks, hold=10))
        it = p.stream_json(REQUEST)
        await asyncio.sleep(1.0)
        deltas = []
        with pytest.raises(vg.VelmarProviderError) as info:
            async for event in it:
                doc = json.loads(event)
                if doc["event"] == "text_delta":
                    deltas.append(doc["delta"])
        assert error_document(info)["code"] == "timeout"
        assert deltas == [str(i) for i in range(len(deltas))]

    async def test_freed_iterator_closes_the_upstream(self, compat, upstream):
        upstream.script(Reply(chunks=openai_chunks()[:1], hold=30))
        it = compat.stream_json(REQUEST)
        await it.__anext__()
        del it
        gc.collect()
        assert await asyncio.to_thread(upstream.wait_disconnects, 1, 2.0)


GEMINI_TEXT = {"candidates": [{"content": {"parts": [{"text": "Hi"}], "role": "model"}}],
               "usageMetadata": {"promptTokenCount": 5}, "responseId": "r1"}
GEMINI_OVERLOADED = {"error": {"code": 503, "message": "The model is overloaded.",
                               "status": "UNAVAILABLE"}}
CUT = "transport error: error decoding response body"
# Anthropic wants an output limit; the other families take it too.
LIMITED = json.dumps({"model": "m", "max_output_tokens": 64,
                      "messages": [{"role": "user", "content": "hi"}]})


async def drain(vg, it):
    """The stream's events, and the document of the error that ended it (or None)."""
    events = []
    try:
        async for event in it:
            events.append(json.loads(event))
    except vg.VelmarProviderError as info:
        return events, json.loads(str(info))
    return events, None


def succeeded(events):
    return any(e["event"] == "usage" and e["usage"].get("outcome") == "success" for e in events)


@pytest.mark.asyncio
@pytest.mark.timeout(60)
class TestStreamEnds:
    """A stream that stops short of the provider's own end is no success."""

    async def test_gemini_error_in_the_stream(self, vg, rt, upstream):
        upstream.script(Reply(chunks=[sse(GEMINI_TEXT), sse(GEMINI_OVERLOADED)]))
        gemini = rt.provider(provider="gemini", model="m", api_key="k", base_url=upstream.root)
        events, error = await drain(vg, gemini.stream_json(REQUEST))
        assert deltas(events) == ["Hi"]
        assert not succeeded(events)
        assert "finish" not in [e["event"] for e in events]
        assert (error["code"], error["message"]) == ("transport_error",
                                                "transport error: The model is overloaded.")

    @pytest.mark.parametrize(
        "family, chunks, failure",
        [
            ("openai", openai_chunks(), None),
            ("openai", openai_chunks()[:2], CUT),
            ("anthropic", anthropic_chunks(), None),
            ("anthropic", anthropic_chunks()[:-1], CUT),
        ],
        ids=["openai_whole", "openai_cut_before_finish", "anthropic_whole",
             "anthropic_cut_before_message_stop"],
    )
    async def test_body_ended_only_by_the_close(self, vg, rt, upstream, family, chunks, failure):
        upstream.script(Reply(chunks=chunks, close_delimited=True))
        if family == "openai":
            handle = rt.openai_compat("acme", upstream.url, "sk-test")
        else:
            handle = rt.provider(provider=family, model="m", api_key="k", base_url=upstream.root)
        events, error = await drain(vg, handle.stream_json(LIMITED))
        assert "".join(deltas(events)) in ("Hello", "Hi there.")
        if failure is None:
            assert error is None
            assert succeeded(events)
        else:
            assert not succeeded(events)
            assert (error["code"], error["message"]) == ("transport_error", failure)


@pytest.mark.asyncio
@pytest.mark.timeout(60)
class TestBridge:
    async def test_cancelling_a_pending_call(self, compat, upstream):
        loop = asyncio.get_running_loop()
        reported = []
        loop.set_exception_handler(lambda loop, context: reported.append(context))
        upstream.script(Reply(delay=10))
        future = compat.complete_json(REQUEST)
        assert await asyncio.to_thread(upstream.wait_requests, 1)
        future.cancel()
        assert await asyncio.to_thread(upstream.wait_disconnects, 1, 2.0)
        await asyncio.sleep(0.3)
        assert future.cancelled()
        assert reported == []

    async def test_a_call_cancelled_as_its_loop_closes_still_lets_go(self, compat, upstream):
        # Its loop hears of the cancellation in its last turn and is closed
        # without another: the call is cancelled all the same.
        upstream.script(Reply(delay=30))

        async def cancel_and_leave():
            future = compat.complete_json(REQUEST)
            await asyncio.to_thread(upstream.wait_requests, 1)
            future.cancel()

        def on_own_loop():
            loop = asyncio.new_event_loop()
            try:
                loop.run_until_complete(cancel_and_leave())
            finally:
                loop.close()

        await asyncio.to_thread(on_own_loop)
        assert await asyncio.to_thread(upstream.wait_disconnects, 1, 10.0)

    async def test_provider_freed_before_the_await(self, rt, upstream):
        future = rt.openai_compat("acme", upstream.url, "k").complete_json(REQUEST)
        gc.collect()
        assert json.loads(await future)["model"] == "gpt-test"

    async def test_a_completed_future_is_collected(self, compat):
        future = compat.complete_json(REQUEST)
        await future
        ref = weakref.ref(future)
        del future
        # asyncio's wake-up of this task, and the hand-over thread, let go of it shortly.
        for _ in range(100):
            gc.collect()
            if ref() is None:
                break
            await asyncio.sleep(0.01)
        assert ref() is None

    async def test_many_calls_complete(self, compat):
        results = await asyncio.gather(*[compat.complete_json(REQUEST) for _ in range(200)])
        assert len(set(results)) >= 1 and all(json.loads(r)["model"] for r in results)


@pytest.mark.timeout(60)
def test_a_result_after_its_loop_closed(compat, upstream):
    upstream.script(Reply(delay=0.5))
    loop = asyncio.new_event_loop()
    loop.run_until_complete(asyncio.sleep(0))

    async def start():
        return compat.complete_json(REQUEST)

    future = loop.run_until_complete(start())
    loop.close()
    time.sleep(1.0)  # the result arrives for a closed loop
    assert not future.done()

    async def again():
        return await compat.complete_json(REQUEST)

    assert json.loads(asyncio.run(again()))["model"] == "gpt-test"


@pytest.mark.asyncio
@pytest.mark.timeout(60)
class TestTimeouts:
    @pytest.mark.parametrize("seconds", [float("nan"), -5, 0], ids=["nan", "negative", "zero"])
    async def test_floor_of_one_millisecond(self, vg, rt, upstream, seconds):
        upstream.script(Reply(delay=0.5))
        p = rt.openai_compat("acme", upstream.url, "k", timeout_secs=seconds)
        with pytest.raises(vg.VelmarProviderError) as info:
            await p.complete_json(REQUEST)
        assert error_document(info)["message"] == "timed out after 0.001s"

    @pytest.mark.parametrize("seconds", [float("nan"), -5, 0], ids=["nan", "negative", "zero"])
    async def test_idle_floor_of_one_millisecond(self, vg, rt, upstream, seconds):
        upstream.script(Reply(chunks=openai_chunks()[:1] + [0.5] + openai_chunks()[1:]))
        p = rt.openai_compat("acme", upstream.url, "k", stream_idle_timeout_secs=seconds)
        with pytest.raises(vg.VelmarProviderError) as info:
            async for _event in p.stream_json(REQUEST):
                pass
        assert error_document(info)["message"] == "timed out after 0.001s"

    @pytest.mark.parametrize("seconds", [float("inf"), 1e300, 2.0**64],
                             ids=["inf", "1e300", "2_64"])
    async def test_huge_values_wait(self, rt, upstream, seconds):
        p = rt.openai_compat("acme", upstream.url, "k", timeout_secs=seconds,
                             stream_idle_timeout_secs=seconds)
        assert json.loads(await p.complete_json(REQUEST))["model"] == "gpt-test"
        events = [e async for e in p.stream_json(REQUEST)]
        assert events


def with_bad_bytes(frame):
    """The frame with each "@" replaced by a byte that is never UTF-8."""
    return frame.replace(b"@", b"\xff")


def with_cut_grin(frame):
    """The frame with "<" and ">" replaced by the first and the last two bytes
    of U+1F600, so that a server can cut the character across two deltas."""
    return frame.replace(b"<", b"\xf0\x9f").replace(b">", b"\x98\x80")


class TestProviderText:
    """Provider text that is not well-formed Unicode reaches the host as U+FFFD,
    with the rest of the answer, and a surrogate pair or a UTF-8 sequence that
    a server split across two deltas (even with an empty one between) as the
    one character."""

    @pytest.mark.parametrize(
        "body, content",
        [
            (json.dumps(openai_completion(content="cut \ud83d")).encode(), "cut \ufffd"),
            (with_bad_bytes(json.dumps(openai_completion(content="a@b")).encode()), "a\ufffdb"),
        ],
        ids=["lone_surrogate_escape", "bytes_not_utf8"],
    )
    async def test_complete(self, compat, upstream, body, content):
        upstream.script(Reply(body=body))
        doc = json.loads(await compat.complete_json(REQUEST))
        assert doc["output"]["content"] == content
        assert (doc["usage"]["tokens_in"], doc["usage"]["tokens_out"]) == (93, 46)

    @pytest.mark.parametrize(
        "chunks, expected",
        [
            (openai_chunks(words=("Hi \ud83d", "\udc4b there")), ["Hi ", "\U0001f44b there"]),
            ([with_bad_bytes(f) for f in openai_chunks(words=("a@", "@", "b@"))],
             ["a\ufffd", "\ufffd", "b\ufffd"]),
            ([with_cut_grin(f) for f in openai_chunks(words=("a<", ">b"))], ["a", "\U0001f600b"]),
            (openai_chunks(words=("Hi \ud83d", "", "\udc4b there")), ["Hi ", "", "\U0001f44b there"]),
        ],
        ids=["split_pair", "bytes_not_utf8", "split_sequence", "empty_delta_between_halves"],
    )
    async def test_stream(self, compat, upstream, chunks, expected):
        upstream.script(Reply(chunks=chunks))
        events = [json.loads(e) async for e in compat.stream_json(REQUEST)]
        assert deltas(events) == expected
        assert events[-2] == {"event": "finish", "reason": "stop"}
        assert events[-1]["event"] == "usage"


async def outcome(vg, compat, streamed):
    """The answer's text, whole or from its deltas, or the error document."""
    try:
        if streamed:
            return "".join(deltas([json.loads(e) async for e in compat.stream_json(REQUEST)]))
        return json.loads(await compat.complete_json(REQUEST))["output"]["content"]
    except vg.VelmarProviderError as error:
        return json.loads(str(error))


@pytest.mark.asyncio
@pytest.mark.timeout(60)
@pytest.mark.parametrize("streamed", [False, True], ids=["complete", "stream"])
class TestAnswersThatAreNotWhatTheyClaim:
    async def test_a_redirect_whose_body_is_not_in_its_coding_is_followed(self, vg, compat,
                                                                          upstream, streamed):
        upstream.script(Reply(status=307, body="moved, and not compressed at all",
                              headers={"location": "/v1/landing/chat/completions",
                                       "content-encoding": "gzip"}))
        assert await outcome(vg, compat, streamed) == ("Hello" if streamed else "Hello!")
        assert [r.path for r in upstream.requests] == ["/v1/chat/completions",
                                                       "/v1/landing/chat/completions"]

    async def test_an_answer_whose_body_is_not_in_its_coding_fails(self, vg, compat, upstream,
                                                                  streamed):
        body = openai_completion()
        chunks = openai_chunks() if streamed else None
        upstream.script(Reply(body=body, chunks=chunks, headers={"content-encoding": "gzip"}))
        assert await outcome(vg, compat, streamed) == {
            "code": "transport_error", "message": "transport error: error decoding response body",
            "retryable": True, "provider": "acme"}

    async def test_an_unsolicited_switch_of_protocols_is_a_transport_error(self, vg, compat,
                                                                          upstream, streamed):
        upstream.script(Reply(status=101, body=b"\0" * 64,
                              headers={"upgrade": "websocket", "connection": "Upgrade"}))
        assert await outcome(vg, compat, streamed) == {
            "code": "transport_error",
            "message": "transport error: unsolicited protocol switch (101) for url "
                       f"({upstream.url}/chat/completions)",
            "retryable": True, "provider": "acme"}
        assert len(upstream.requests) == 1
