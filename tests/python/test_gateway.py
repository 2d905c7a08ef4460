import gc
import json
import os
import pathlib
import threading
import traceback
import warnings
import weakref

import pytest

from conftest import run_child

EVENT_KEYS = [
    "schema_version", "request_id", "occurred_at", "provider", "model", "backend",
    "virtual_key_id", "subject_id", "group_id", "route", "session_id", "tokens_in",
    "tokens_out", "reasoning_tokens", "reasoning_included", "cache_creation_tokens",
    "cache_read_tokens", "cache_read_observation", "usage_completeness", "attempts", "outcome",
    "upstream_request_id", "gpu_seconds", "duration_ms", "duration_source",
    "time_to_first_token_ms", "time_to_first_token_source",
]

OPENAI_BODY = json.dumps({
    "id": "chatcmpl-1",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}}],
    "usage": {
        "prompt_tokens": 100,
        "completion_tokens": 20,
        "prompt_tokens_details": {"cached_tokens": 40},
    },
})


@pytest.fixture
def gw(vg):
    g = vg.Gateway()
    g.add_virtual_key("k1")
    g.add_virtual_key("k2", subject="alice", group="team")
    return g


class TestFreshGateway:
    def test_empty_state(self, vg):
        g = vg.Gateway()
        assert g.events() == []
        assert g.usage_snapshot_json("total") == "[]"
        assert g.spent("vk:anything") == 0
        assert g.check_budget("vk:anything", 2**64 - 1) is True

    def test_construction_takes_a_str_path_only(self, vg, tmp_path):
        with pytest.raises(TypeError) as info:
            vg.Gateway(tmp_path / "sink.jsonl")
        assert info.value.__notes__ == ["while processing 'sink_path'"]
        vg.Gateway(sink_path=None)
        vg.Gateway(str(tmp_path / "sink.jsonl"))


class TestMeterTokens:
    def test_events_carry_sequence_numbers_and_attribution(self, gw):
        first = gw.meter_tokens("k1", "openai", "gpt", 10, 5)
        second = gw.meter_tokens("k1", "openai", "gpt", 1, 2, 3, 4)
        assert first["request_id"].endswith("_0") and second["request_id"].endswith("_1")
        assert first["request_id"].startswith("req_")
        assert first["virtual_key_id"] == "k1"
        assert first["subject_id"] is None and first["group_id"] is None
        assert gw.spent("vk:k1") == 15 + 10
        assert list(first) == [k for k in EVENT_KEYS if k != "cache_read_observation"]
        assert (first["usage_completeness"], first["attempts"], first["outcome"]) == (
            "final", 1, "success")
        assert first["reasoning_tokens"] is None and first["reasoning_included"] is None

    def test_group_scope_wins_over_the_key_scope(self, gw):
        gw.meter_tokens("k2", "openai", "gpt", 10, 5)
        assert gw.spent("group:team") == 15
        assert gw.spent("vk:k2") == 0

    def test_timestamp_is_rfc3339_utc(self, gw):
        event = gw.meter_tokens("k1", "openai", "gpt", 1, 1)
        stamp = event["occurred_at"]
        assert stamp.endswith("Z") and stamp[4] == "-" and stamp[10] == "T"
        if "." in stamp:
            assert not stamp[:-1].endswith("0")

    @pytest.mark.parametrize(
        "observation, expected",
        [
            ({"status": "reported", "source": "caller_supplied"},
             {"status": "reported", "source": "caller_supplied"}),
            ({"status": "unsupported", "source": "origin_usage"}, None),
            ({"status": "Reported", "source": "caller_supplied"}, None),
            ({"status": "reported"}, None),
            (42, None),
            (None, None),
        ],
        ids=["coherent", "incoherent", "wrong_case", "missing_source", "not_a_mapping", "none"],
    )
    def test_observation_only_when_coherent(self, gw, observation, expected):
        event = gw.meter_tokens("k1", "openai", "gpt", 1, 1, cache_read_observation=observation)
        if expected is None:
            assert "cache_read_observation" not in event
        else:
            assert event["cache_read_observation"] == expected
            assert list(event) == EVENT_KEYS

    @pytest.mark.parametrize(
        "kwargs, exc, param",
        [
            ({"tokens_in": -1}, OverflowError, "tokens_in"),
            ({"tokens_out": 2**64}, OverflowError, "tokens_out"),
            ({"tokens_in": 1.5}, TypeError, "tokens_in"),
            ({"cache_read_tokens": None}, TypeError, "cache_read_tokens"),
            ({"session_id": 3}, TypeError, "session_id"),
        ],
        ids=["negative", "too_large", "float", "none_for_count", "int_for_str"],
    )
    def test_conversion_errors_name_the_parameter_and_change_nothing(self, gw, kwargs, exc,
                                                                     param):
        call = {"virtual_key": "k1", "provider": "p", "model": "m", "tokens_in": 1,
                "tokens_out": 1}
        call.update(kwargs)
        with pytest.raises(exc) as info:
            gw.meter_tokens(**call)
        assert info.value.__notes__ == [f"while processing '{param}'"]
        assert gw.events() == []

    def test_index_objects_count(self, gw):
        class Count:
            def __index__(self):
                return 7

        assert gw.meter_tokens("k1", "p", "m", Count(), True)["tokens_in"] == 7

    def test_events_come_back_whole_and_in_order(self, gw):
        made = [gw.meter_tokens("k1", "p", f"m{i % 5}", i, 1) for i in range(2500)]
        assert gw.events() == made

    def test_unknown_key_records_nothing(self, gw):
        with pytest.raises(KeyError) as info:
            gw.meter_tokens("nope", "p", "m", 1, 1)
        assert info.value.args == ("unknown virtual key: nope",)
        assert gw.meter_tokens("k1", "p", "m", 1, 1)["request_id"].endswith("_0")


