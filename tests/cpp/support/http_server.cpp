/*
 * A loopback HTTP/1.x server for tests. The constructor binds a kernel-chosen port and starts an
 * acceptor thread, which starts one serving thread per connection. Each serving thread parses
 * requests, records them, and asks the installed handler for a Reply. It then writes that reply
 * with the chosen framing, delays, generated pattern body and ending (truncated, reset or stall).
 * Every counter and the request log sit under one mutex, and every change notifies `changed_`,
 * which the `wait_for_*` methods watch. The destructor sets `stopping_` and shuts sockets down so
 * that blocked reads, accepts and polls return before it joins the threads.
 */
#include "tests/cpp/support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace velmar_test {

namespace {

// ASCII only: 'C' (67) becomes 'c' (99); every byte outside A–Z passes through unchanged.
char lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Case-insensitive match used for header names and for the "chunked" token; a length mismatch
// returns false before any byte is compared.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

// Strips only spaces and tabs; CR and LF are kept, which is harmless because header lines are
// split on CRLF first.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line without a colon yields itself whole, so such a line matches a name only if the entire
// line equals it.
std::string_view name_of(std::string_view line) {
  auto colon = line.find(':');
  return colon == std::string_view::npos ? line : line.substr(0, colon);
}

// Any status not listed gets the phrase "Status", so 418 goes out as "HTTP/1.1 418 Status".
std::string reason_of(std::uint16_t status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// The first matching line wins and its value is trimmed of blanks; a matching line without a colon
// gives an empty string, and no match gives nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& line : header_lines) {
    if (!same_name(name_of(line), name)) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::string{};
    return std::string(trim(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

// Returns the raw lines, names included, in the order the client sent them.
std::vector<std::string> RecordedRequest::lines_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& line : header_lines)
    if (same_name(name_of(line), name)) out.push_back(line);
  return out;
}

// One frame with no delay before it; framing and ending keep the Reply defaults.
Reply Reply::json(std::uint16_t status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.frames.push_back(Frame{std::move(body), {}});
  return reply;
}

Reply Reply::redirect(std::uint16_t status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  reply.frames.push_back(Frame{"moved", {}});
  return reply;
}

// Shared by the acceptor's list and the serving thread; `closed` lets the destructor skip shutdown
// on a descriptor that `finish` already closed and whose number may be reused.
struct ScriptedServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool closed = false;  // guarded by the server's mutex
  std::string buffer;   // bytes read but not yet parsed

  // Reads some bytes; 0 at end of stream or on error.
  std::size_t read_some(char* out, std::size_t size) {
    if (ssl != nullptr) {
      // SSL_read takes an int length, so a request is capped at 1 MiB; every non-positive result,
      // whether an error or an orderly close, reads as end of stream.
      int n = SSL_read(ssl, out, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    for (;;) {
      // Only EINTR is retried; an orderly close and every other error both give 0, and callers
      // treat the two alike.
      ssize_t n = ::recv(fd, out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        // Partial writes continue from where they stopped; any non-positive result fails the whole
        // write.
        int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE for
      // plain sockets.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

ScriptedServer::ScriptedServer(ServerOptions options) : options_(std::move(options)) {
  ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a gone peer must fail, not kill the test
  if (!options_.tls_cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The chain and PEM key are loaded before any socket exists, so a bad file throws without
    // leaving a listener behind.
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, options_.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("scripted server: cannot load the TLS certificate");
    tls_ctx_ = ctx;
  }
  // Port 0 in the address makes the kernel choose a free port; getsockname reads it back into
  // `port_`.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, options_.bind_host.c_str(), &addr.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1024) != 0)
    throw std::runtime_error("scripted server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, once `port_` and `tls_ctx_` are final, because it reads them from
  // its own thread.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down every open connection wakes serving threads blocked in recv or SSL_read;
    // already closed ones are skipped.
    for (auto& c : connections_)
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before `threads_` is swapped out, so no thread can be added after the
  // swap.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined outside the lock because each serving thread takes `mutex_` in `finish` before it
  // returns.
  for (auto& t : threads) t.join();
  // Freed last, after every connection's SSL object has been released in `finish`.
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string ScriptedServer::url(std::string_view path) const {
  std::string out = tls_ctx_ != nullptr ? "https://" : "http://";
  out += options_.bind_host;
  out += ':';
  out += std::to_string(port_);
  out += path;
  return out;
}

// Takes effect for requests that arrive later; a serving thread that already copied the old
// handler keeps using it for that request.
void ScriptedServer::on_request(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t ScriptedServer::connections_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ScriptedServer::most_connections_open() const {
  std::lock_guard lock(mutex_);
  return most_open_;
}

std::size_t ScriptedServer::replies_abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::size_t ScriptedServer::writer_blocked() const {
  std::lock_guard lock(mutex_);
  return writer_blocked_;
}

std::size_t ScriptedServer::pattern_bytes_sent() const {
  std::lock_guard lock(mutex_);
  return pattern_sent_;
}

// The predicate is checked under the lock before any wait, so this returns true at once if n
// requests are already recorded; false means the timeout passed.
bool ScriptedServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool ScriptedServer::wait_for_abandoned(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return abandoned_ >= n; });
}

bool ScriptedServer::wait_for_writer_blocked(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return writer_blocked_ > 0; });
}

bool ScriptedServer::wait_for_open_at_most(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ <= n; });
}

bool ScriptedServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void ScriptedServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are transient; any other error, including the one caused by the
      // destructor's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard lock(mutex_);
    // Checked under the lock the destructor holds while setting the flag, so a connection accepted
    // during teardown is closed here rather than left unjoined.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    // For example, with `open_` at 2 and `most_open_` at 2, both become 3.
    most_open_ = std::max(most_open_, ++open_);
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { serve(connection); });
    changed_.notify_all();
  }
}

namespace {

// Parses one request from the front of `buffer`, reading more as needed.
template <typename ReadMore>
std::optional<RecordedRequest> read_request(std::string& buffer, ReadMore read_more) {
  std::size_t head_end;
  // Reads until the blank line that ends the head; a peer that closes first yields nullopt.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return std::nullopt;
  std::string_view head(buffer.data(), head_end);
  RecordedRequest request;
  auto eol = head.find("\r\n");
  std::string_view request_line = head.substr(0, eol);
  // The first and last spaces bound the target, so "GET /a b HTTP/1.1" records the target "/a b".
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // A head of only a request line has no header lines.
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    auto next = rest.find("\r\n");
    request.header_lines.emplace_back(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 2);
  }
  // Drops the head and its blank line, leaving the body and any pipelined bytes in `buffer`.
  buffer.erase(0, head_end + 4);
  // Content-Length is checked before Transfer-Encoding; text that does not parse leaves the length
  // at 0, giving an empty body.
  if (auto length_text = request.header("content-length")) {
    std::size_t length = 0;
    std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    while (buffer.size() < length)
      if (!read_more()) return std::nullopt;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
  } else if (auto te = request.header("transfer-encoding"); te && same_name(*te, "chunked")) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer.find("\r\n")) == std::string::npos)
        if (!read_more()) return std::nullopt;
      std::size_t size = 0;
      // The size is hex and parsing stops at the first non-hex byte: "1a;x\r\n" gives 26.
      std::from_chars(buffer.data(), buffer.data() + line_end, size, 16);
      buffer.erase(0, line_end + 2);
      // Waits for the data plus its CRLF; the last chunk "0\r\n\r\n" consumes its size line and
      // then two bytes.
      while (buffer.size() < size + 2)
        if (!read_more()) return std::nullopt;
      request.body += buffer.substr(0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
    }
  }
  return request;
}

