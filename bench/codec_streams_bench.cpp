// Decoding cost of the Anthropic Messages, OpenAI Responses, Gemini, Cohere
// and Ollama codecs: each stream (about 2,000 text deltas, a tool call, usage)
// through the synchronous decoder frame in 1.5 KB frames, and a Responses
// body parsed and decoded. `--write-fixtures DIR` writes the same bytes to files,
// so that run.d/45-codecs.sh times the plain Python loops of typed_bench.py
// over exactly these bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/cohere_typed.hpp"
#include "providers/gemini_typed.hpp"
#include "providers/ollama_typed.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/typed_stream.hpp"

namespace {

namespace json = velmar_platform::json;
namespace typed = velmar_providers::typed;

// Each stream carries this many text deltas, so word() cycles through its ten entries 200 times.
// decode_stream reports how many items one decode of the stream emits.
constexpr int text_deltas = 2000;
// Number of argument fragments in each tool call. argument_piece makes piece 0 open the JSON
// object and the last piece close it.
constexpr int argument_pieces = 50;
// frames_of cuts each stream at fixed byte offsets with no regard for event boundaries. Lines and
// JSON objects therefore routinely straddle two frames, and the decoder has to join them.
constexpr std::size_t frame_size = 1536;

// Short words as a model streams them, one or two per delta.
std::string word(int i) {
  // The entries are placed raw inside JSON string literals, so "It\\n" holds a backslash and an n,
  // which the JSON reader turns into a newline.
  static constexpr std::string_view words[] = {"The ",  "quick ", "brown ", "fox ",  "jumps ",
                                               "over ", "the ",   "lazy ",  "dog. ", "It\\n"};
  // i % 10 picks the word: delta 13 gives index 3, "fox ".
  return std::string(words[i % 10]);
}

std::string argument_piece(int i) {
  // The fragments are pre-escaped for placement inside a JSON string. Piece 0 opens the object and
  // key, pieces 1 to 48 each add "Os", and piece 49 closes the value and object, so the joined
  // arguments form one complete JSON object.
  return i == 0 ? R"({\"city\":\")" : i == argument_pieces - 1 ? R"(\"})" : "Os";
}

// Builds the Messages event stream in this order: message_start, a text block at index 0 fed by
// text_delta events, and a tool_use block at index 1 fed by input_json_delta pieces. It ends with
// message_delta, which brings the stop reason and the final output count, and then message_stop.
std::string anthropic_stream() {
  std::string s;
  s +=
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message",)"
      R"("role":"assistant","content":[],"model":"claude-sonnet-4-5","stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":2}}})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  for (int i = 0; i < text_deltas; ++i) {
    s += "event: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         word(i) + "\"}}\n\n";
    // A ping follows deltas 0, 200, 400 and so on up to 1800, ten in all, so the handler also
    // meets events with no content between the text deltas.
    if (i % 200 == 0) s += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  }
  s += "event: content_block_stop\n"
       R"(data: {"type":"content_block_stop","index":0})"
       "\n\n"
       "event: content_block_start\n"
       R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
       R"("id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"get_weather","input":{}}})"
       "\n\n";
  for (int i = 0; i < argument_pieces; ++i) {
    s +=
        "event: content_block_delta\n"
        R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" +
        argument_piece(i) + "\"}}\n\n";
  }
  s += "event: content_block_stop\n"
       R"(data: {"type":"content_block_stop","index":1})"
       "\n\n"
       "event: message_delta\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
       R"("usage":{"output_tokens":2089}})"
       "\n\n"
       "event: message_stop\n"
       R"(data: {"type":"message_stop"})"
       "\n\n";
  return s;
}