class TestMeter:
    def test_builtin_parser(self, gw):
        event = gw.meter("k1", "openai", "gpt-4o", OPENAI_BODY, session_id="s", route="/chat")
        assert (event["tokens_in"], event["tokens_out"], event["cache_read_tokens"]) == (60, 20, 40)
        assert event["cache_read_observation"] == {"status": "reported", "source": "origin_usage"}
        assert (event["session_id"], event["route"]) == ("s", "/chat")
        assert gw.spent("vk:k1") == 120

    def test_bad_json_is_a_value_error_before_the_key_lookup(self, gw):
        with pytest.raises(ValueError) as info:
            gw.meter("nope", "openai", "m", "{")
        assert str(info.value).startswith("response_json is not valid JSON: ")
        with pytest.raises(KeyError):
            gw.meter("nope", "openai", "m", "{}")
        assert gw.events() == []
        assert gw.meter("k1", "openai", "m", "{}")["request_id"].endswith("_0")

    def test_body_cut_inside_a_surrogate_pair_is_metered(self, gw):
        body = (r'{"choices":[{"message":{"content":"cut \ud83d"}}],'
                r'"usage":{"prompt_tokens":7,"completion_tokens":3}}')
        event = gw.meter("k1", "openai", "m", body)
        assert (event["tokens_in"], event["tokens_out"]) == (7, 3)
        assert gw.spent("vk:k1") == 10

    def test_body_without_usage_meters_zero(self, gw):
        event = gw.meter("k1", "openai", "m", "[]")
        assert event["tokens_in"] == 0 and event["tokens_out"] == 0

    @pytest.mark.parametrize(
        "returned, billable",
        [
            ({"tokens_in": 3, "tokens_out": 4, "reasoning_tokens": 10}, 17),
            ({"tokens_in": 3, "tokens_out": 4, "reasoning_tokens": 10,
              "reasoning_included": True}, 7),
            ({"tokens_in": 3, "tokens_out": 4, "reasoning_tokens": 10,
              "reasoning_included": False}, 17),
            ({"tokens_in": 3, "tokens_out": 12, "reasoning_tokens": 10}, 15),
            ({"tokens_in": -3, "tokens_out": "4", "cache_read_tokens": 2.0}, 0),
            (None, 0),
            ([1, 2], 0),
        ],
        ids=["reasoning_unstated_exceeds_output", "reasoning_included", "reasoning_separate",
             "reasoning_unstated_within_output", "unusable_items_default", "none", "list"],
    )
    def test_host_parser_mapping_and_billable_rule(self, gw, returned, billable):
        gw.register_parser("custom", lambda body: returned)
        gw.meter("k1", "custom", "m", "not json at all")
        assert gw.spent("vk:k1") == billable

    def test_host_parser_gets_the_raw_body(self, gw):
        seen = []
        gw.register_parser("custom", lambda body: seen.append(body) or {"tokens_in": 1})
        gw.meter("k1", "custom", "m", "raw <body>")
        assert seen == ["raw <body>"]

    def test_host_parser_names_match_exactly_and_replace(self, gw):
        gw.register_parser("OpenAI", lambda body: {"tokens_in": 999})
        assert gw.meter("k1", "openai", "m", OPENAI_BODY)["tokens_in"] == 60
        gw.register_parser("OpenAI", lambda body: {"tokens_in": 1})
        assert gw.meter("k1", "OpenAI", "m", "x")["tokens_in"] == 1

    def test_failing_host_parser(self, gw):
        def parser(body):
            raise KeyError("usage")

        gw.register_parser("custom", parser)
        with pytest.raises(ValueError) as info:
            gw.meter("k1", "custom", "m", "{}")
        assert str(info.value) == "custom parser for 'custom' failed: KeyError: 'usage'"
        assert gw.events() == []
        cause = info.value.__cause__
        assert isinstance(cause, KeyError) and cause.args == ("usage",)
        assert traceback.extract_tb(cause.__traceback__)[-1].name == "parser"

    class Stop(BaseException):
        pass

    @pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, Stop],
                             ids=["keyboard_interrupt", "system_exit", "own_base_exception"])
    def test_what_is_not_an_exception_reaches_the_host_unchanged(self, gw, exc):
        raised = exc("stop")

        def parser(body):
            raise raised

        gw.register_parser("custom", parser)
        with pytest.raises(exc) as info:
            gw.meter("k1", "custom", "m", "{}")
        assert info.value is raised
        assert gw.events() == []

    def test_failing_str_of_the_parser_error(self, gw):
        class Odd(Exception):
            def __str__(self):
                raise RuntimeError("no")

        def parser(body):
            raise Odd()

        gw.register_parser("custom", parser)
        with pytest.raises(ValueError) as info:
            gw.meter("k1", "custom", "m", "{}")
        assert str(info.value).endswith(
            "Odd: <exception str() failed>")

    def test_parser_holding_its_gateway_is_collected(self, vg):
        g = vg.Gateway()

        def parser(body, g=g):
            return {}

        g.register_parser("p", parser)
        ref = weakref.ref(parser)  # the pair lives or dies together
        del g, parser
        gc.collect()
        assert ref() is None


