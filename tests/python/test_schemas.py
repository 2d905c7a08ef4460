"""The published JSON Schema documents: valid draft-07, and they accept what the
module writes (and reject what its holders would drop).

The documents are the golden copies under tests/golden/schemas (the C++ suite
checks that they match what the module generates). The writers' outputs come
from the `schema_samples` helper of the C++ build in build/, or in VELMAR_BUILD_DIR
when set; without a build in build/ those tests are skipped, while a
VELMAR_BUILD_DIR without the helper fails them.
"""

import copy
import json
import os
import pathlib
import subprocess

import pytest

jsonschema = pytest.importorskip("jsonschema")

ROOT = pathlib.Path(__file__).resolve().parents[2]
GOLDEN = ROOT / "tests" / "golden" / "schemas"
FILE_NAMES = sorted(p.name for p in GOLDEN.glob("*.schema.json"))
DOCUMENTS = {name: json.loads((GOLDEN / name).read_text(encoding="utf-8")) for name in FILE_NAMES}
DRAFT_07 = "http://json-schema.org/draft-07/schema#"
SUFFIX = ".schema.json"


def _samples_program():
    build = pathlib.Path(os.environ.get("VELMAR_BUILD_DIR", ROOT / "build"))
    if not build.is_absolute():
        build = ROOT / build
    return build / "tests" / "cpp" / "schema_samples"


def _load_samples():
    program = _samples_program()
    if not program.exists():
        return []
    lines = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in lines.splitlines()]


SAMPLES = _load_samples()
needs_samples = pytest.mark.skipif(
    not SAMPLES and "VELMAR_BUILD_DIR" not in os.environ,
    reason=f"{_samples_program()} not built (set VELMAR_BUILD_DIR)",
)


def validator(name, schema=None):
    return jsonschema.Draft7Validator(DOCUMENTS[name] if schema is None else schema)


def subschemas(schema):
    """Every schema object in a document, the root and definitions included."""
    if not isinstance(schema, dict):
        return
    yield schema
    for keyword in ("properties", "patternProperties", "definitions"):
        for sub in schema.get(keyword, {}).values():
            yield from subschemas(sub)
    for keyword in ("allOf", "anyOf", "oneOf"):
        for sub in schema.get(keyword, []):
            yield from subschemas(sub)
    for keyword in ("items", "additionalProperties", "not", "if", "then", "else"):
        if isinstance(schema.get(keyword), dict):
            yield from subschemas(schema[keyword])


def closed(document):
    """The document with unknown members rejected wherever members are listed,
    so that a member the writer emits under a name the schema does not know fails."""
    document = copy.deepcopy(document)
    for schema in subschemas(document):
        if "properties" in schema:
            schema.setdefault("additionalProperties", False)
    return document


class TestDocuments:
    def test_the_eleven_file_names(self):
        assert FILE_NAMES == [
            "chat-request.v1.schema.json",
            "chat-response.v1.schema.json",
            "chat-stream-event.v1.schema.json",
            "policy-decision.v1.schema.json",
            "policy-document.v1.schema.json",
            "provider-descriptor.v1.schema.json",
            "provider-error.v1.schema.json",
            "run-cost-tree.v1.schema.json",
            "usage-aggregate.v1.schema.json",
            "usage-event.v1.schema.json",
            "usage.v2.schema.json",
        ]

    @pytest.mark.parametrize("name", FILE_NAMES)
    def test_passes_the_draft_07_meta_schema(self, name):
        assert DOCUMENTS[name]["$schema"] == DRAFT_07
        jsonschema.Draft7Validator.check_schema(DOCUMENTS[name])

    @pytest.mark.parametrize("name", FILE_NAMES)
    def test_every_reference_resolves(self, name):
        document = DOCUMENTS[name]
        definitions = document.get("definitions", {})
        for schema in subschemas(document):
            if "$ref" in schema:
                assert set(schema) == {"$ref"}, "a reference with siblings is ignored by draft-07"
                prefix, _, target = schema["$ref"].partition("#/definitions/")
                assert prefix == "" and target in definitions, schema["$ref"]

    @pytest.mark.parametrize("name", FILE_NAMES)
    def test_every_default_fits_its_own_schema(self, name):
        document = DOCUMENTS[name]
        for schema in subschemas(document):
            if "default" in schema:
                own = {k: v for k, v in schema.items() if k != "default"}
                own["definitions"] = document.get("definitions", {})
                validator(name, own).validate(schema["default"])


