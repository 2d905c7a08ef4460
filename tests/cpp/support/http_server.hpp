// A scripted HTTP/1.1 server on 127.0.0.1 for tests of anything that sends
// HTTP: it records every request as it arrived on the wire and answers with
// whatever the test scripts, including misbehaviour (stalls, truncated
// chunks, resets). One thread per connection; nothing leaves loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmar_test {

struct RecordedRequest {
  std::string method;
  std::string target;                     // as on the request line
  std::vector<std::string> header_lines;  // raw, without CR LF, in order
  std::string body;                       // de-chunked when sent chunked

  // The value of the first header named `name` (any case), trimmed.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Every raw line whose name is `name` (any case).
  [[nodiscard]] std::vector<std::string> lines_named(std::string_view name) const;
};

struct Frame {
  std::string bytes;
  std::chrono::milliseconds delay_before{0};
  // Called on the connection's thread before the frame goes out (after the
  // delay): a test holds the rest of a reply back until it has seen what
  // came before.
  std::function<void()> before{};
};

// `none` sends no framing header at all: the frames follow the head as they
// are and the connection closes, as after a switch to another protocol.
enum class Framing { content_length, chunked, close_delimited, none };

// How a reply ends after its frames.
enum class Ending {
  complete,   // properly framed end
  truncated,  // less than announced (a short chunk, or short of content-length), then close
  reset,      // a TCP reset instead of the rest
  stall,      // say nothing more and keep the connection until the peer leaves
};

struct Reply {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::content_length;
  std::vector<Frame> frames;
  Ending ending = Ending::complete;
  std::chrono::milliseconds head_delay{0};
  bool stall_before_head = false;  // never answer; wait until the peer leaves
  bool reset_before_head = false;  // reset the connection instead of answering
  bool http10 = false;             // an "HTTP/1.0" status line, as older servers send
  // A generated body after `frames`: `pattern_bytes` bytes of pattern_byte(i),
  // written in pieces of `pattern_piece` as fast as the peer takes them.
  std::size_t pattern_bytes = 0;
  std::size_t pattern_piece = 16384;

  static Reply json(std::uint16_t status, std::string body);
  static Reply redirect(std::uint16_t status, std::string location);
};

// Byte i of a pattern body; detects lost, repeated or reordered bytes.
[[nodiscard]] inline char pattern_byte(std::size_t i) {
  return static_cast<char>('a' + i % 23);
}

struct ServerOptions {
  std::string bind_host = "127.0.0.1";
  // TLS with this PEM certificate chain and key when both are set.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit ScriptedServer(ServerOptions options = {});
  // Closes every connection and joins every thread.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for a TLS server).
  [[nodiscard]] std::string url(std::string_view path) const;

  // The script; called on the connection's thread for every request.
  // Without one, every request gets `Reply::json(200, "{}")`.
  void on_request(Handler handler);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t connections_accepted() const;
  // Connections open now, and the most that were open at one moment.
  [[nodiscard]] std::size_t connections_open() const;
  [[nodiscard]] std::size_t most_connections_open() const;
  // Replies the peer walked away from before they were complete (also while
  // the server stalled); the server noticed the disconnect.
  [[nodiscard]] std::size_t replies_abandoned() const;
  // Times a pattern body's writer found the peer not reading for a while.
  [[nodiscard]] std::size_t writer_blocked() const;
  // Bytes of pattern bodies written so far.
  [[nodiscard]] std::size_t pattern_bytes_sent() const;

  // Block until the condition holds or `timeout` passes; true when it holds.
  [[nodiscard]] bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_for_abandoned(std::size_t n, std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_for_writer_blocked(std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_for_open_at_most(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  bool stopping() const;

  ServerOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* tls_ctx_ = nullptr;  // SSL_CTX*, kept opaque so users need no OpenSSL headers

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::size_t most_open_ = 0;
  std::size_t abandoned_ = 0;
  std::size_t writer_blocked_ = 0;
  std::size_t pattern_sent_ = 0;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
[[nodiscard]] std::uint16_t unused_port();

}  // namespace velmar_test