// Builds a Responses stream: response.created, a message item with output_text deltas, a
// function_call item with argument deltas, then the arguments-done and item-done events, and
// finally response.completed carrying the usage.
std::string responses_stream() {
  std::string s;
  int sequence = 0;
  // Each call to seq() returns the shared counter and then increments it, so no two events get the
  // same sequence_number.
  auto seq = [&] { return std::to_string(sequence++); };
  s +=
      "event: response.created\n"
      R"(data: {"type":"response.created","sequence_number":)" +
      seq() +
      R"(,"response":{"id":"resp_67c9fdcecf488190bdd9a0409de3a1ec07b8b0ad4e5eb654","object":"response",)"
      R"("created_at":1741290958,"status":"in_progress","model":"gpt-4.1-2025-04-14","output":[],"usage":null}})"
      "\n\n"
      "event: response.output_item.added\n"
      R"(data: {"type":"response.output_item.added","sequence_number":)" +
      seq() +
      R"(,"output_index":0,"item":{"id":"msg_67c9fdcf37fc8190ba82116e33fb28c507b8b0ad4e5eb654","type":"message",)"
      R"("status":"in_progress","role":"assistant","content":[]}})"
      "\n\n";
  for (int i = 0; i < text_deltas; ++i) {
    s += "event: response.output_text.delta\n"
         R"(data: {"type":"response.output_text.delta","sequence_number":)" +
         seq() +
         R"(,"item_id":"msg_67c9fdcf37fc8190ba82116e33fb28c507b8b0ad4e5eb654","output_index":0,)"
         R"("content_index":0,"delta":")" +
         word(i) + "\"}\n\n";
  }
  s +=
      "event: response.output_item.added\n"
      R"(data: {"type":"response.output_item.added","sequence_number":)" +
      seq() +
      R"(,"output_index":1,"item":{"id":"fc_12345xyz","type":"function_call","status":"in_progress",)"
      R"("arguments":"","call_id":"call_12345xyz","name":"get_weather"}})"
      "\n\n";
  // arguments gathers the same fragments that the delta events carry, so the done event and the
  // completed item repeat the full string the deltas add up to.
  std::string arguments;
  for (int i = 0; i < argument_pieces; ++i) {
    arguments += argument_piece(i);
    s += "event: response.function_call_arguments.delta\n"
         R"(data: {"type":"response.function_call_arguments.delta","sequence_number":)" +
         seq() + R"(,"item_id":"fc_12345xyz","output_index":1,"delta":")" + argument_piece(i) +
         "\"}\n\n";
  }
  s +=
      "event: response.function_call_arguments.done\n"
      R"(data: {"type":"response.function_call_arguments.done","sequence_number":)" +
      seq() + R"(,"item_id":"fc_12345xyz","output_index":1,"arguments":")" + arguments +
      "\"}\n\n"
      "event: response.output_item.done\n"
      R"(data: {"type":"response.output_item.done","sequence_number":)" +
      seq() +
      R"(,"output_index":1,"item":{"id":"fc_12345xyz","type":"function_call","status":"completed",)"
      R"("arguments":")" +
      arguments +
      R"(","call_id":"call_12345xyz","name":"get_weather"}})"
      "\n\n"
      "event: response.completed\n"
      R"(data: {"type":"response.completed","sequence_number":)" +
      seq() +
      R"(,"response":{"id":"resp_67c9fdcecf488190bdd9a0409de3a1ec07b8b0ad4e5eb654","status":"completed",)"
      R"("model":"gpt-4.1-2025-04-14","output":[],"usage":{"input_tokens":328,"input_tokens_details":)"
      R"({"cached_tokens":0},"output_tokens":2100,"output_tokens_details":{"reasoning_tokens":0},)"
      R"("total_tokens":2428}}})"
      "\n\n";
  return s;
}

// Gemini sends every value with the usage so far and each function call whole.
std::string gemini_stream() {
  // Every chunk repeats the usage block, with candidatesTokenCount equal to its position: 1 for
  // the first delta and 2000 for the last. The counts are therefore running totals, not per-chunk
  // amounts.
  const std::string usage_head = R"(,"usageMetadata":{"promptTokenCount":472,"candidatesTokenCount":)";
  // These chunks end with CRLF pairs rather than the bare blank line of the other streams, and
  // carry no event line, so the decoder sees both separator forms across the benchmarks.
  const std::string tail = R"(},"modelVersion":"gemini-2.5-flash","responseId":"mWvvaNSjAuWkkdUP3M_JmQk"})" "\r\n\r\n";
  std::string s;
  for (int i = 0; i < text_deltas; ++i) {
    s += R"(data: {"candidates":[{"content":{"parts":[{"text":")" + word(i) +
         R"("}],"role":"model"},"index":0}])" + usage_head + std::to_string(i + 1) + tail;
  }
  // The final chunk brings the whole function call, with args as an object, together with the
  // finish reason and the last running count, text_deltas + 12 = 2012.
  s += R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"get_weather",)"
       R"("args":{"city":"Oslo","unit":"celsius"}}}],"role":"model"},"finishReason":"STOP","index":0}])" +
       usage_head + std::to_string(text_deltas + 12) + tail;
  return s;
}

