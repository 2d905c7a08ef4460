// The HTTP/1.1 client the provider transports send through.
//
// A few process-wide I/O threads ("lanes") own every connection; each is the
// only thread that talks to the HTTP library about its own exchanges. Calls
// made from runtime tasks queue commands to a lane and park until it answers,
// so no call blocks a thread. Each `Client` has its own connection pool on
// every lane, kept while the client or a call of it lives and closed when it
// falls idle (see below). A client's calls stay on one lane while few are in
// flight (a caller alone reuses one connection) and spread over the lanes
// under concurrent load.
//
// Requests are POSTs with a JSON body. Redirects are followed (at most 10;
// 301, 302 and 303 turn the POST into a GET, 307 and 308 keep it). A
// redirect from https to http is refused. On a move to another scheme, host
// or port the credential headers and the request's origin headers are not
// sent on. Only http and https URLs are accepted, also as redirect targets.
// The body of a redirect that is followed is not read, so one that cannot be
// decoded does not fail the call.
// Proxies and extra trusted certificates come from the environment, read
// when the client is made.
//
// The only timeout is the connect timeout: callers put their own deadlines
// around calls (platform/rt.hpp `with_deadline`), and cancelling a call, or
// dropping a body stream, aborts the exchange and closes its connection.
//
// Bodies in gzip, deflate, br or zstd (those the HTTP library was built to
// decode) are asked for and read decoded, whole or streamed. Each lane runs
// at most `max_connections_per_lane()` exchanges at once; calls beyond wait
// on the lane in arrival order (their deadlines still run); one whose caller
// gives up while it waits leaves at once, unsent, its request freed. A pool
// keeps few idle connections and closes them all once it has had no exchange
// for the client's `idle_timeout`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pull.hpp"
#include "platform/rt.hpp"

namespace velmar_platform::http {

// One header line. Names are compared and sent in lower case; a name may
// occur more than once, and every occurrence is sent, in order.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of `name` (lower case), or nullopt. The view points into `headers`.
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers,
                                                          std::string_view name);

// Whether `name` may stand as a header name on the wire: one or more token
// bytes (letters, digits and !#$%&'*+-.^_`|~).
[[nodiscard]] bool valid_header_name(std::string_view name);
// Whether `value` may stand as a header value: no control byte but tab, no
// DEL. Bytes of 0x80 and above (UTF-8, C1 controls included) pass.
[[nodiscard]] bool valid_header_value(std::string_view value);

enum class ErrorKind : std::uint8_t {
  builder,   // bad URL, unsupported scheme, invalid header: nothing was sent
  send,      // resolving, connecting, TLS, proxy, connect timeout, or closed before the head
  redirect,  // too many redirects, or a Location that is not an http(s) URL
  decode,    // the body failed after the head, or could not be read as wanted
  // The server answered "101 Switching Protocols", which the client never
  // asks for: the connection no longer speaks HTTP, and no answer will come.
  switched,
};

struct Error {
  ErrorKind kind = ErrorKind::send;
  // The URL the failure is tied to (send, redirect and switched only; user
  // and password are removed from it). Empty for the other kinds.
  std::string url;

  // "builder error", "error sending request for url (URL)", "error following
  // redirect for url (URL)", "error decoding response body" or "unsolicited
  // protocol switch (101) for url (URL)". The cause below (a refused
  // connection, a TLS alert) is deliberately not part of it.
  [[nodiscard]] std::string text() const;
  bool operator==(const Error&) const = default;
};

// The error a caller reports when a body it read whole is not what it expected
// (not JSON, for instance): "error decoding response body".
[[nodiscard]] inline Error decode_error() {
  return Error{ErrorKind::decode, {}};
}

struct Request {
  std::string url;
  // Sent after validation: a name must be an HTTP token and a value must not
  // hold a control character other than a tab, else the call fails with a
  // builder error and nothing is sent. Values are trimmed; an empty value is
  // sent as an empty header. The client owns "content-length",
  // "transfer-encoding", "connection", "te", "expect", "upgrade", "host" and
  // "accept-encoding": such names given here are dropped. "content-type"
  // defaults to "application/json". No "expect" is ever sent;
  // "accept-encoding" lists the codings the client decodes.
  Headers headers;
  std::string body;  // JSON text, sent as given
  // Names (any case) of headers in `headers` that are meant for the URL's
  // origin alone, as the credential headers ("authorization", "x-api-key",
  // "x-goog-api-key", "cookie", "proxy-authorization") always are: after a
  // redirect to another scheme, host or port none of them is sent.
  std::vector<std::string> origin_headers{};
};

