import json

import pytest

from conftest import run_child, under_sanitizer

OPENAI = {
    "usage": {
        "prompt_tokens": 100,
        "completion_tokens": 20,
        "prompt_tokens_details": {"cached_tokens": 40},
    }
}
RESPONSES = {
    "usage": {
        "input_tokens": 100,
        "output_tokens": 30,
        "input_tokens_details": {"cached_tokens": 25},
        "output_tokens_details": {"reasoning_tokens": 12},
    }
}
ANTHROPIC = {
    "usage": {
        "input_tokens": 10,
        "output_tokens": 5,
        "cache_creation_input_tokens": 3,
        "cache_read_input_tokens": 7,
    }
}
GEMINI = {
    "usageMetadata": {
        "promptTokenCount": 1532,
        "candidatesTokenCount": 88,
        "cachedContentTokenCount": 1024,
        "thoughtsTokenCount": 500,
    }
}


class TestParseUsage:
    def test_empty_body_has_zero_counts_and_an_absent_observation(self, vg):
        result = vg.parse_usage("openai", "{}")
        assert list(result) == [
            "tokens_in",
            "tokens_out",
            "cache_creation_tokens",
            "cache_read_tokens",
            "cache_read_observation",
            "reasoning_tokens",
            "reasoning_included",
            "duration_ms",
            "time_to_first_token_ms",
        ]
        assert result["cache_read_observation"] == {"status": "absent", "source": "origin_usage"}
        assert list(result["cache_read_observation"]) == ["status", "source"]
        assert [result[k] for k in ("tokens_in", "tokens_out", "reasoning_tokens")] == [0, 0, 0]
        assert result["reasoning_included"] is None
        assert result["duration_ms"] is None and result["time_to_first_token_ms"] is None

    @pytest.mark.parametrize(
        "provider, body, counts",
        [
            ("openai", OPENAI, (60, 20, 0, 40)),
            ("", OPENAI, (60, 20, 0, 40)),
            ("Anthropic", ANTHROPIC, (0, 0, 0, 0)),  # names match with case: OpenAI rules
            ("anthropic", ANTHROPIC, (10, 5, 3, 7)),
            ("gemini", GEMINI, (508, 88, 0, 1024)),
            ("responses", RESPONSES, (75, 30, 0, 25)),
            ("openai_responses", RESPONSES, (75, 30, 0, 25)),
            ("cohere", {"usage": {"billed_units": {"input_tokens": 12, "output_tokens": 34},
                                  "tokens": {"input_tokens": 70, "output_tokens": 34}}},
             (12, 34, 0, 0)),
            ("ollama", {"model": "llama3", "done": True, "prompt_eval_count": 26,
                        "eval_count": 290, "total_duration": 4883583458}, (26, 290, 0, 0)),
            ("bedrock", {"usage": {"input_tokens": 9, "output_tokens": 4,
                                   "cache_read_input_tokens": 2}}, (9, 4, 0, 2)),
        ],
        ids=["openai", "empty_name", "case_sensitive", "anthropic", "gemini", "responses",
             "openai_responses", "cohere_billed_units", "ollama", "bedrock"],
    )
    def test_provider_selects_the_family(self, vg, provider, body, counts):
        result = vg.parse_usage(provider, json.dumps(body))
        got = (result["tokens_in"], result["tokens_out"], result["cache_creation_tokens"],
               result["cache_read_tokens"])
        assert got == counts

    def test_any_json_value_is_accepted(self, vg):
        assert vg.parse_usage("openai", "[1, 2]")["tokens_in"] == 0

    # A provider's text escapes that are no Unicode (a JavaScript server cut a
    # pair at max_tokens) read as U+FFFD; the usage beside them still counts.
    @pytest.mark.parametrize(
        "provider, body, counts",
        [
            ("openai", r'{"choices":[{"message":{"content":"cut \ud83d"}}],'
                       r'"usage":{"prompt_tokens":7,"completion_tokens":3}}', (7, 3)),
            ("openai", r'{"usage":{"prompt_tokens":7,"completion_tokens":3,"note":"\udc4b"}}',
             (7, 3)),
            ("anthropic", r'{"content":[{"text":"\ud83d\u0041"}],'
                          r'"usage":{"input_tokens":4,"output_tokens":2}}', (4, 2)),
            ("ollama", r'{"message":{"content":"\udc4b"},"prompt_eval_count":5,"eval_count":6}',
             (5, 6)),
        ],
        ids=["high_at_the_cut", "low_inside_usage", "high_before_other_escape", "ollama_root"],
    )
    def test_lone_surrogate_escapes_keep_the_usage(self, vg, provider, body, counts):
        result = vg.parse_usage(provider, body)
        assert (result["tokens_in"], result["tokens_out"]) == counts

    def test_a_lone_surrogate_character_still_fails_its_conversion(self, vg):
        with pytest.raises(UnicodeEncodeError) as info:
            vg.parse_usage("openai", '{"usage":{},"x":"\ud83d"}')
        assert info.value.__notes__ == ["while processing 'response_json'"]

    def test_not_json_is_a_value_error(self, vg):
        with pytest.raises(ValueError) as info:
            vg.parse_usage("openai", "{")
        assert str(info.value).startswith("response_json is not valid JSON: ")
        assert str(info.value).endswith(" at line 1 column 1")

    @pytest.mark.skipif(under_sanitizer, reason="needs an address-space limit")
    def test_running_out_of_memory_is_a_memory_error(self):
        # The body itself fits; the values read from it don't.
        child = run_child(
            "import resource, velmar_gateway as vg\n"
            "body = '{\"usage\": [' + '0,' * 20_000_000 + '0]}'\n"
            "pages = int(open('/proc/self/statm').read().split()[0])\n"
            "limit = pages * resource.getpagesize() + (256 << 20)\n"
            "resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
            "try:\n"
            "    vg.parse_usage('openai', body)\n"
            "except MemoryError:\n"
            "    print('MemoryError')\n"
        )
        assert (child.returncode, child.stdout) == (0, "MemoryError\n"), child.stderr


