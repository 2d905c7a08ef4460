/*
 * Checks each provider family's HTTP transport at three depths. prepare is called directly to
 * compare the URL, headers and body it builds; complete and stream are then run against a
 * ScriptedServer to see what reaches the wire, how redirects, statuses and broken bodies are
 * handled, and which request id a failure reports. The request validators for Chat Completions
 * roles and Responses bodies are tested on their own. Each Make factory builds a fresh transport
 * for a given base URL, so every case can point at its own server, and block_on runs the coroutine
 * tasks to completion while drain collects a stream's chunks.
 */
#include "providers/transport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/anthropic.hpp"
#include "providers/cohere.hpp"
#include "providers/gemini.hpp"
#include "providers/local.hpp"
#include "providers/openai.hpp"
#include "providers/openai_responses.hpp"
#include "providers/openai_roles.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/plain_options.hpp"

namespace {

namespace rt = velmar_platform::rt;
namespace http = velmar_platform::http;
namespace json = velmar_platform::json;
using velmar_providers::ChunkItem;
using velmar_providers::ChunkStreamPtr;
using velmar_providers::CompleteResult;
using velmar_providers::ProviderError;
using velmar_providers::ProviderRequest;
using velmar_providers::StreamResult;
using velmar_providers::anthropic::Anthropic;
using velmar_providers::cohere::Cohere;
using velmar_providers::gemini::Gemini;
using velmar_providers::local::Ollama;
using velmar_providers::openai::OpenAiCompat;
using velmar_providers::openai_responses::OpenAiResponses;
using velmar_providers::transport::HttpTransport;
using velmar_providers::transport::Operation;
using velmar_test::block_on;
using velmar_test::Ending;
using velmar_test::Frame;
using velmar_test::Framing;
using velmar_test::parsed;
using velmar_test::plain_options;
using velmar_test::RecordedRequest;
using velmar_test::Reply;
using velmar_test::ScriptedServer;
using namespace std::chrono_literals;

using Make = std::function<std::shared_ptr<HttpTransport>(std::string base_url)>;

// Captures slug and key by value, so the returned factory can be called for any base URL and
// builds a new OpenAiCompat each time.
Make openai(std::string slug, std::string key) {
  return [=](std::string base) {
    return std::make_shared<OpenAiCompat>(slug, std::move(base), key, plain_options());
  };
}
// The codex flag is set after construction; with it on, prepare refuses complete before it looks
// at the body, but stream still works.
Make responses(std::string key, bool codex = false) {
  return [=](std::string base) {
    auto t = std::make_shared<OpenAiResponses>("openai", std::move(base), key, plain_options());
    t->set_chatgpt_codex(codex);
    return t;
  };
}
// With bearer set, the key goes out as "Authorization: Bearer <key>" and x-api-key is absent;
// without it, x-api-key is sent even when the key is empty.
Make anthropic(std::string key, bool bearer = false) {
  return [=](std::string base) {
    auto t = std::make_shared<Anthropic>(std::move(base), key, plain_options());
    t->set_use_bearer(bearer);
    return t;
  };
}
// Same switch as Anthropic, between the x-goog-api-key header and Authorization: Bearer.
Make gemini(std::string key, bool bearer = false) {
  return [=](std::string base) {
    auto t = std::make_shared<Gemini>(std::move(base), key, plain_options());
    t->set_use_bearer(bearer);
    return t;
  };
}
Make cohere(std::string key) {
  return [=](std::string base) { return std::make_shared<Cohere>(std::move(base), key, plain_options()); };
}
// nullopt sends no Authorization header, while an empty string still sends a Bearer line; the
// prepare and wire cases rely on that difference.
Make ollama(std::optional<std::string> key) {
  return [=](std::string base) {
    auto t = std::make_shared<Ollama>(std::move(base), plain_options());
    t->set_api_key(key);
    return t;
  };
}

// The model is fixed because Gemini builds its URL path from it, and the expected Gemini URLs
// contain "gemini-3-pro". The body is parsed from text, so it has to be valid JSON.
ProviderRequest call(std::string body, http::Headers headers = {},
                     std::optional<std::string> session = std::nullopt) {
  return ProviderRequest{.model = "gemini-3-pro",
                         .body = parsed(body),
                         .session_id = std::move(session),
                         .headers = std::move(headers)};
}

// Fits every family: Responses wants "input", the chat check wants messages.
constexpr std::string_view any_body =
    R"({"model":"m","input":"hi","messages":[{"role":"user","content":"hi"}]})";

// Joins the bytes of every chunk in order, writing a failed item as its error text in angle
// brackets. A truncated body therefore reads as {"a":<transport error: error decoding response
// body>.
std::string chunks_text(std::vector<ChunkItem> items) {
  std::string out;
  for (auto& item : items) out += item ? item->bytes : "<" + item.error().display() + ">";
  return out;
}

// Returns the opening error when the stream cannot be opened. Otherwise it keeps every item,
// errors included, until next() yields nullopt; only nullopt ends the loop, so an error item
// followed by more chunks would still be collected in full.
rt::Task<std::expected<std::vector<ChunkItem>, ProviderError>> drain(
    rt::Task<StreamResult> opening) {
  StreamResult opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  ChunkStreamPtr stream = std::move(*opened);
  std::vector<ChunkItem> items;
  for (;;) {
    std::optional<ChunkItem> item = co_await stream->next();
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

// ---------------------------------------------------------------------------
// The request step of each family, without I/O

struct PrepareCase {
  std::string name;
  Make make;
  ProviderRequest request;
  Operation operation;
  std::string url;
  // Expected values of these names; nullopt: the name must be absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::string body;  // as JSON; ignored when refused
  // When set, the expected display text of prepare's error; url, headers and body are then not
  // checked.
  std::optional<std::string> refused{};
};

// The base URL ends in "//", and every expected URL has exactly one slash before the family's
// path, so prepare joins the two with the trailing slashes trimmed.
std::vector<PrepareCase> prepare_cases() {
  const std::string base = "http://h/base//";
  const std::string chat = R"({"messages":[],"stream":true})";
  // Worked rules from these rows: complete sets "stream":false and stream sets true; the OpenAI
  // stream also forces include_usage to true, keeps other stream_options keys, and replaces a
  // non-object stream_options. Array and string bodies pass unchanged. Gemini keeps the body as
  // given, "stream":true included, and Cohere sends "Bearer " even with an empty key.
  return {
      {"openai complete with key",
       openai("custom", "k"),
       call(chat),
       Operation::complete,
       "http://h/base/chat/completions",
       {{"authorization", "Bearer k"}},
       R"({"messages":[],"stream":false})"},
      {"openai empty key sends no authorization",
       openai("custom", ""),
       call(chat),
       Operation::complete,
       "http://h/base/chat/completions",
       {{"authorization", std::nullopt}},
       R"({"messages":[],"stream":false})"},
      {"openai stream without options",
       openai("custom", "k"),
       call(R"({"messages":[]})"),
       Operation::stream,
       "http://h/base/chat/completions",
       {},
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
      {"openai stream keeps other options",
       openai("custom", "k"),
       call(R"({"stream_options":{"include_usage":false,"x":1}})"),
       Operation::stream,
       "http://h/base/chat/completions",
       {},
       R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {"openai stream replaces string options",
       openai("custom", "k"),
       call(R"({"stream_options":"yes"})"),
       Operation::stream,
       "http://h/base/chat/completions",
       {},
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {"openai array body unchanged",
       openai("custom", "k"),
       call("[1,2]"),
       Operation::stream,
       "http://h/base/chat/completions",
       {},
       "[1,2]"},
      {"openai refuses a bad role",
       openai("custom", "k"),
       call(R"({"messages":[{"role":"User"}]})"),
       Operation::complete,
       "",
       {},
       "",
       R"(invalid request: messages[0]: unsupported Chat Completions message role "User")"},
      {"responses complete",
       responses("k"),
       call(R"({"input":"x","stream":true})"),
       Operation::complete,
       "http://h/base/responses",
       {{"authorization", "Bearer k"}},
       R"({"input":"x","stream":false})"},
      {"responses stream, empty key",
       responses(""),
       call(R"({"input":[]})"),
       Operation::stream,
       "http://h/base/responses",
       {{"authorization", std::nullopt}},
       R"({"input":[],"stream":true})"},
      {"responses refuses a body without input",
       responses("k"),
       call(R"({"input":null})"),
       Operation::stream,
       "",
       {},
       "",
       "invalid request: Responses request requires string or array input"},
      {"codex refuses complete before looking at the body",
       responses("k", true),
       call("[]"),
       Operation::complete,
       "",
       {},
       "",
       "invalid request: ChatGPT Codex Responses is streaming-only; use the typed runtime which "
       "aggregates its stream"},
      {"codex streams",
       responses("k", true),
       call(R"({"input":"x"})"),
       Operation::stream,
       "http://h/base/responses",
       {{"authorization", "Bearer k"}},
       R"({"input":"x","stream":true})"},
      {"anthropic key header, even empty",
       anthropic(""),
       call(R"({"stream":true})"),
       Operation::complete,
       "http://h/base/v1/messages",
       {{"x-api-key", ""}, {"authorization", std::nullopt}, {"anthropic-version", "2023-06-01"}},
       R"({"stream":false})"},
      {"anthropic bearer",
       anthropic("k", true),
       call("{}"),
       Operation::stream,
       "http://h/base/v1/messages",
       {{"authorization", "Bearer k"},
        {"x-api-key", std::nullopt},
        {"anthropic-version", "2023-06-01"}},
       R"({"stream":true})"},
      {"anthropic string body unchanged",
       anthropic("k"),
       call(R"("text")"),
       Operation::stream,
       "http://h/base/v1/messages",
       {},
       R"("text")"},
      {"gemini complete, key header even empty",
       gemini(""),
       call(R"({"stream":true})"),
       Operation::complete,
       "http://h/base/models/gemini-3-pro:generateContent",
       {{"x-goog-api-key", ""}, {"authorization", std::nullopt}},
       R"({"stream":true})"},
      {"gemini stream, bearer",
       gemini("k", true),
       call("{}"),
       Operation::stream,
       "http://h/base/models/gemini-3-pro:streamGenerateContent?alt=sse",
       {{"authorization", "Bearer k"}, {"x-goog-api-key", std::nullopt}},
       "{}"},
      {"cohere always bearer",
       cohere(""),
       call(R"({"stream":true})"),
       Operation::complete,
       "http://h/base/v2/chat",
       {{"authorization", "Bearer "}},
       R"({"stream":false})"},
      {"cohere stream",
       cohere("k"),
       call("{}"),
       Operation::stream,
       "http://h/base/v2/chat",
       {{"authorization", "Bearer k"}},
       R"({"stream":true})"},
      {"ollama without key",
       ollama(std::nullopt),
       call(R"({"stream":true})"),
       Operation::complete,
       "http://h/base/api/chat",
       {{"authorization", std::nullopt}},
       R"({"stream":false})"},
      {"ollama with an empty key",
       ollama(""),
       call("{}"),
       Operation::stream,
       "http://h/base/api/chat",
       {{"authorization", "Bearer "}},
       R"({"stream":true})"},
  };
}

// The header match is exact and case-sensitive, so these lower-case names pass only if prepare
// writes them in lower case. An expected value also demands exactly one header of that name,
// because found has to equal a one-element vector.
TEST(TransportPrepare, EachFamilyBuildsItsRequest) {
  for (auto& c : prepare_cases()) {
    SCOPED_TRACE(c.name);
    auto transport = c.make("http://h/base//");
    auto prepared = transport->prepare(c.request, c.operation);
    if (c.refused) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().display(), *c.refused);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(prepared->url, c.url);
    for (const auto& [name, value] : c.headers) {
      std::vector<std::string> found;
      for (const auto& h : prepared->headers)
        if (h.name == name) found.push_back(h.value);
      if (value) {
        EXPECT_EQ(found, std::vector<std::string>{*value}) << name;
      } else {
        EXPECT_TRUE(found.empty()) << name;
      }
    }
    // Bodies are compared as parsed JSON values, not as strings.
    EXPECT_EQ(parsed(prepared->body), parsed(c.body));
  }
}

// The model must reach the URL as one path segment. "/" becomes %2F, "?" %3F, ":" %3A, space %20
// and "\" %5C, and "%" itself becomes %25, so "%2F" in a name turns into "%252F". Each byte of
// non-ASCII text and 0x7F is encoded on its own. Letters, digits, "_", ".", "~" and a name of
// three dots stay as they are, while "", "." and ".." are refused for both operations.
TEST(TransportPrepare, GeminiModelIsOnePathSegment) {
  struct Case {
    std::string model;
    Operation operation;
    std::string url;  // empty: refused
  };
  // The full refusal is "Gemini model \"<model>\"" followed by this text, and it is compared as an
  // invalid_request error.
  const std::string refusal = R"( cannot stand in a URL path: it must not be empty, "." or "..")";
  const Case cases[] = {
      {"gemini-3-pro", Operation::complete, "http://h/base/models/gemini-3-pro:generateContent"},
      {"tuned_model.v2~x", Operation::complete,
       "http://h/base/models/tuned_model.v2~x:generateContent"},
      {"../../admin?x=1#", Operation::complete,
       "http://h/base/models/..%2F..%2Fadmin%3Fx%3D1%23:generateContent"},
      {"m/../../../etc/passwd", Operation::complete,
       "http://h/base/models/m%2F..%2F..%2F..%2Fetc%2Fpasswd:generateContent"},
      {"../x", Operation::stream,
       "http://h/base/models/..%2Fx:streamGenerateContent?alt=sse"},
      {"a b%2F:c\\d", Operation::complete,
       "http://h/base/models/a%20b%252F%3Ac%5Cd:generateContent"},
      {"\xc3\xa9\x7f", Operation::complete, "http://h/base/models/%C3%A9%7F:generateContent"},
      {"...", Operation::complete, "http://h/base/models/...:generateContent"},
      {"", Operation::complete, ""},
      {".", Operation::stream, ""},
      {"..", Operation::complete, ""},
  };
  auto transport = gemini("k")("http://h/base/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ProviderRequest request = call("{}");
    request.model = c.model;
    auto prepared = transport->prepare(request, c.operation);
    if (c.url.empty()) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), ProviderError::invalid_request("Gemini model \"" + c.model +
                                                                 "\"" + refusal));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(prepared->url, c.url);
  }
}

// The session header is sent only for a slug that has one, and "Glimstack" shows the slug is
// matched without regard to case. The value is trimmed and its inner newline is turned into "-",
// so "  a\nb " gives "a-b". A set session id wins over a per-call header, a blank one leaves the
// per-call value in place, and an unknown slug sends nothing.
TEST(TransportPrepare, SessionAffinityHeader) {
  struct Case {
    std::string name;
    std::string slug;
    std::optional<std::string> session;
    http::Headers per_call;
    std::vector<std::string> sent;  // values of the session header
  };
  const std::string header = "x-glimstack-session-id";
  const std::vector<Case> cases = {
      {"sanitised", "glimstack", "  a\nb ", {}, {"a-b"}},
      {"the session id replaces a per-call header",
       "Glimstack",
       "s1",
       {{"X-Glimstack-Session-Id", "mine"}},
       {"s1"}},
      {"blank leaves a per-call header",
       "glimstack",
       " \t",
       {{"x-glimstack-session-id", "mine"}},
       {"mine"}},
      {"absent", "glimstack", std::nullopt, {}, {}},
      {"unknown slug", "my-proxy", "s1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAiCompat transport(c.slug, "http://h", "k", plain_options());
    // request_headers is called directly, so this test does no I/O.
    auto headers = transport.request_headers(call("{}", c.per_call, c.session));
    std::vector<std::string> sent;
    for (const auto& h : headers)
      if (h.name == header) sent.push_back(h.value);
    EXPECT_EQ(sent, c.sent);
  }
}

// Bodies without messages, or that are not objects ("[1]"), pass. messages must be an array of
// objects, each with a string role that matches exactly, so " user" is refused. The error quotes
// the role with escapes ("a\"b\n"). Role tool needs a non-empty tool_call_id (" " passes, "" does
// not), role function needs a name, and the index named is that of the offending message, e.g.
// messages[2].
TEST(OpenAiRoles, MessagesCheck) {
  struct Case {
    std::string body;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {R"({"messages":[]})", std::nullopt},
      {R"({"model":"m"})", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"messages":{}})", "messages must be a JSON array"},
      {R"({"messages":[1]})", "messages[0] must be an object"},
      {R"({"messages":[{"role":1}]})", "messages[0].role must be a string"},
      {R"({"messages":[{}]})", "messages[0].role must be a string"},
      {R"({"messages":[{"role":" user"}]})",
       R"(messages[0]: unsupported Chat Completions message role " user")"},
      {R"({"messages":[{"role":"a\"b\n"}]})",
       R"(messages[0]: unsupported Chat Completions message role "a\"b\n")"},
      {R"({"messages":[{"role":"user"},{"role":"developer"},{"role":"tool","tool_call_id":""}]})",
       "messages[2] with role=tool requires tool_call_id"},
      {R"({"messages":[{"role":"tool","tool_call_id":" "}]})", std::nullopt},
      {R"({"messages":[{"role":"function"}]})", "messages[0] with role=function requires name"},
      {R"({"messages":[{"role":"function","name":"f"},{"role":"system"},{"role":"assistant"}]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto checked = velmar_providers::openai_roles::validate_openai_chat_messages(parsed(c.body));
    if (c.refusal) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), ProviderError::invalid_request(*c.refusal));
    } else {
      EXPECT_TRUE(checked) << checked.error().display();
    }
  }
}

