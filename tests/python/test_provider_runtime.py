import inspect

import pytest

PRE_CHECK = (" is only valid for the Anthropic or Gemini protocol; other families always "
             "authenticate with 'Authorization: Bearer' (auth_scheme=\"bearer\" is accepted "
             "there as a no-op)")
PROTOCOLS = "; expected 'chat_completions', 'responses', or 'chatgpt_responses'"


@pytest.fixture
def rt(vg):
    return vg.ProviderRuntime()


class TestConstruction:
    @pytest.mark.parametrize(
        "kwargs, reported",
        [
            (dict(provider=" Anthropic ", model="m", api_key="k"), "anthropic"),
            (dict(provider="claude", model="m", api_key="k", auth_scheme="Bearer"), "anthropic"),
            (dict(provider="google", model="m", api_key="k"), "gemini"),
            (dict(provider="gemini", model="m", api_key="k", auth_scheme=""), "gemini"),
            (dict(provider="COHERE", model="m", api_key="k"), "cohere"),
            (dict(provider="ollama", model="m", api_key=""), "ollama"),
            (dict(provider="My Proxy", model="m", api_key="k", base_url=""), "My Proxy"),
            (dict(provider=" KIMI ", model="m", api_key="k"), "moonshot"),
            (dict(provider="openai", model="m", api_key="k", auth_scheme=" bearer "), "openai"),
            (dict(provider="claude", model="m", api_key="k", base_url="http://x",
                  protocol=" Responses "), "claude"),
            (dict(provider="openai", model="m", api_key="k", protocol="codex_responses"),
             "openai"),
            (dict(provider="ollama", model="m", api_key="k", protocol="  "), "ollama"),
        ],
        ids=["anthropic_trimmed", "claude_bearer", "google_is_gemini", "gemini_blank_scheme",
             "cohere", "ollama", "compat_kept_as_written", "catalog_alias", "bearer_no_op",
             "responses_named_as_passed", "codex", "blank_protocol"],
    )
    def test_reported_names(self, rt, kwargs, reported):
        assert rt.provider(**kwargs).provider == reported

    def test_explicit_endpoints_keep_the_name_as_written(self, rt):
        assert rt.openai_compat(" Moonshot ", "", "k").provider == " Moonshot "
        assert rt.openai_responses("Acme", "http://x", "t").provider == "Acme"

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (dict(provider="openai", auth_scheme="api_key"), 'auth_scheme "api_key"' + PRE_CHECK),
            (dict(provider="openai", auth_scheme="Bearer"), 'auth_scheme "Bearer"' + PRE_CHECK),
            (dict(provider="gemini", auth_scheme="token"),
             "unsupported Gemini auth_scheme \"token\"; expected 'api_key' or 'bearer'"),
            (dict(provider="claude", auth_scheme="x"),
             "unsupported Anthropic auth_scheme \"x\"; expected 'api_key' or 'bearer'"),
            (dict(provider="openai", protocol="chat"), 'unsupported protocol "chat"' + PROTOCOLS),
            (dict(provider="claude", protocol="responses"),
             "Responses protocol requires base_url for an unknown provider"),
            (dict(provider=" Nope "), "invalid request: unknown catalog provider:  Nope "),
            (dict(provider="x", base_url="u", headers_json="[]"),
             "headers_json must be a string map: invalid type: sequence, expected a map at line "
             "1 column 2"),
            (dict(provider="x", base_url="u", headers_json='{"a":5}'),
             "headers_json must be a string map: invalid type: integer `5`, expected a string "
             "at line 1 column 6"),
            (dict(provider="x", base_url="u", headers_json="null"),
             "headers_json must be a string map: invalid type: null, expected a map at line 1 "
             "column 4"),
            (dict(provider="x", base_url="u", headers_json='{"a b":"1"}'),
             "invalid header name: invalid HTTP header name"),
            (dict(provider="x", base_url="u", headers_json='{"":"1"}'),
             "invalid header name: invalid HTTP header name"),
            (dict(provider="x", base_url="u", headers_json='{"a":"x\\ny"}'),
             "invalid header value: failed to parse header value"),
            # When several checks fail, the first in the factory's order wins.
            (dict(provider="openai", auth_scheme="api_key", protocol="chat"),
             'unsupported protocol "chat"' + PROTOCOLS),
            (dict(provider="openai", auth_scheme="api_key", headers_json="[]"),
             'auth_scheme "api_key"' + PRE_CHECK),
            (dict(provider="nope", protocol="responses", headers_json="[]"),
             "Responses protocol requires base_url for an unknown provider"),
            (dict(provider="nope", headers_json='{"a b":"1"}'),
             "invalid header name: invalid HTTP header name"),
        ],
        ids=["pre_check", "pre_check_capital", "gemini_scheme", "anthropic_scheme", "protocol",
             "responses_unknown", "unknown_catalog", "headers_array", "headers_number",
             "headers_null", "header_blank_name", "header_empty_name", "header_line_feed",
             "protocol_then_auth", "auth_then_headers", "responses_then_headers",
             "headers_then_catalog"],
    )
    def test_refusals(self, rt, kwargs, message):
        kwargs = {"model": "m", "api_key": "k", **kwargs}
        with pytest.raises(ValueError) as info:
            rt.provider(**kwargs)
        assert str(info.value) == message

    def test_header_maps_accept_tabs_and_fold_names(self, rt):
        rt.openai_compat("x", "u", "k", headers_json='{"X-A":"a\\tb","x-a":"c"}')
        rt.openai_compat("x", "u", "k", headers_json="{}")

    def test_classes_cannot_be_made_directly(self, vg):
        for cls in (vg.TypedProvider, vg.TypedEventStreamIter):
            with pytest.raises(TypeError):
                cls()