// Builds a stream of message-start, content-start, one content-delta per word and content-end,
// then a tool call split into tool-call-start, argument deltas and tool-call-end. It finishes with
// message-end, which carries both billed and raw token counts, and a trailing [DONE] data line
// that has no event name.
std::string cohere_stream() {
  std::string s =
      "event: message-start\n"
      R"(data: {"id":"29f14a5a-11de-4cae-9800-25e4747408ea","type":"message-start","delta":{"message":)"
      R"({"role":"assistant","content":[],"tool_plan":"","tool_calls":[],"citations":[]}}})"
      "\n\nevent: content-start\n"
      R"(data: {"type":"content-start","index":0,"delta":{"message":{"content":{"type":"text","text":""}}}})"
      "\n\n";
  for (int i = 0; i < text_deltas; ++i) {
    s += "event: content-delta\n"
         R"(data: {"type":"content-delta","index":0,"delta":{"message":{"content":{"text":")" +
         word(i) + "\"}}}}\n\n";
  }
  s += "event: content-end\n" R"(data: {"type":"content-end","index":0})" "\n\n"
       "event: tool-call-start\n"
       R"(data: {"type":"tool-call-start","index":1,"delta":{"message":{"tool_calls":{"id":"get_weather_nsz5zm3w56q3",)"
       R"("type":"function","function":{"name":"get_weather","arguments":""}}}}})"
       "\n\n";
  for (int i = 0; i < argument_pieces; ++i) {
    s += "event: tool-call-delta\n"
         R"(data: {"type":"tool-call-delta","index":1,"delta":{"message":{"tool_calls":{"function":{"arguments":")" +
         argument_piece(i) + "\"}}}}}\n\n";
  }
  s += "event: tool-call-end\n" R"(data: {"type":"tool-call-end","index":1})" "\n\n"
       "event: message-end\n"
       R"(data: {"type":"message-end","delta":{"finish_reason":"TOOL_CALL","usage":{"billed_units":)"
       R"({"input_tokens":472,"output_tokens":2089},"tokens":{"input_tokens":1212,"output_tokens":2089}}}})"
       "\n\ndata: [DONE]\n\n";
  return s;
}

// JSON lines: one object per token, the calls whole, the counts on the last line.
std::string ollama_stream() {
  // head is the shared prefix of every line. Each line is a whole JSON object ended by one
  // newline, with no SSE framing.
  const std::string head = R"({"model":"llama3.2","created_at":"2025-10-15T08:52:19.385406455Z","message":)";
  std::string s;
  for (int i = 0; i < text_deltas; ++i) {
    s += head + R"({"role":"assistant","content":")" + word(i) + R"("},"done":false})" "\n";
  }
  // The tool call arrives whole on a single line, with arguments already an object rather than a
  // string.
  s += head + R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"get_weather",)"
              R"("arguments":{"city":"Oslo","unit":"celsius"}}}]},"done":false})" "\n";
  // Only the last line has done set to true and holds prompt_eval_count and eval_count, the only
  // token counts in this stream.
  s += head + R"({"role":"assistant","content":""},"done_reason":"stop","done":true,)"
              R"("total_duration":4883583458,"load_duration":1334875,"prompt_eval_count":472,)"
              R"("prompt_eval_duration":342546000,"eval_count":2001,"eval_duration":4535599000})" "\n";
  return s;
}

// A buffered Responses answer: a reasoning item, a message and a function call.
constexpr std::string_view responses_body = R"({
  "id": "resp_67ccd3a9da748190baa7f1570fe91ac604becb25c45c1d41",
  "object": "response",
  "created_at": 1741476777,
  "status": "completed",
  "error": null,
  "incomplete_details": null,
  "instructions": null,
  "max_output_tokens": null,
  "model": "gpt-4.1-2025-04-14",
  "output": [
    {
      "type": "reasoning",
      "id": "rs_67ccd3b0c2a48190a8d1b8f0e2a5e8d104becb25c45c1d41",
      "summary": [{"type": "summary_text", "text": "The user wants a description and the weather; one call covers the weather."}]
    },
    {
      "type": "message",
      "id": "msg_67ccd3acc8d48190a77525dc6de64b4104becb25c45c1d41",
      "status": "completed",
      "role": "assistant",
      "content": [
        {
          "type": "output_text",
          "text": "The image depicts a scenic landscape with a wooden boardwalk or pathway leading through lush, green grass under a blue sky with some clouds. The setting suggests a peaceful natural area, possibly a park or nature reserve. There are trees and shrubs in the background.",
          "annotations": []
        }
      ]
    },
    {
      "type": "function_call",
      "id": "fc_12345xyz",
      "call_id": "call_12345xyz",
      "name": "get_weather",
      "arguments": "{\"location\":\"Paris, France\",\"unit\":\"celsius\"}",
      "status": "completed"
    }
  ],
  "parallel_tool_calls": true,
  "previous_response_id": null,
  "reasoning": {"effort": null, "summary": null},
  "store": true,
  "temperature": 1.0,
  "text": {"format": {"type": "text"}},
  "tool_choice": "auto",
  "tools": [
    {
      "type": "function",
      "name": "get_weather",
      "description": "Get current temperature for a given location.",
      "parameters": {"type": "object", "properties": {"location": {"type": "string"}, "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}}, "required": ["location"]},
      "strict": true
    }
  ],
  "top_p": 1.0,
  "truncation": "disabled",
  "usage": {
    "input_tokens": 328,
    "input_tokens_details": {"cached_tokens": 0},
    "output_tokens": 52,
    "output_tokens_details": {"reasoning_tokens": 0},
    "total_tokens": 380
  },
  "user": null,
  "metadata": {}
})";