// The body must be an object whose input is a string or an array, even an empty one; null, a
// number, an object or no input at all are refused with the same message.
TEST(OpenAiResponsesTransport, BodyCheck) {
  const std::string no_object = "Responses request must be a JSON object";
  const std::string no_input = "Responses request requires string or array input";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"input":""})", std::nullopt},
      {R"({"input":[]})", std::nullopt},
      {R"({"input":null})", no_input},
      {R"({"input":1})", no_input},
      {R"({"input":{}})", no_input},
      {R"({})", no_input},
      {"[]", no_object},
      {R"("input")", no_object},
  };
  for (const auto& [body, refusal] : cases) {
    SCOPED_TRACE(body);
    auto checked = OpenAiResponses::validate(parsed(body));
    if (refusal) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), ProviderError::invalid_request(*refusal));
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

// ---------------------------------------------------------------------------
// On the wire

struct WireCase {
  std::string name;
  Make make;
  std::string body;
  Operation operation;
  std::string target;
  // nullopt means the header must be absent; a value means the server recorded exactly one line of
  // that name with that value.
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::string sent_body;
};

// Unlike the prepare rows, the expected value for an empty Cohere or Ollama key here is "Bearer"
// with no trailing space, because the check is on what the server recorded. The "/base//" base
// still arrives as a "/base/…" target.
TEST(TransportWire, EachFamilyPostsItsPathCredentialAndBody) {
  const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
  const std::vector<WireCase> cases = {
      {"openai complete",
       openai("custom", "k"),
       chat,
       Operation::complete,
       "/base/chat/completions",
       {{"authorization", "Bearer k"}},
       R"({"messages":[{"role":"user","content":"hi"}],"stream":false})"},
      {"openai stream, no key",
       openai("custom", ""),
       chat,
       Operation::stream,
       "/base/chat/completions",
       {{"authorization", std::nullopt}},
       R"({"messages":[{"role":"user","content":"hi"}],"stream":true,)"
       R"("stream_options":{"include_usage":true}})"},
      {"responses complete",
       responses("k"),
       R"({"input":"x"})",
       Operation::complete,
       "/base/responses",
       {{"authorization", "Bearer k"}},
       R"({"input":"x","stream":false})"},
      {"responses stream",
       responses(""),
       R"({"input":"x"})",
       Operation::stream,
       "/base/responses",
       {{"authorization", std::nullopt}},
       R"({"input":"x","stream":true})"},
      {"anthropic complete, empty key",
       anthropic(""),
       "{}",
       Operation::complete,
       "/base/v1/messages",
       {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}, {"authorization", std::nullopt}},
       R"({"stream":false})"},
      {"anthropic stream, bearer",
       anthropic("k", true),
       "{}",
       Operation::stream,
       "/base/v1/messages",
       {{"authorization", "Bearer k"},
        {"anthropic-version", "2023-06-01"},
        {"x-api-key", std::nullopt}},
       R"({"stream":true})"},
      {"gemini complete, empty key",
       gemini(""),
       R"({"contents":[]})",
       Operation::complete,
       "/base/models/gemini-3-pro:generateContent",
       {{"x-goog-api-key", ""}, {"authorization", std::nullopt}},
       R"({"contents":[]})"},
      {"gemini stream, bearer",
       gemini("k", true),
       R"({"contents":[]})",
       Operation::stream,
       "/base/models/gemini-3-pro:streamGenerateContent?alt=sse",
       {{"authorization", "Bearer k"}, {"x-goog-api-key", std::nullopt}},
       R"({"contents":[]})"},
      {"cohere complete, empty key",
       cohere(""),
       "{}",
       Operation::complete,
       "/base/v2/chat",
       {{"authorization", "Bearer"}},
       R"({"stream":false})"},
      {"cohere stream",
       cohere("k"),
       "{}",
       Operation::stream,
       "/base/v2/chat",
       {{"authorization", "Bearer k"}},
       R"({"stream":true})"},
      {"ollama complete without key",
       ollama(std::nullopt),
       "{}",
       Operation::complete,
       "/base/api/chat",
       {{"authorization", std::nullopt}},
       R"({"stream":false})"},
      {"ollama stream, empty key",
       ollama(""),
       "{}",
       Operation::stream,
       "/base/api/chat",
       {{"authorization", "Bearer"}},
       R"({"stream":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    // complete gets a JSON reply, and stream gets one chunked SSE frame whose bytes drain must
    // return unchanged. The handler captures c by reference, which holds only while this loop
    // iteration lasts.
    server.on_request([&](const RecordedRequest&) {
      if (c.operation == Operation::complete) return Reply::json(200, R"({"ok":true})");
      Reply reply;
      reply.framing = Framing::chunked;
      reply.frames = {Frame{"data: {}\n\n", {}}};
      return reply;
    });
    auto transport = c.make(server.url("/base//"));
    if (c.operation == Operation::complete) {
      auto result = block_on(transport->complete(call(c.body)));
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(result->body, parsed(R"({"ok":true})"));
      EXPECT_EQ(result->status, 200);
    } else {
      auto items = block_on(drain(transport->stream(call(c.body))));
      ASSERT_TRUE(items) << items.error().display();
      EXPECT_EQ(chunks_text(std::move(*items)), "data: {}\n\n");
    }
    // at(0) throws if the server recorded no request, which fails the case instead of reading
    // garbage.
    auto sent = server.requests().at(0);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(sent.header(name), value) << name;
      if (value) {
        // Guards against the header being sent twice, for example once from the family and once
        // from the request.
        EXPECT_EQ(sent.lines_named(name).size(), 1u) << name;
      }
    }
    EXPECT_EQ(parsed(sent.body), parsed(c.sent_body));
  }
}