@needs_samples
class TestOwnOutputs:
    @pytest.mark.parametrize(
        "sample", SAMPLES, ids=[f"{s['schema'].removesuffix(SUFFIX)}:{s['name']}" for s in SAMPLES]
    )
    def test_writer_output_validates(self, sample):
        validator(sample["schema"]).validate(sample["instance"])
        validator(sample["schema"], closed(DOCUMENTS[sample["schema"]])).validate(sample["instance"])

    def test_every_written_document_has_samples(self):
        assert SAMPLES, f"{_samples_program()} is missing or printed nothing"
        written = {s["schema"] for s in SAMPLES}
        assert written == set(FILE_NAMES) - {
            # Formats the module publishes but never writes.
            "policy-document.v1.schema.json",
            "policy-decision.v1.schema.json",
            "run-cost-tree.v1.schema.json",
        }

    def test_every_stream_event_variant_has_a_sample(self):
        document = DOCUMENTS["chat-stream-event.v1.schema.json"]
        variants = [branch["properties"]["event"]["enum"][0] for branch in document["oneOf"]]
        written = {
            s["instance"]["event"] for s in SAMPLES if s["schema"] == "chat-stream-event.v1.schema.json"
        }
        assert written == set(variants)


SOURCES = ["origin_usage", "caller_supplied", "explicit_capability"]
STATUSES = ["reported", "absent", "malformed", "unsupported"]
COHERENT = {
    ("origin_usage", "reported"),
    ("origin_usage", "absent"),
    ("origin_usage", "malformed"),
    ("caller_supplied", "reported"),
    ("explicit_capability", "unsupported"),
}
MINIMAL_EVENT = {
    "schema_version": "1",
    "request_id": "req-1",
    "occurred_at": "2025-03-01T12:00:00Z",
    "provider": "openai",
    "model": "gpt-4o",
    "backend": "external",
    "tokens_in": 0,
    "tokens_out": 0,
}
MINIMAL_USAGE = {"tokens_in": 0, "tokens_out": 0, "cache_creation_tokens": 0, "cache_read_tokens": 0}


class TestCacheReadObservation:
    @pytest.mark.parametrize("document", ["usage-event.v1.schema.json", "usage.v2.schema.json"])
    @pytest.mark.parametrize(
        "source,status", [(s, t) for s in SOURCES for t in STATUSES], ids=lambda v: v
    )
    def test_only_coherent_pairs_are_admitted(self, document, source, status):
        base = MINIMAL_EVENT if document.startswith("usage-event") else MINIMAL_USAGE
        instance = dict(base, cache_read_observation={"status": status, "source": source})
        assert validator(document).is_valid(instance) == ((source, status) in COHERENT)

    @pytest.mark.parametrize(
        "observation",
        [{"status": "reported"}, {"source": "origin_usage"}, {"status": "Reported", "source": "origin_usage"}],
        ids=["no source", "no status", "wrong case"],
    )
    def test_incomplete_or_unknown_values_are_rejected(self, observation):
        instance = dict(MINIMAL_USAGE, cache_read_observation=observation)
        assert not validator("usage.v2.schema.json").is_valid(instance)


class TestUsageEventDocument:
    @pytest.mark.parametrize(
        "change",
        [
            {"unknown_member": 1},
            {"request_id": ""},
            {"provider": ""},
            {"model": ""},
            {"schema_version": "2"},
            {"attempts": 0},
            {"gpu_seconds": -0.5},
            {"backend": "cloud"},
            {"tokens_in": -1},
        ],
        ids=lambda change: ",".join(f"{k}={v!r}" for k, v in change.items()),
    )
    def test_rejects(self, change):
        assert not validator("usage-event.v1.schema.json").is_valid(dict(MINIMAL_EVENT, **change))

    @pytest.mark.parametrize(
        "change",
        [{}, {"gpu_seconds": 0.0}, {"gpu_seconds": None}, {"attempts": 1}, {"subject_id": None}],
        ids=["minimal", "zero gpu seconds", "null gpu seconds", "one attempt", "null subject"],
    )
    def test_accepts(self, change):
        validator("usage-event.v1.schema.json").validate(dict(MINIMAL_EVENT, **change))