// Splits bytes into consecutive frame_size slices. A 4000-byte stream yields frames of 1536, 1536
// and 928 bytes, and empty input yields no frames. Slicing happens once, outside the timed loop.
std::vector<std::string> frames_of(const std::string& bytes) {
  std::vector<std::string> frames;
  for (std::size_t at = 0; at < bytes.size(); at += frame_size) {
    frames.push_back(bytes.substr(at, frame_size));
  }
  return frames;
}

// Each iteration builds a fresh DecoderFrame from the factory, so no handler state carries over
// between runs. It feeds every frame as an ordinary chunk, then an empty chunk marked is_final,
// then calls on_end, collecting all emitted items in out.
void decode_stream(benchmark::State& state, typed::HandlerFactory make, const std::string& bytes) {
  const std::vector<std::string> frames = frames_of(bytes);
  std::vector<typed::EventItem> out;
  std::size_t events = 0;
  for (auto _ : state) {
    // out is cleared rather than recreated, so its capacity is kept from one iteration to the
    // next.
    out.clear();
    typed::DecoderFrame frame("m", make("m"));
    for (const std::string& f : frames) {
      velmar_providers::StreamChunk chunk;
      chunk.bytes = f;
      frame.on_chunk(std::move(chunk), out);
    }
    // The closing chunk carries no bytes, only is_final, and on_end is called only after it.
    velmar_providers::StreamChunk closing;
    closing.is_final = true;
    frame.on_chunk(std::move(closing), out);
    frame.on_end(out);
    // events keeps the count from the last iteration. events_per_second multiplies it by the
    // iteration count and lets the library divide by the elapsed time.
    events = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(events * state.iterations()), benchmark::Counter::kIsRate);
}

void anthropic(benchmark::State& state) {
  // The stream is built once before decode_stream starts timing, so building it is not measured.
  const std::string bytes = anthropic_stream();
  decode_stream(state, velmar_providers::anthropic_typed::make_anthropic_stream_handler, bytes);
}

void responses(benchmark::State& state) {
  const std::string bytes = responses_stream();
  decode_stream(state, velmar_providers::openai_responses_typed::make_responses_stream_handler,
                bytes);
}

// What a buffered call does with the body: read it (the transport) and decode it.
void responses_buffered(benchmark::State& state) {
  // facts holds token counts passed beside the body. 328 and 52 equal this body's own input_tokens
  // and output_tokens.
  const velmar_core::usage::ParsedUsage facts{.tokens_in = 328, .tokens_out = 52};
  for (auto _ : state) {
    // The parse sits inside the loop, so each iteration pays for both reading and decoding. The
    // parsed value is moved into the decoder, so a fresh one is needed every time.
    auto body = json::parse(responses_body);
    auto response = velmar_providers::openai_responses_typed::decode_responses_response(
        std::move(*body), facts, "m");
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * responses_body.size()));
}

// The temporary string from gemini_stream() lives until decode_stream returns, which covers every
// iteration.
void gemini(benchmark::State& state) {
  decode_stream(state, velmar_providers::gemini_typed::make_gemini_stream_handler, gemini_stream());
}

void cohere(benchmark::State& state) {
  decode_stream(state, velmar_providers::cohere_typed::make_cohere_stream_handler, cohere_stream());
}

void ollama(benchmark::State& state) {
  decode_stream(state, velmar_providers::ollama_typed::make_ollama_stream_handler, ollama_stream());
}

BENCHMARK(anthropic);
BENCHMARK(responses);
BENCHMARK(responses_buffered);
BENCHMARK(gemini);
BENCHMARK(cohere);
BENCHMARK(ollama);

// Writes each fixture under dir with its fixed name, in binary mode so the gemini stream's CRLF
// separators reach the file unchanged. Returns false at the first file that cannot be opened or
// written, leaving any later files unwritten.
bool dump(const std::string& dir) {
  const std::pair<std::string, std::string> files[] = {
      {"anthropic_stream.sse", anthropic_stream()},
      {"responses_stream.sse", responses_stream()},
      {"responses_body.json", std::string(responses_body)},
      {"gemini_stream.sse", gemini_stream()},
      {"cohere_stream.sse", cohere_stream()},
      {"ollama_stream.jsonl", ollama_stream()},
  };
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << bytes;
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly two arguments starting with --write-fixtures only write the files, with exit status 1
  // on failure. Any other command line goes to the benchmark library.
  if (argc == 3 && std::strcmp(argv[1], "--write-fixtures") == 0) return dump(argv[2]) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