// Percent-encoding keeps both models inside /v1beta/models/…:generateContent on the real server.
// ".." is refused before anything is sent, so the request count stays at two.
TEST(TransportWire, GeminiModelCannotMoveTheCall) {
  ScriptedServer server;
  auto transport = gemini("k")(server.url("/v1beta"));
  for (const std::string model : {"../../admin?x=1#", "m/../../../etc/passwd"}) {
    SCOPED_TRACE(model);
    ProviderRequest request = call("{}");
    request.model = model;
    ASSERT_TRUE(block_on(transport->complete(std::move(request))));
    EXPECT_TRUE(server.requests().back().target.starts_with("/v1beta/models/"));
    EXPECT_TRUE(server.requests().back().target.ends_with(":generateContent"));
  }
  ProviderRequest refused = call("{}");
  refused.model = "..";
  EXPECT_FALSE(block_on(transport->complete(std::move(refused))));
  EXPECT_EQ(server.requests().size(), 2u);
}

// Shows which reply header becomes the request id of a 503 upstream error. The generic names
// (request-id, x-request-id) win over a family's own header; a slug with a catalog row adds its
// row's header, and header names match without regard to case. Gemini has no header of its own, so
// anthropic-request-id is ignored there. complete and stream must report the same error.
TEST(TransportWire, RequestIdOfAFailedCall) {
  struct Case {
    std::string name;
    Make make;
    std::vector<std::pair<std::string, std::string>> reply_headers;
    std::optional<std::string> request_id;
  };
  const std::vector<Case> cases = {
      {"catalog row's own header", openai("Moonshot", "k"), {{"Msh-Request-Id", "m1"}}, "m1"},
      {"generic before the row's",
       openai("moonshot", "k"),
       {{"msh-request-id", "m1"}, {"request-id", "r1"}},
       "r1"},
      {"no row, no own header", openai("my-proxy", "k"), {{"msh-request-id", "m1"}}, std::nullopt},
      {"anthropic's own header", anthropic("k"), {{"anthropic-request-id", "a1"}}, "a1"},
      {"anthropic's after the generic names",
       anthropic("k"),
       {{"anthropic-request-id", "a1"}, {"x-request-id", "x1"}},
       "x1"},
      {"responses generic", responses("k"), {{"x-request-id", "x1"}}, "x1"},
      {"gemini generic", gemini("k"), {{"request-id", "r1"}}, "r1"},
      {"gemini has no own header", gemini("k"), {{"anthropic-request-id", "a1"}}, std::nullopt},
      {"cohere generic", cohere("k"), {{"x-request-id", "x1"}}, "x1"},
      {"ollama generic", ollama(std::nullopt), {{"x-request-id", "x1"}}, "x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.on_request([&](const RecordedRequest&) {
      // The body "busy" is not JSON, and it is expected back as the error's text exactly as sent.
      Reply reply = Reply::json(503, "busy");
      for (const auto& h : c.reply_headers) reply.headers.push_back(h);
      return reply;
    });
    auto transport = c.make(server.url("/base"));
    const auto expected = ProviderError::upstream(503, "busy", c.request_id);
    auto completed = block_on(transport->complete(call(std::string(any_body))));
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error(), expected);
    auto streamed = block_on(drain(transport->stream(call(std::string(any_body)))));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), expected);
  }
}

