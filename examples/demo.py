"""Quick start: meter a few provider responses, check a budget, read the aggregates."""

import json
import os
import tempfile

import velmar_gateway as vg

print(vg.__doc__)
print("contracts: usage events v%s, chat v%s.%d" % (
    vg.wire_contract_version(), vg.chat_contract_version(), vg.chat_contract_minor()))

# Response bodies shaped as the providers send them.
OPENAI = {
    "id": "chatcmpl-1", "object": "chat.completion", "model": "gpt-4o",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello!"},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 1117, "completion_tokens": 46, "total_tokens": 1163,
              "prompt_tokens_details": {"cached_tokens": 1024},
              "completion_tokens_details": {"reasoning_tokens": 0}},
}
ANTHROPIC = {
    "id": "msg_01", "type": "message", "role": "assistant", "model": "claude-sonnet-4",
    "content": [{"type": "text", "text": "Hi there."}], "stop_reason": "end_turn",
    "usage": {"input_tokens": 2095, "cache_creation_input_tokens": 1200,
              "cache_read_input_tokens": 18000, "output_tokens": 503},
}
GEMINI = {
    "candidates": [{"content": {"parts": [{"text": "Photosynthesis..."}], "role": "model"},
                    "finishReason": "STOP"}],
    "usageMetadata": {"promptTokenCount": 1532, "candidatesTokenCount": 88,
                      "cachedContentTokenCount": 1024, "thoughtsTokenCount": 500,
                      "totalTokenCount": 2120},
}

# Removed at the end, or at exit if the demo fails on the way.
folder = tempfile.TemporaryDirectory(prefix="velmar-demo-")
sink = os.path.join(folder.name, "usage.jsonl")
gateway = vg.Gateway(sink)
gateway.add_virtual_key("vk-research", subject="alice", group="research")
gateway.add_virtual_key("vk-support", subject="bob")

gateway.set_budget("group:research", 25_000)
for provider, model, body in [("openai", "gpt-4o", OPENAI),
                              ("anthropic", "claude-sonnet-4", ANTHROPIC)]:
    event = gateway.meter("vk-research", provider, model, json.dumps(body), session_id="s-1")
    print(f"{provider:>9}: in={event['tokens_in']} out={event['tokens_out']} "
          f"cache_read={event['cache_read_tokens']} "
          f"cache_creation={event['cache_creation_tokens']} id={event['request_id']}")
event = gateway.meter("vk-support", "gemini", "gemini-2.5-flash", json.dumps(GEMINI))
print(f"{'gemini':>9}: in={event['tokens_in']} out={event['tokens_out']} "
      f"reasoning={event['reasoning_tokens']} cache_read={event['cache_read_tokens']}")

print("spent by group research:", gateway.spent("group:research"))
print("room for 1,000 more tokens:", gateway.check_budget("group:research", 1_000))

print("events:")
for event in gateway.events():
    print(" ", json.dumps(event))
print("sink lines:", sum(1 for _ in open(sink)), "in", sink)
print("by group:", gateway.usage_snapshot_json("group"))
print("by model:", gateway.usage_snapshot_json("model"))

folder.cleanup()
