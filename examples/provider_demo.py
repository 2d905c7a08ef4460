"""Typed provider calls against a local stub: one completion per family, one stream, then
metering of what came back. No network and no real key: the stub answers on 127.0.0.1."""

import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))

import velmar_gateway as vg  # noqa: E402
from upstream import Upstream  # noqa: E402

REQUEST = {
    "model": "gpt-4o",
    "messages": [{"role": "system", "content": "Be brief."},
                 {"role": "user", "content": "Say hello."}],
    "max_output_tokens": 64,
    "metadata": {"session_id": "s-1"},
}


def show_usage(usage):
    return (f"in={usage['tokens_in']} out={usage['tokens_out']} "
            f"cache_read={usage['cache_read_tokens']} "
            f"cache_creation={usage['cache_creation_tokens']} "
            f"completeness={usage['completeness']}")


async def main(stub):
    runtime = vg.ProviderRuntime()
    compat = runtime.openai_compat("openai", stub.url, "sk-local-demo")
    claude = runtime.provider("anthropic", "claude-sonnet-4", "sk-ant-local-demo",
                              base_url=stub.root)

    gateway = vg.Gateway()
    gateway.add_virtual_key("vk-research", subject="alice", group="research")

    answers = []
    for name, handle, model in [("openai_compat", compat, "gpt-4o"),
                                ("anthropic", claude, "claude-sonnet-4")]:
        request = dict(REQUEST, model=model)
        response = json.loads(await handle.complete_json(json.dumps(request),
                                                         '{"x-velmar-step-id": "1"}'))
        print(f"{name:>13} ({handle.provider}): {response['output']['content']!r}")
        print(f"{'':>13}  usage: {show_usage(response['usage'])}")
        answers.append((handle.provider, model, response["usage"]))

    print("stream events:")
    text = []
    async for event_json in compat.stream_json(json.dumps(REQUEST)):
        event = json.loads(event_json)
        print(" ", event_json)
        if event["event"] == "text_delta":
            text.append(event["delta"])
    print("streamed text:", "".join(text))

    for provider, model, usage in answers:
        gateway.meter_tokens("vk-research", provider, model, usage["tokens_in"],
                             usage["tokens_out"], usage["cache_creation_tokens"],
                             usage["cache_read_tokens"], session_id="s-1",
                             cache_read_observation=usage.get("cache_read_observation"))
    print("metered events:")
    for event in gateway.events():
        print(" ", json.dumps(event))
    print("by provider:", gateway.usage_snapshot_json("provider"))


with Upstream() as stub:
    asyncio.run(asyncio.wait_for(main(stub), 30))