// ---------------------------------------------------------------------------
// What every family shares

struct Family {
  std::string name;
  Make make;
};

// One transport per family, each with the key "k"; Ollama is given a key as well, so it sends
// Authorization.
std::vector<Family> families() {
  return {{"openai", openai("custom", "k")}, {"responses", responses("k")},
          {"anthropic", anthropic("k")},     {"gemini", gemini("k")},
          {"cohere", cohere("k")},           {"ollama", ollama("k")}};
}

// Per-call Authorization, X-Api-Key, X-GOOG-API-KEY and the account-id header are dropped, and no
// header line may contain their value. Content-Type stays application/json, and Host is not taken
// from the call. X-Custom from the call wins over the configured default of the same name in other
// case, and x-default is still sent. anthropic-version appears only for Anthropic and keeps its
// own value.
TEST(TransportFamilies, PerCallCredentialAndVersionHeadersNeverReachTheWire) {
  const http::Headers per_call = {
      {"Authorization", "Bearer stolen"},
      {"X-Api-Key", "stolen"},
      {"X-GOOG-API-KEY", "stolen"},
      {"Anthropic-Version", "1999"},
      {"ChatGPT-Account-Id", "acct"},
      {"Content-Type", "text/plain"},
      {"Host", "elsewhere"},
      {"X-Custom", "kept"},
  };
  for (const auto& family : families()) {
    SCOPED_TRACE(family.name);
    ScriptedServer server;
    auto transport = family.make(server.url("/base"));
    transport->set_default_headers({{"x-custom", "default"}, {"x-default", "d"}});
    ASSERT_TRUE(block_on(transport->complete(call(std::string(any_body), per_call))));
    auto sent = server.requests().at(0);
    for (const auto& line : sent.header_lines) EXPECT_EQ(line.find("stolen"), std::string::npos);
    EXPECT_EQ(sent.header("chatgpt-account-id"), std::nullopt);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_NE(sent.header("host"), "elsewhere");
    EXPECT_EQ(sent.header("x-custom"), "kept");
    EXPECT_EQ(sent.header("x-default"), "d");
    EXPECT_EQ(sent.header("anthropic-version"),
              family.name == "anthropic" ? std::optional<std::string>("2023-06-01") : std::nullopt);
  }
}