class TestArgumentConventions:
    def test_signatures(self, vg):
        rt = vg.ProviderRuntime
        assert str(inspect.signature(rt.openai_compat)) == (
            "(self, /, provider, base_url, api_key, timeout_secs=None, "
            "stream_idle_timeout_secs=None, max_retries=None, headers_json=None)")
        assert str(inspect.signature(rt.provider)) == (
            "(self, /, provider, model, api_key, base_url=None, timeout_secs=None, "
            "stream_idle_timeout_secs=None, max_retries=None, headers_json=None, "
            "auth_scheme=None, protocol=None)")
        assert str(inspect.signature(vg.TypedProvider.complete_json)) == (
            "(self, /, request_json, wire_headers_json=None)")

    @pytest.mark.parametrize(
        "call",
        [
            lambda rt: rt.openai_compat("p", "u"),
            lambda rt: rt.openai_compat("p", "u", "k", 1, 2, 3, None, 5),
            lambda rt: rt.openai_compat("p", "u", "k", nope=1),
            lambda rt: rt.openai_compat("p", "u", "k", provider="q"),
            lambda rt: rt.provider(),
        ],
        ids=["missing", "too_many", "unexpected_keyword", "twice", "none_given"],
    )
    def test_type_errors_read_as_a_python_method(self, rt, call):
        class ProviderRuntime:
            def openai_compat(self, provider, base_url, api_key, timeout_secs=None,
                              stream_idle_timeout_secs=None, max_retries=None,
                              headers_json=None):
                pass

            def provider(self, provider, model, api_key, base_url=None, timeout_secs=None,
                         stream_idle_timeout_secs=None, max_retries=None, headers_json=None,
                         auth_scheme=None, protocol=None):
                pass

        with pytest.raises(TypeError) as ours:
            call(rt)
        with pytest.raises(TypeError) as python:
            call(ProviderRuntime())
        # Python prefixes the local class's qualified name; the rest must match.
        assert str(ours.value).startswith("ProviderRuntime.")
        assert str(python.value).endswith("." + str(ours.value))

    def test_constructor_takes_no_arguments(self, vg):
        with pytest.raises(TypeError) as info:
            vg.ProviderRuntime(1)
        assert str(info.value) == "ProviderRuntime() takes 0 positional arguments but 1 was given"

    @pytest.mark.parametrize(
        "kwargs, error, param",
        [
            (dict(max_retries=-1), OverflowError, "max_retries"),
            (dict(max_retries=2**32), OverflowError, "max_retries"),
            (dict(max_retries="3"), TypeError, "max_retries"),
            (dict(timeout_secs="5"), TypeError, "timeout_secs"),
            (dict(timeout_secs=10**400), OverflowError, "timeout_secs"),
            (dict(stream_idle_timeout_secs=[]), TypeError, "stream_idle_timeout_secs"),
            (dict(headers_json=b"{}"), TypeError, "headers_json"),
            (dict(api_key="\udc80"), UnicodeEncodeError, "api_key"),
        ],
        ids=["retries_negative", "retries_2_32", "retries_str", "timeout_str",
             "timeout_huge_int", "idle_list", "headers_bytes", "key_lone_surrogate"],
    )
    def test_conversion_failures_name_the_parameter(self, rt, kwargs, error, param):
        with pytest.raises(error) as info:
            rt.openai_compat(**{"provider": "p", "base_url": "u", "api_key": "k", **kwargs})
        assert info.value.__notes__ == [f"while processing '{param}'"]

    @pytest.mark.parametrize("value", [5, 5.0, 2**32 - 1, float("nan"), -5, 0, float("inf")],
                             ids=["int", "float", "max_u32_as_float", "nan", "negative", "zero",
                                  "inf"])
    def test_timeouts_accept_any_number(self, rt, value):
        rt.openai_compat("p", "u", "k", timeout_secs=value, stream_idle_timeout_secs=value,
                         max_retries=0)