class TestSchemaOnlyFormats:
    def test_a_policy_document_with_every_evaluator(self):
        policy = {
            "schema_version": "1",
            "revision": 3,
            "deadline_ms": 50,
            "max_body_bytes": 1048576,
            "rules": [
                {"id": "r1", "evaluator": {"kind": "registered", "name": "pii", "configuration": None}, "effect": "audit"},
                {"id": "r2", "when": {"models": ["gpt-4o"]}, "evaluator": {"kind": "regex", "pattern": "x"}, "effect": "block"},
                {"id": "r3", "evaluator": {"kind": "threshold", "metric": "body_bytes", "above": 10}, "effect": "quarantine"},
                {"id": "r4", "evaluator": {"kind": "lexical_similarity", "reference": "a b", "at_least": 0.5}, "effect": "audit"},
            ],
        }
        validator("policy-document.v1.schema.json").validate(policy)

    @pytest.mark.parametrize(
        "rule",
        [
            {"id": "r", "evaluator": {"kind": "regex", "pattern": "x", "flags": "i"}, "effect": "block"},
            {"id": "r", "evaluator": {"kind": "regex"}, "effect": "block"},
            {"id": "r", "evaluator": {"kind": "eval", "code": "x"}, "effect": "block"},
            {"id": "r", "evaluator": {"kind": "regex", "pattern": "x"}, "effect": "allow"},
            {"id": "r", "when": {"tenant": "t"}, "evaluator": {"kind": "regex", "pattern": "x"}, "effect": "block"},
        ],
        ids=["unknown evaluator member", "missing pattern", "unknown kind", "unknown effect", "unknown selector member"],
    )
    def test_policy_documents_reject_what_they_do_not_declare(self, rule):
        policy = {"schema_version": "1", "revision": 1, "deadline_ms": 1, "max_body_bytes": 1, "rules": [rule]}
        assert not validator("policy-document.v1.schema.json").is_valid(policy)

    def test_a_run_cost_tree_nests_nodes(self):
        row = {
            "key": "plan",
            "calls": 1,
            "tokens_in": 1,
            "tokens_out": 1,
            "cache_creation_tokens": 0,
            "cache_read_tokens": 0,
            "reasoning_tokens": 0,
            "billable_tokens": 2,
        }
        leaf = {"step_id": "act", "parent_id": "plan", "own": row, "rollup": row}
        tree = {
            "run_id": "run-1",
            "total": row,
            "roots": [{"step_id": "plan", "parent_id": None, "own": row, "rollup": row, "children": [leaf]}],
        }
        document = validator("run-cost-tree.v1.schema.json")
        document.validate(tree)
        broken = copy.deepcopy(tree)
        del broken["roots"][0]["children"][0]["rollup"]
        assert not document.is_valid(broken)

    def test_a_decision(self):
        decision = {"revision": 1, "disposition": "quarantine", "matched_rules": ["r1"], "reason": "pii", "elapsed_us": 12}
        validator("policy-decision.v1.schema.json").validate(decision)
        assert not validator("policy-decision.v1.schema.json").is_valid(dict(decision, disposition="allow"))


class TestModuleFunction:
    """The binding hands out exactly these documents, by file name with or without its ending."""

    @pytest.fixture(scope="class")
    def schema_json(self):
        module = pytest.importorskip("velmar_gateway")
        if not hasattr(module, "chat_contract_schema_json"):
            pytest.skip("the module does not expose chat_contract_schema_json")
        return module.chat_contract_schema_json

    @pytest.mark.parametrize("name", FILE_NAMES)
    def test_returns_the_published_text(self, schema_json, name):
        text = (GOLDEN / name).read_text(encoding="utf-8")
        assert schema_json(name) == text
        assert schema_json(name.removesuffix(SUFFIX)) == text

    @pytest.mark.parametrize("name", ["Usage.v2", "usage.v2.json", "", " usage.v2"])
    def test_unknown_name_raises_key_error(self, schema_json, name):
        with pytest.raises(KeyError, match="unknown chat contract schema"):
            schema_json(name)