// The first request is redirected with 307 either to the same server or to another server on a
// different port, which is another origin. On the same origin, configured and per-call headers
// carry over. Across origins every name in bound is gone, no line may carry "secret", and even the
// plain default x-default is dropped, while Content-Type remains.
TEST(TransportFamilies, ConfiguredAndPerCallHeadersStayWithTheOrigin) {
  const std::vector<std::string> bound = {"api-key", "x-call-key", "authorization", "x-api-key",
                                          "x-goog-api-key"};
  for (const auto& family : families()) {
    for (bool same_origin : {true, false}) {
      SCOPED_TRACE(family.name + (same_origin ? ", same origin" : ", other port"));
      ScriptedServer server;
      ScriptedServer other;
      const std::string landing = same_origin ? server.url("/landing") : other.url("/landing");
      // landing is captured by reference and is set before any request. Only /landing answers with
      // a body, so a transport that did not follow the redirect fails the ASSERT on the target.
      server.on_request([&](const RecordedRequest& r) {
        if (r.target == "/landing") return Reply::json(200, R"({"ok":true})");
        return Reply::redirect(307, landing);
      });
      auto transport = family.make(server.url("/base"));
      transport->set_default_headers({{"API-Key", "secret"}, {"x-default", "d"}});
      ASSERT_TRUE(block_on(
          transport->complete(call(std::string(any_body), {{"X-Call-Key", "secret"}}))));
      auto landed = (same_origin ? server : other).requests().back();
      ASSERT_EQ(landed.target, "/landing");
      for (const auto& name : bound) {
        // continue and break skip the cross-origin checks on the same-origin pass.
        if (same_origin) continue;
        EXPECT_EQ(landed.header(name), std::nullopt) << name;
      }
      for (const auto& line : landed.header_lines) {
        if (same_origin) break;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
      }
      EXPECT_EQ(landed.header("api-key"),
                same_origin ? std::optional<std::string>("secret") : std::nullopt);
      EXPECT_EQ(landed.header("x-default"),
                same_origin ? std::optional<std::string>("d") : std::nullopt);
      EXPECT_EQ(landed.header("content-type"), "application/json");
    }
  }
}