class TestArgumentConventions:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda vg: vg.parse_usage("x"),
             "parse_usage() missing 1 required positional argument: 'response_json'"),
            (lambda vg: vg.parse_usage(),
             "parse_usage() missing 2 required positional arguments: 'provider' and "
             "'response_json'"),
            (lambda vg: vg.parse_usage("a", "{}", "c"),
             "parse_usage() takes 2 positional arguments but 3 were given"),
            (lambda vg: vg.parse_usage("a", "{}", body="c"),
             "parse_usage() got an unexpected keyword argument 'body'"),
            (lambda vg: vg.parse_usage("a", "{}", provider="c"),
             "parse_usage() got multiple values for argument 'provider'"),
        ],
        ids=["missing_one", "missing_two", "too_many", "unknown_keyword", "duplicate"],
    )
    def test_arity_errors_in_cpythons_words(self, vg, call, message):
        with pytest.raises(TypeError) as info:
            call(vg)
        assert str(info.value) == message

    def test_keywords_in_any_order(self, vg):
        assert vg.parse_usage(response_json="{}", provider="openai")["tokens_in"] == 0

    @pytest.mark.parametrize(
        "kwargs, exc, param",
        [
            ({"provider": 1, "response_json": "{}"}, TypeError, "provider"),
            ({"provider": "x", "response_json": b"{}"}, TypeError, "response_json"),
            ({"provider": "\udc80", "response_json": "{}"}, UnicodeEncodeError, "provider"),
        ],
        ids=["int_for_str", "bytes_for_str", "lone_surrogate"],
    )
    def test_conversion_failure_names_the_parameter(self, vg, kwargs, exc, param):
        with pytest.raises(exc) as info:
            vg.parse_usage(**kwargs)
        assert info.value.__notes__ == [f"while processing '{param}'"]

    def test_str_subclass_is_a_str(self, vg):
        class Name(str):
            pass

        assert vg.parse_usage(Name("anthropic"), json.dumps(ANTHROPIC))["tokens_in"] == 10


class TestCatalogFunctions:
    @pytest.mark.parametrize("name", [" OpenAI ", "openai", "OPENAI\t"], ids=["spaces", "plain",
                                                                            "tab"])
    def test_provider_spec_trims_and_folds_case(self, vg, name):
        spec = vg.provider_spec(name)
        assert list(spec) == ["slug", "aliases", "base_url"]
        assert spec["slug"] == "openai"
        assert spec["base_url"].startswith("https://")

    def test_aliases_resolve_and_are_listed(self, vg):
        for row_name in ("groq", "together", "deepseek", "mistral", "openrouter"):
            try:
                spec = vg.provider_spec(row_name)
            except KeyError:
                continue
            for alias in spec["aliases"]:
                assert vg.provider_spec(alias)["slug"] == spec["slug"]

    def test_model_selects_the_base_url(self, vg):
        spec = vg.provider_spec("openai", model="gpt-4o")
        assert spec["base_url"] == vg.provider_spec("openai")["base_url"]

    @pytest.mark.parametrize(
        "fn", ["provider_spec", "provider_descriptor_json", "provider_models_json"])
    def test_unknown_provider(self, vg, fn):
        with pytest.raises(KeyError) as info:
            getattr(vg, fn)("No Such Provider")
        assert info.value.args == ("unknown provider: No Such Provider",)

    @pytest.mark.parametrize("name", ["anthropic", "gemini", "openai", "ollama", "cohere"])
    def test_descriptor_and_models_agree(self, vg, name):
        descriptor = json.loads(vg.provider_descriptor_json(name))
        models = json.loads(vg.provider_models_json(name))
        assert descriptor["slug"]
        assert descriptor.get("models", []) == models
        assert isinstance(models, list)
        for model in models:
            assert model["id"] and "capabilities" in model