// Lowercase hex for chunk size lines: 300 becomes "12c".
std::string hex(std::size_t n) {
  char out[32];
  auto [end, ec] = std::to_chars(out, out + sizeof out, n, 16);
  return std::string(out, end);
}

// Linger on with a zero timeout makes the coming close send RST instead of FIN.
void reset_connection(int fd) {
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace

void ScriptedServer::serve(std::shared_ptr<Connection> c) {
  bool reset = false;
  // Runs on every exit path, under the lock, so the destructor never shuts down a descriptor that
  // close has already released.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    if (c->ssl != nullptr) {
      // No close_notify is sent when resetting, so the peer sees only the RST.
      if (!reset) SSL_shutdown(c->ssl);
      SSL_free(c->ssl);
      c->ssl = nullptr;
    }
    if (reset) reset_connection(c->fd);
    ::close(c->fd);
    c->closed = true;
    --open_;
    changed_.notify_all();
  };
  auto abandoned = [&] {
    std::lock_guard lock(mutex_);
    ++abandoned_;
    changed_.notify_all();
  };

  if (tls_ctx_ != nullptr) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(c->ssl, c->fd);
    // A failed handshake closes the connection without recording a request or counting it as
    // abandoned.
    if (SSL_accept(c->ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
  }

  auto read_more = [&] {
    char chunk[65536];
    std::size_t n = c->read_some(chunk, sizeof chunk);
    if (n == 0) return false;
    c->buffer.append(chunk, n);
    return true;
  };

  // Waits until the peer leaves (or the server stops); true when the peer left.
  auto wait_for_peer_to_leave = [&] {
    // Polls every 50 ms so that `stopping_` is noticed. A peek returning 0 or an error means the
    // peer left. Otherwise the incoming bytes, including any unparsed request, are discarded so
    // that poll does not keep firing.
    while (!stopping()) {
      pollfd p{c->fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) {
        char byte;
        ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK);
        if (n <= 0) return true;
        c->buffer.clear();
        char sink[4096];
        static_cast<void>(::recv(c->fd, sink, sizeof sink, 0));
      }
    }
    return false;
  };

  for (;;) {
    // Keep-alive: requests on one connection are served in turn until a read fails or a reply ends
    // the connection.
    auto request = read_request(c->buffer, read_more);
    if (!request) break;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      // The handler is copied so that it runs without holding the lock; with none installed, the
      // reply is 200 "{}".
      handler = handler_;
      changed_.notify_all();
    }
    Reply reply = handler ? handler(*request) : Reply::json(200, "{}");

    // Nothing is written; `finish` closes the connection with RST.
    if (reply.reset_before_head) {
      reset = true;
      break;
    }
    if (reply.stall_before_head) {
      if (wait_for_peer_to_leave()) abandoned();
      break;
    }
    if (reply.head_delay.count() > 0) std::this_thread::sleep_for(reply.head_delay);

    // The announced length counts pattern and frame bytes. A truncated ending adds 100 bytes that
    // are never sent: 20 bytes of frames announce Content-Length 120.
    std::size_t total = reply.pattern_bytes;
    for (const auto& f : reply.frames) total += f.bytes.size();
    if (reply.ending == Ending::truncated) total += 100;  // announced, never sent
    std::string head = (reply.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(reply.status) +
                       " " + reason_of(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    switch (reply.framing) {
      case Framing::content_length:
        head += "Content-Length: " + std::to_string(total) + "\r\n";
        break;
      case Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::close_delimited:
        head += "Connection: close\r\n";
        break;
      case Framing::none:
        break;
    }
    head += "\r\n";
    if (!c->write_all(head)) {
      abandoned();
      break;
    }

    auto send_piece = [&](std::string_view bytes) {
      if (reply.framing != Framing::chunked) return c->write_all(bytes);
      if (bytes.empty()) return true;  // an empty chunk would end the body
      return c->write_all(hex(bytes.size()) + "\r\n") && c->write_all(bytes) &&
             c->write_all("\r\n");
    };
    bool ok = true;
    for (const auto& f : reply.frames) {
      if (f.delay_before.count() > 0) std::this_thread::sleep_for(f.delay_before);
      // The frame's hook runs after its delay and just before its bytes are written.
      if (f.before) f.before();
      if (!(ok = send_piece(f.bytes))) break;
    }
    // The pattern body goes out through poll so that a peer that stops
    // reading shows up as a blocked writer rather than a stuck thread.
    for (std::size_t sent = 0; ok && sent < reply.pattern_bytes;) {
      std::size_t n = std::min(reply.pattern_piece, reply.pattern_bytes - sent);
      std::string piece(n, '\0');
      // Each byte is derived from its absolute offset in the body, so a client can check where in
      // the stream any byte belongs.
      for (std::size_t i = 0; i < n; ++i) piece[i] = pattern_byte(sent + i);
      std::string wire =
          reply.framing == Framing::chunked ? hex(n) + "\r\n" + piece + "\r\n" : piece;
      std::string_view rest = wire;
      bool reported = false;
      while (ok && !rest.empty()) {
        pollfd p{c->fd, POLLOUT, 0};
        // Each 200 ms timeout means the socket could not take data; `writer_blocked_` counts this
        // only once per piece.
        int r = ::poll(&p, 1, 200);
        // Checked on every round so that the destructor can end a writer whose peer never reads.
        if (stopping()) ok = false;
        if (r == 0) {
          if (!reported) {
            std::lock_guard lock(mutex_);
            ++writer_blocked_;
            changed_.notify_all();
            reported = true;
          }
          continue;
        }
        if (r < 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
          ok = false;
          break;
        }
        // A non-blocking send; EAGAIN and EINTR go back to poll instead of blocking the thread.
        ssize_t w = ::send(c->fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
      // `pattern_sent_` grows only by pieces that were written whole.
      if (ok) {
        sent += n;
        std::lock_guard lock(mutex_);
        pattern_sent_ += n;
      }
    }
    if (!ok) {
      abandoned();
      break;
    }

    if (reply.ending == Ending::truncated) {
      // Chunked truncation announces a 0x400 (1024) byte chunk, sends the 5 bytes "short" and
      // closes; other framings just close short of the announced length.
      if (reply.framing == Framing::chunked) static_cast<void>(c->write_all("400\r\nshort"));
      break;
    }
    if (reply.ending == Ending::reset) {
      reset = true;
      break;
    }
    if (reply.ending == Ending::stall) {
      if (wait_for_peer_to_leave()) abandoned();
      break;
    }
    // The zero-size chunk ends a chunked body and leaves the connection open for the next request.
    if (reply.framing == Framing::chunked && !c->write_all("0\r\n\r\n")) {
      abandoned();
      break;
    }
    // These framings end the body by closing, so no further request is read on this connection.
    if (reply.framing == Framing::close_delimited || reply.framing == Framing::none) break;
  }
  finish();
}

// Binds loopback port 0, reads back the port the kernel gave and closes the socket, returning a
// port that was free at that moment; no socket holds it afterwards.
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace velmar_test