struct OutcomeCase {
  std::string name;
  std::function<Reply()> reply;
  // For `complete` and for `stream`: the result's display text, or for a
  // success "ok" (complete) or the stream's bytes.
  std::string completed;
  std::string streamed;
  // When true, the server must see the client drop the connection before the body is finished.
  bool abandoned = false;
};

// complete parses the body, while stream passes bytes through unparsed: "{" streams fine, an empty
// body gives "", and a truncated 2xx gives its bytes followed by an error item. 201 is a success
// and 300 an upstream status. A 401 maps to the auth message whatever its body, and a 500 error
// keeps only the first 2048 bytes of a 2 MiB body.
TEST(TransportFamilies, StatusesAndBrokenAnswers) {
  std::string first_2048;
  // The same byte pattern the server writes for pattern_bytes, cut at 2048 bytes, to match the
  // kept part of the error body.
  for (std::size_t i = 0; i < 2048; ++i) first_2048 += velmar_test::pattern_byte(i);
  const std::vector<OutcomeCase> cases = {
      {"201 is a success", [] { return Reply::json(201, R"({"a":1})"); }, "ok", R"({"a":1})"},
      {"300 is an upstream status", [] { return Reply::json(300, "moved"); },
       "upstream status 300: moved", "upstream status 300: moved"},
      {"empty 2xx body", [] { return Reply::json(200, ""); },
       "transport error: error decoding response body", ""},
      {"2xx body that is not JSON", [] { return Reply::json(200, "{"); },
       "transport error: error decoding response body", "{"},
      {"2xx body cut off",
       [] {
         Reply reply = Reply::json(200, R"({"a":)");
         reply.ending = Ending::truncated;
         return reply;
       },
       "transport error: error decoding response body",
       R"({"a":<transport error: error decoding response body>)"},
      {"401 with a truncated body",
       [] {
         Reply reply = Reply::json(401, R"({"error":"bad)");
         reply.ending = Ending::truncated;
         return reply;
       },
       "auth failed (401/403)", "auth failed (401/403)"},
      {"500 with a 2 MiB body",
       [] {
         Reply reply;
         reply.status = 500;
         // 2 << 20 is 2,097,152 bytes, i.e. 2 MiB.
         reply.pattern_bytes = 2 << 20;
         // The whole body may fit in the socket buffers; holding the
         // connection afterwards lets the server see the client walk away.
         reply.ending = Ending::stall;
         return reply;
       },
       ProviderError::upstream(500, first_2048, {}).display(),
       ProviderError::upstream(500, first_2048, {}).display(), true},
  };
  for (const auto& family : families()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(family.name + ": " + c.name);
      ScriptedServer server;
      server.on_request([&](const RecordedRequest&) { return c.reply(); });
      auto transport = family.make(server.url("/base"));
      auto completed = block_on(transport->complete(call(std::string(any_body))));
      EXPECT_EQ(completed ? "ok" : completed.error().display(), c.completed);
      if (completed) {
        EXPECT_EQ(completed->body, parsed(R"({"a":1})"));
      }
      if (c.abandoned) {
        // The count is cumulative on this server: 1 after complete, then 2 after stream.
        EXPECT_TRUE(server.wait_for_abandoned(1, 30s));
      }
      auto streamed = block_on(drain(transport->stream(call(std::string(any_body)))));
      EXPECT_EQ(streamed ? chunks_text(std::move(*streamed)) : streamed.error().display(),
                c.streamed);
      if (c.abandoned) {
        EXPECT_TRUE(server.wait_for_abandoned(2, 30s));
      }
    }
  }
}

