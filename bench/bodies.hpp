// Typical provider response bodies (1-2 KB) shared by the benchmarks.
#pragma once

#include <string_view>

namespace velmar_bench {

// A chat-completion body with one choice, a null refusal and logprobs, and a usage object whose
// two details blocks hold cached, audio, reasoning and prediction counts. json_bench parses it,
// and metering_bench meters it under the OpenAiChat family. As a constexpr string_view over a raw
// literal it needs no allocation, so a timed loop that reads it measures only the work done on it.
inline constexpr std::string_view openai_body = R"({
  "id": "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG",
  "object": "chat.completion",
  "created": 1741570283,
  "model": "gpt-4o-2024-08-06",
  "choices": [
    {
      "index": 0,
      "message": {
        "role": "assistant",
        "content": "The image shows a wooden boardwalk path running through a lush green field or meadow. The sky is bright blue with some scattered clouds, giving the scene a serene and peaceful atmosphere. Trees and shrubs are visible in the background, and the grass on either side of the path is tall and vivid.",
        "refusal": null,
        "annotations": []
      },
      "logprobs": null,
      "finish_reason": "stop"
    }
  ],
  "usage": {
    "prompt_tokens": 1117,
    "completion_tokens": 46,
    "total_tokens": 1163,
    "prompt_tokens_details": {
      "cached_tokens": 1024,
      "audio_tokens": 0
    },
    "completion_tokens_details": {
      "reasoning_tokens": 0,
      "audio_tokens": 0,
      "accepted_prediction_tokens": 0,
      "rejected_prediction_tokens": 0
    }
  },
  "service_tier": "default",
  "system_fingerprint": "fp_fc9f1d7035"
})";

// A message body whose content array holds a text block followed by a tool_use block with an
// object input. Its usage object carries the cache creation and cache read counts beside input and
// output, plus a service_tier string inside usage. metering_bench reads it under the Anthropic
// family.
inline constexpr std::string_view anthropic_body = R"({
  "id": "msg_01XFDUDYJgAACzvnptvVoYEL",
  "type": "message",
  "role": "assistant",
  "model": "claude-sonnet-4-20250514",
  "content": [
    {
      "type": "text",
      "text": "Here is a short summary of the document you shared. It describes the quarterly results of the company, highlighting revenue growth of twelve percent, a reduction in operating costs, and the launch of two new product lines in the European market. The outlook for the next quarter remains cautiously optimistic."
    },
    {
      "type": "tool_use",
      "id": "toolu_01A09q90qw90lq917835lq9",
      "name": "get_weather",
      "input": {"location": "San Francisco, CA", "unit": "celsius"}
    }
  ],
  "stop_reason": "tool_use",
  "stop_sequence": null,
  "usage": {
    "input_tokens": 2095,
    "cache_creation_input_tokens": 1200,
    "cache_read_input_tokens": 18000,
    "output_tokens": 503,
    "service_tier": "standard"
  }
})";

// A candidates body with camelCase keys. The text sits in candidates[0].content.parts, and the
// counts live under usageMetadata rather than a key named usage. They include cached and thoughts
// counts and a per-modality array, so a reader must know this family's layout to find them.
inline constexpr std::string_view gemini_body = R"({
  "candidates": [
    {
      "content": {
        "parts": [
          {
            "text": "Photosynthesis is the process by which green plants, algae and some bacteria convert light energy into chemical energy. Using sunlight, water and carbon dioxide, they produce glucose and release oxygen as a by-product. The process takes place mainly in the chloroplasts of leaf cells, where chlorophyll absorbs the light."
          }
        ],
        "role": "model"
      },
      "finishReason": "STOP",
      "index": 0,
      "safetyRatings": [
        {"category": "HARM_CATEGORY_SEXUALLY_EXPLICIT", "probability": "NEGLIGIBLE"},
        {"category": "HARM_CATEGORY_HATE_SPEECH", "probability": "NEGLIGIBLE"},
        {"category": "HARM_CATEGORY_HARASSMENT", "probability": "NEGLIGIBLE"},
        {"category": "HARM_CATEGORY_DANGEROUS_CONTENT", "probability": "NEGLIGIBLE"}
      ]
    }
  ],
  "usageMetadata": {
    "promptTokenCount": 1532,
    "candidatesTokenCount": 88,
    "totalTokenCount": 2120,
    "cachedContentTokenCount": 1024,
    "thoughtsTokenCount": 500,
    "promptTokensDetails": [{"modality": "TEXT", "tokenCount": 1532}]
  },
  "modelVersion": "gemini-2.5-flash",
  "responseId": "mAitaLmkHPPlz7IPvtfUqQ4"
})";

}  // namespace velmar_bench