// Status line and headers of the final response (after redirects).
struct Head {
  std::uint16_t status = 0;
  // Names in lower case, values trimmed, in arrival order. When the body came
  // in a content coding, it is handed over decoded, and the
  // "content-encoding" and "content-length" that described the coded bytes
  // are left out.
  Headers headers;
  // The body has neither a length nor chunked framing (an HTTP/1.0-style
  // answer, or one marked "connection: close" without a length): only the
  // connection closing ends it, so a connection cut short looks exactly like
  // the end. A reader that knows where its message ends must check that
  // itself. False for a body that cannot exist (1xx, 204, 304).
  bool ends_at_close = false;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

// A whole-body exchange whose head arrived: the head, and the body or the
// failure that cut it short after the head (a decode error).
struct HeadAndBody {
  Head head;
  std::expected<std::string, Error> body;
};

// One item of a streamed body: a frame of bytes as it arrived, or the error
// that ended the body (always the last item; a decode error).
using BodyItem = std::expected<std::string, Error>;
using BodyStream = pull::PullStream<BodyItem>;

struct StreamingResponse {
  Head head;
  // Frames as the consumer takes them. While the consumer leaves frames
  // untaken, the transfer pauses after a few, so a stalled consumer costs a
  // bounded amount of memory. Dropping it aborts the transfer.
  pull::PullStreamPtr<BodyItem> body;
};

// How long a client's pool keeps connections after its last exchange: 90 s.
// A test hook shortens it: "VELMAR_HTTP_IDLE_MS" holding a positive integer
// of milliseconds, read at the first call in the process. Any thread.
[[nodiscard]] std::chrono::milliseconds default_idle_timeout();

// What the client takes from the environment. Empty texts mean unset.
struct Environment {
  std::string http_proxy;     // "http_proxy", else "HTTP_PROXY"
  std::string https_proxy;    // "https_proxy", else "HTTPS_PROXY"
  std::string all_proxy;      // "all_proxy", else "ALL_PROXY"; used when the scheme's own is unset
  std::string no_proxy;       // "no_proxy", else "NO_PROXY"
  std::string ssl_cert_file;  // "SSL_CERT_FILE": a PEM bundle, trusted instead of the system bundle
  std::string
      ssl_cert_dir;  // "SSL_CERT_DIR": a hashed directory, trusted instead of /etc/ssl/certs

  // Reads the variables now. Call it on a host thread, not while another
  // thread may change the environment.
  [[nodiscard]] static Environment from_process();
  bool operator==(const Environment&) const = default;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A whole body larger than this fails with a decode error instead of
  // growing without bound. Streamed bodies are bounded by backpressure instead.
  std::size_t max_body_bytes = std::size_t{256} << 20;
  // `post_with_head` reads at most this much of a body whose status is not
  // 2xx, since only its start is ever shown, and then abandons the exchange.
  std::size_t max_error_body_bytes = std::size_t{1} << 20;
  // A pool (this client's connections on one lane) that has had no exchange
  // for this long closes its connections, without waiting for more traffic.
  std::chrono::milliseconds idle_timeout = default_idle_timeout();
  Environment environment = Environment::from_process();
};

// A client with its own connection pools. Making one opens nothing: the I/O
// lanes and the pools come to life at the first call. Safe for concurrent
// calls from any number of tasks; move-only. Calls in flight keep the pool
// alive after the client is gone.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // POSTs `request` and reads the whole body. Any status is a response; the
  // errors are those of `Error`. Throws operation_aborted when the task is
  // cancelled, after aborting the exchange.
  [[nodiscard]] rt::Task<std::expected<Response, Error>> post(Request request) const;

  // POSTs `request` and reads the whole body like `post`, but a body that
  // fails after the head leaves the head beside its error, so the caller
  // still knows the status. A non-2xx body stops at `max_error_body_bytes`:
  // the bytes read so far are the body and the exchange is abandoned (its
  // connection closed). Errors before the head and cancellation as for `post`.
  [[nodiscard]] rt::Task<std::expected<HeadAndBody, Error>> post_with_head(Request request) const;

  // POSTs `request` and returns as soon as the final response's head has
  // arrived; the body follows through the returned stream. Errors and
  // cancellation as for `post`, up to the head; after it, a failing body
  // ends its stream with a decode error.
  [[nodiscard]] rt::Task<std::expected<StreamingResponse, Error>> post_streaming(
      Request request) const;

  // How many lanes this client's calls have been routed to so far; for tests
  // and diagnostics. Any thread.
  [[nodiscard]] std::size_t lanes_used() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The number of lanes in this process, made by this call if no call made them
// yet: "VELMAR_HTTP_LANES" when it holds a positive integer (at most 8), else
// half the usable CPUs, at least 1 and at most 4. Any thread.
[[nodiscard]] std::size_t lane_count();

// How many exchanges a lane of this process runs at once, fixed when the
// lanes are made (by this call if no call made them yet): a quarter of the
// open-file soft limit, split across the lanes, at least 8 per lane. Each
// exchange holds one connection; a pool holds at most this many (and keeps
// at most 64 once they come back), and a lane that runs full first closes
// the pools of other clients that sit idle. So the lanes hold at most a
// quarter of the open-file limit, give or take the idle connections of
// other clients' pools that still have an exchange in flight. Any thread.
[[nodiscard]] std::size_t max_connections_per_lane();

}  // namespace velmar_platform::http