TEST(TransportFamilies, FailuresBeforeAnyAnswer) {
  // unused_port supplies a port where the connection is expected to be refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(velmar_test::unused_port());
  for (const auto& family : families()) {
    // prepare is used only to learn the URL that appears in the error. Each operation has its own
    // URL, e.g. Gemini's stream URL ends in "?alt=sse".
    const std::string url =
        family.make(refused)->prepare(call(std::string(any_body)), Operation::complete)->url;
    const std::string stream_url =
        family.make(refused)->prepare(call(std::string(any_body)), Operation::stream)->url;
    SCOPED_TRACE(family.name);
    auto transport = family.make(refused);
    auto completed = block_on(transport->complete(call(std::string(any_body))));
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().display(),
              "transport error: error sending request for url (" + url + ")");
    auto streamed = block_on(drain(transport->stream(call(std::string(any_body)))));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().display(),
              "transport error: error sending request for url (" + stream_url + ")");

    // A base that is not a URL fails for both operations with "builder error", before any
    // connection is tried.
    auto unusable = family.make("not a url");
    EXPECT_EQ(block_on(unusable->complete(call(std::string(any_body)))).error().display(),
              "transport error: builder error");
    EXPECT_EQ(block_on(drain(unusable->stream(call(std::string(any_body))))).error().display(),
              "transport error: builder error");
  }
}