class TestBudgets:
    def test_limit_boundary_and_spending_kept(self, gw):
        gw.meter_tokens("k1", "p", "m", 80, 0)
        gw.set_budget("vk:k1", 100)
        assert gw.check_budget("vk:k1", 20) is True
        assert gw.check_budget("vk:k1", 21) is False
        assert gw.spent("vk:k1") == 80

    def test_counts_saturate_instead_of_wrapping(self, gw):
        gw.meter_tokens("k1", "p", "m", 2**64 - 1, 5)
        gw.meter_tokens("k1", "p", "m", 10, 0)
        assert gw.spent("vk:k1") == 2**64 - 1
        gw.set_budget("vk:k1", 1000)
        assert gw.check_budget("vk:k1", 0) is False


class TestSink:
    def test_lines_equal_the_events_in_order(self, vg, tmp_path):
        path = tmp_path / "usage.jsonl"
        g = vg.Gateway(str(path))
        g.add_virtual_key("k")
        first = g.meter_tokens("k", "p", "m", 1, 2)
        second = g.meter("k", "openai", "m", OPENAI_BODY)
        lines = path.read_text().splitlines()
        assert len(lines) == 2 and path.read_text().endswith("\n")
        written = [json.loads(line) for line in lines]
        for line, event in zip(written, (first, second)):
            assert line["request_id"] == event["request_id"]
            assert line["tokens_in"] == event["tokens_in"]
            assert line["usage_basis"] == "provider_reported"
            assert all(v is not None for v in line.values())

    @pytest.mark.parametrize(
        "path, reason",
        [("/nonexistent-dir/x/usage.jsonl", "No such file or directory"),
         ("", "No such file or directory"),
         ("has\0nul.jsonl", "Invalid argument"),
         (".", "Is a directory"),
         ("/dev/full", "No space left on device")],
        ids=["missing_directory", "empty", "nul_character", "directory", "full_disk"])
    def test_unusable_sink_warns_and_metering_goes_on(self, vg, tmp_path, monkeypatch, path,
                                                      reason):
        monkeypatch.chdir(tmp_path)
        before = sorted(tmp_path.iterdir())
        g = vg.Gateway(path)
        g.add_virtual_key("k")
        shown = path.replace("\0", "\\0")
        message = f'cannot write the usage event to the sink "{shown}": {reason}'
        with pytest.warns(RuntimeWarning) as caught:
            event = g.meter_tokens("k", "p", "m", 1, 2)
        assert [str(w.message) for w in caught] == [message]
        assert caught[0].filename == __file__
        assert g.events() == [event] and g.spent("vk:k") == 3
        assert sorted(tmp_path.iterdir()) == before

    def test_fifo_without_reader_fails_instead_of_waiting(self, tmp_path):
        path = tmp_path / "fifo"
        os.mkfifo(path)
        child = run_child(
            "import warnings, velmar_gateway as vg\n"
            f"g = vg.Gateway({str(path)!r})\n"
            "g.add_virtual_key('k')\n"
            "with warnings.catch_warnings(record=True) as caught:\n"
            "    warnings.simplefilter('always')\n"
            "    g.meter_tokens('k', 'p', 'm', 1, 2)\n"
            "print(len(g.events()), *[w.message for w in caught])\n",
            timeout=30)
        assert child.stdout == (
            f'1 cannot write the usage event to the sink "{path}": No such device or address\n')

    def test_warning_made_an_error_is_raised_after_recording(self, vg, tmp_path):
        g = vg.Gateway(str(tmp_path / "missing" / "usage.jsonl"))
        g.add_virtual_key("k")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning):
                g.meter_tokens("k", "p", "m", 1, 2)
        assert len(g.events()) == 1 and g.spent("vk:k") == 3

    def test_blocked_sink_stalls_only_the_writing_threads(self, tmp_path):
        # A FIFO whose reader reads nothing until the end: the pipe is filled
        # first, so each line's write blocks.
        child = run_child(
            "import os, threading, time, velmar_gateway as vg\n"
            f"path = {str(tmp_path / 'fifo')!r}\n"
            "os.mkfifo(path)\n"
            "reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)\n"
            "filler = os.open(path, os.O_WRONLY | os.O_NONBLOCK)\n"
            "try:\n"
            "    while True:\n"
            "        os.write(filler, b'.' * 4096)\n"
            "except BlockingIOError:\n"
            "    pass\n"
            "g = vg.Gateway(path)\n"
            "g.add_virtual_key('k')\n"
            "threads = []\n"
            "for n in range(2):\n"
            "    threads.append(threading.Thread(target=g.meter_tokens, args=('k', 'p', 'm', n, 0)))\n"
            "    threads[-1].start()\n"
            "    deadline = time.monotonic() + 10\n"
            "    while len(g.events()) <= n and time.monotonic() < deadline:\n"
            "        time.sleep(0.01)\n"
            "print(len(g.events()), g.spent('vk:k'), threads[0].is_alive(), flush=True)\n"
            "data = b''\n"
            "while True:\n"
            "    writing = any(t.is_alive() for t in threads)\n"
            "    try:\n"
            "        data += os.read(reader, 65536)\n"
            "    except BlockingIOError:\n"
            "        if not writing:\n"
            "            break\n"
            "        time.sleep(0.01)\n"
            "lines = data.lstrip(b'.').splitlines()\n"
            "print([l.split(b'\"request_id\":\"')[1].split(b'\"')[0].decode().rsplit('_')[-1] for l in lines])\n",
            timeout=30)
        assert child.stdout.splitlines() == ["2 1 True", "['0', '1']"], child.stderr

    def test_threads_write_only_whole_lines(self, vg, tmp_path):
        path = tmp_path / "usage.jsonl"
        g = vg.Gateway(str(path))
        g.add_virtual_key("k")

        def work():
            for _ in range(200):
                g.meter("k", "openai", "m", OPENAI_BODY, session_id="s" * 300)

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lines = path.read_text().splitlines()
        assert len(lines) == 1600
        ids = [json.loads(line)["request_id"] for line in lines]
        assert [int(i.rsplit("_", 1)[1]) for i in ids] == list(range(1600))


