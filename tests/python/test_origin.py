"""A key, and every header the host configured or passed with a call, reaches
only the origin the host configured: not a host a redirect names, not plain
HTTP after TLS, and not another path by way of a model name."""

import json
import subprocess
from pathlib import Path

import pytest

from upstream import Reply, Upstream

REQUEST = json.dumps({"model": "m-1", "max_output_tokens": 16,
                      "messages": [{"role": "user", "content": "hi"}]})
HEADERS_JSON = json.dumps({"api-key": "secret-configured", "x-configured": "c"})
WIRE_HEADERS = json.dumps({"x-call-key": "secret-call"})
KEY = "secret-key"

# id, provider arguments, the header that carries the family's key
FAMILIES = [
    ("openai_compat", dict(provider="acme"), "authorization"),
    ("responses", dict(provider="acme", protocol="responses"), "authorization"),
    ("anthropic", dict(provider="anthropic"), "x-api-key"),
    ("gemini", dict(provider="gemini"), "x-goog-api-key"),
    ("cohere", dict(provider="cohere"), "authorization"),
    ("ollama", dict(provider="ollama"), "authorization"),
]
FAMILY_IDS = [f[0] for f in FAMILIES]
ORIGIN_BOUND = ("api-key", "x-configured", "x-call-key")
STATUSES = [301, 302, 303, 307, 308]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A throw-away CA and a server certificate for 127.0.0.1, signed by it."""
    d = tmp_path_factory.mktemp("tls")
    script = Path(__file__).resolve().parent.parent / "tls_certs.sh"
    subprocess.run(["bash", str(script), str(d)], check=True, capture_output=True)
    return {"ca": str(d / "ca.pem"), "pair": (str(d / "server.pem"), str(d / "server.key"))}


@pytest.fixture
def secure(certificate, monkeypatch):
    """A TLS upstream whose certificate the providers made from now on trust."""
    monkeypatch.setenv("SSL_CERT_FILE", certificate["ca"])
    with Upstream(tls=certificate["pair"]) as server:
        yield server


@pytest.fixture
def other():
    with Upstream() as server:
        yield server


def make(vg, family_args, base_url):
    return vg.ProviderRuntime().provider(model="m-1", api_key=KEY, base_url=base_url,
                                         headers_json=HEADERS_JSON, **family_args)


def redirect(status, location):
    return Reply(status=status, headers={"location": location})


async def call(vg, provider):
    """Makes one call whose answer is a failure; only what was sent matters."""
    with pytest.raises(vg.VelmarProviderError) as info:
        await provider.complete_json(REQUEST, WIRE_HEADERS)
    return json.loads(str(info.value))


def assert_no_secret(request):
    assert not any("secret" in value for value in request.headers.values()), request.headers
    for name in ORIGIN_BOUND:
        assert name not in request.headers


@pytest.mark.asyncio
@pytest.mark.timeout(60)
class TestRedirects:
    @pytest.mark.parametrize("status", STATUSES)
    @pytest.mark.parametrize("family, args, key_header", FAMILIES, ids=FAMILY_IDS)
    async def test_within_the_origin_everything_follows(self, vg, upstream, family, args,
                                                        key_header, status):
        upstream.script(redirect(status, upstream.root + "/landing"), Reply(status=418, body="no"))
        await call(vg, make(vg, args, upstream.url))
        landed = upstream.requests[1]
        assert landed.path == "/landing"
        assert KEY in landed.headers[key_header]
        assert landed.headers["api-key"] == "secret-configured"
        assert landed.headers["x-configured"] == "c"
        assert landed.headers["x-call-key"] == "secret-call"

    @pytest.mark.parametrize("status", STATUSES)
    @pytest.mark.parametrize("family, args, key_header", FAMILIES, ids=FAMILY_IDS)
    async def test_another_port_gets_nothing_of_the_origin(self, vg, upstream, other, family,
                                                           args, key_header, status):
        upstream.script(redirect(status, other.root + "/landing"))
        other.script(Reply(status=418, body="no"))
        await call(vg, make(vg, args, upstream.url))
        [landed] = other.requests
        assert landed.path == "/landing"
        assert landed.method == ("POST" if status in (307, 308) else "GET")
        assert key_header not in landed.headers
        assert_no_secret(landed)

    @pytest.mark.parametrize("status", STATUSES)
    @pytest.mark.parametrize("family, args, key_header", FAMILIES, ids=FAMILY_IDS)
    async def test_another_host_name_gets_nothing_of_the_origin(self, vg, upstream, family, args,
                                                                key_header, status):
        # The same server under another name is another origin all the same.
        upstream.script(redirect(status, f"http://localhost:{upstream.port}/landing"),
                        Reply(status=418, body="no"))
        await call(vg, make(vg, args, upstream.url))
        landed = upstream.requests[1]
        assert landed.headers["host"] == f"localhost:{upstream.port}"
        assert key_header not in landed.headers
        assert_no_secret(landed)

    @pytest.mark.parametrize("family, args, key_header", FAMILIES, ids=FAMILY_IDS)
    async def test_http_to_https_gets_nothing_of_the_origin(self, vg, upstream, secure, family,
                                                            args, key_header):
        upstream.script(redirect(307, secure.root + "/landing"))
        secure.script(Reply(status=418, body="no"))
        await call(vg, make(vg, args, upstream.url))
        [landed] = secure.requests
        assert key_header not in landed.headers
        assert_no_secret(landed)

    @pytest.mark.parametrize("target", ["other_port", "same_port"])
    @pytest.mark.parametrize("status", STATUSES)
    @pytest.mark.parametrize("family, args, key_header", FAMILIES, ids=FAMILY_IDS)
    async def test_https_to_http_is_refused(self, vg, secure, other, family, args, key_header,
                                            status, target):
        root = other.root if target == "other_port" else f"http://127.0.0.1:{secure.port}"
        secure.script(redirect(status, root + "/landing"))
        provider = make(vg, args, secure.url)
        error = await call(vg, provider)
        [sent] = secure.requests
        assert error["code"] == "transport_error"
        assert error["message"] == (
            f"transport error: error following redirect for url ({secure.root}{sent.path})")
        assert other.requests == []
        assert len(secure.requests) == 1


@pytest.mark.asyncio
@pytest.mark.timeout(60)
class TestGeminiModel:
    @pytest.mark.parametrize(
        "model, path",
        [
            ("gemini-3-pro", "/v1/models/gemini-3-pro:generateContent"),
            ("../../admin?x=1#", "/v1/models/..%2F..%2Fadmin%3Fx%3D1%23:generateContent"),
            ("m/../../../etc/passwd",
             "/v1/models/m%2F..%2F..%2F..%2Fetc%2Fpasswd:generateContent"),
            ("a b%20ü", "/v1/models/a%20b%2520%C3%BC:generateContent"),
        ],
        ids=["plain", "query_and_fragment", "dot_segments", "space_percent_utf8"],
    )
    async def test_the_model_stays_one_segment(self, vg, upstream, model, path):
        provider = vg.ProviderRuntime().provider(provider="gemini", model=model, api_key=KEY,
                                                 base_url=upstream.url)
        upstream.script(Reply(status=418, body="no"))
        with pytest.raises(vg.VelmarProviderError):
            await provider.complete_json(json.dumps(
                {"model": model, "messages": [{"role": "user", "content": "hi"}]}))
        [sent] = upstream.requests
        assert sent.path == path

    @pytest.mark.parametrize("model", [".", ".."], ids=["dot", "dot_dot"])
    @pytest.mark.parametrize("method", ["complete_json", "stream_json"])
    async def test_dot_segments_are_refused(self, vg, upstream, model, method):
        provider = vg.ProviderRuntime().provider(provider="gemini", model=model, api_key=KEY,
                                                 base_url=upstream.url)
        request = json.dumps({"model": model, "messages": [{"role": "user", "content": "hi"}]})
        with pytest.raises(vg.VelmarProviderError) as info:
            if method == "complete_json":
                await provider.complete_json(request)
            else:
                async for _ in provider.stream_json(request):
                    pass
        error = json.loads(str(info.value))
        assert error["code"] == "invalid_request"
        assert error["message"] == (
            f'invalid request: Gemini model "{model}" cannot stand in a URL path: it must not '
            'be empty, "." or ".."')
        assert upstream.requests == []