// The server sends a chunked head and then stalls. stream() has to return once the head arrives
// instead of waiting for body bytes, and ready() is expected to be false at that point. Dropping
// the stream must then leave the server seeing one abandoned connection.
TEST(TransportFamilies, AStreamOpensAtTheHead) {
  for (const auto& family : families()) {
    SCOPED_TRACE(family.name);
    ScriptedServer server;
    server.on_request([](const RecordedRequest&) {
      Reply reply;
      reply.framing = Framing::chunked;
      reply.ending = Ending::stall;  // a head, then nothing
      return reply;
    });
    auto transport = family.make(server.url("/base"));
    // A failed open gives nullopt, so it cannot be mistaken for a stream that is not ready.
    auto open = [](rt::Task<StreamResult> opening) -> rt::Task<std::optional<bool>> {
      StreamResult opened = co_await std::move(opening);
      if (!opened) co_return std::nullopt;
      co_return (*opened)->ready();
    };
    EXPECT_EQ(block_on(open(transport->stream(call(std::string(any_body))))),
              std::optional<bool>(false));
    EXPECT_TRUE(server.wait_for_abandoned(1, 30s));
  }
}

// Each family reads its own usage names: OpenAI prompt_tokens and completion_tokens, Anthropic
// input_tokens and output_tokens, Ollama prompt_eval_count and eval_count. A body without usage
// gives zeros, and one successful request means attempts is 1.
TEST(TransportFamilies, UsageOfABufferedAnswer) {
  struct Case {
    Family family;
    std::string body;
    std::uint64_t tokens_in;
    std::uint64_t tokens_out;
  };
  const std::vector<Case> cases = {
      {{"openai", openai("custom", "k")},
       R"({"usage":{"prompt_tokens":9,"completion_tokens":2}})",
       9,
       2},
      {{"anthropic", anthropic("k")}, R"({"usage":{"input_tokens":7,"output_tokens":3}})", 7, 3},
      {{"ollama", ollama(std::nullopt)}, R"({"prompt_eval_count":4,"eval_count":5})", 4, 5},
      {{"cohere without usage", cohere("k")}, R"({"id":"x"})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family.name);
    ScriptedServer server;
    server.on_request([&](const RecordedRequest&) { return Reply::json(200, c.body); });
    auto transport = c.family.make(server.url("/base"));
    auto result = block_on(transport->complete(call(std::string(any_body))));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->usage.tokens_in, c.tokens_in);
    EXPECT_EQ(result->usage.tokens_out, c.tokens_out);
    EXPECT_EQ(result->attempts, 1u);
    // The body's judgement is there even when no usage was found.
    EXPECT_TRUE(result->usage.cache_read_observation.has_value());
  }
}

}  // namespace