class TestSnapshot:
    @pytest.mark.parametrize(
        "name, key",
        [("model", "gpt"), (" TOTAL ", "total"), ("user", "alice"), ("subject", "alice"),
         ("virtual_key", "k2"), ("key", "k2"), ("group", "team"), ("provider", "openai"),
         ("session", "(none)"), ("run", "(none)")],
        ids=lambda v: v if isinstance(v, str) else None,
    )
    def test_dimensions_and_aliases(self, gw, name, key):
        gw.meter_tokens("k2", "openai", "gpt", 1, 2)
        rows = json.loads(gw.usage_snapshot_json(name))
        assert [row["key"] for row in rows] == [key]
        assert rows[0]["calls"] == 1 and rows[0]["billable_tokens"] == 3

    def test_unknown_dimension(self, gw):
        with pytest.raises(ValueError) as info:
            gw.usage_snapshot_json('re"gion')
        assert str(info.value) == (
            'unknown usage dimension "re\\"gion"; expected one of subject, group, provider, '
            "model, key, session, total")

    def test_cap_folds_the_rest_into_overflow(self, gw):
        for model in ("a", "b", "c"):
            gw.meter_tokens("k1", "p", model, 1, 1)
        assert [r["key"] for r in json.loads(gw.usage_snapshot_json("model", cap=0))] == [
            "(overflow)"]
        keys = [r["key"] for r in json.loads(gw.usage_snapshot_json("model", 2))]
        assert sorted(keys) == ["(overflow)", "a", "b"]
        with pytest.raises(OverflowError):
            gw.usage_snapshot_json("model", -1)


class TestArguments:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda g: g.spent(),
             "Gateway.spent() missing 1 required positional argument: 'scope'"),
            (lambda g: g.set_budget("s", 1, 2),
             "Gateway.set_budget() takes 3 positional arguments but 4 were given"),
            (lambda g: g.meter("k"),
             "Gateway.meter() missing 3 required positional arguments: 'provider', 'model', "
             "and 'response_json'"),
            (lambda g: g.events(1), "Gateway.events() takes 1 positional argument but 2 were given"),
            (lambda g: g.add_virtual_key("k", sub="x"),
             "Gateway.add_virtual_key() got an unexpected keyword argument 'sub'"),
            (lambda g: g.check_budget("s", scope="t"),
             "Gateway.check_budget() got multiple values for argument 'scope'"),
        ],
        ids=["missing", "too_many", "missing_three", "no_params", "unknown_keyword", "duplicate"],
    )
    def test_cpython_wording(self, gw, call, message):
        with pytest.raises(TypeError) as info:
            call(gw)
        assert str(info.value) == message

    def test_upstream_refuses_none(self, gw):
        with pytest.raises(TypeError) as info:
            gw.add_virtual_key("k", upstream=None)
        assert info.value.__notes__ == ["while processing 'upstream'"]
