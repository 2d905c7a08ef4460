#include "platform/http.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/once.hpp"

namespace velmar_platform::http {

namespace {

constexpr std::array<std::string_view, 5> error_texts = {
    "builder error",
    "error sending request",
    "error following redirect",
    "error decoding response body",
    "unsolicited protocol switch (101)",
};
static_assert(error_texts.size() == static_cast<std::size_t>(ErrorKind::switched) + 1);

// Headers the client decides: the message framing and the connection (a
// caller's copy could smuggle a second request), and the content codings it
// asks for (a caller's list could invite one it cannot decode).
constexpr std::array<std::string_view, 8> client_owned_headers = {
    "content-length", "transfer-encoding", "connection", "te",
    "expect",         "upgrade",           "host",       "accept-encoding",
};

// Sent only to the origin the caller named: a redirect elsewhere drops them.
constexpr std::array<std::string_view, 5> credential_headers = {
    "authorization", "x-api-key", "x-goog-api-key", "cookie", "proxy-authorization",
};

constexpr int max_redirects = 10;

// Easy handles kept for reuse (per lane); beyond this many idle ones they are freed.
constexpr std::size_t max_spare_handles = 256;

// Lanes: I/O threads, each with its own multi handle. One lane runs out of
// CPU long before the loopback does (most of its time goes to curl building
// requests and parsing heads), so concurrent load is spread over several.
// The cap bounds a client's per-lane pools, which are allocated up front.
constexpr std::size_t max_lanes = 8;
constexpr std::size_t default_max_lanes = 4;

// A client keeps routing to its first lane while fewer than this many of its
// transfers are in flight there; beyond, to its least loaded lane. A caller
// alone thus always lands on the same lane and reuses one connection.
constexpr std::size_t lane_room = 4;

// The lanes take at most this share of the open-file soft limit for their
// exchanges in flight (one connection each), and each lane may run at least
// the second figure whatever the limit. A soft limit reported as unlimited
// counts as the third.
constexpr std::size_t open_files_divisor = 4;
constexpr std::size_t min_connections_per_lane = 8;
constexpr rlim_t unlimited_open_files = rlim_t{1} << 20;

// Connections a pool keeps when an exchange ends (in use or idle); beyond
// this, the one idle longest is closed. Enough that a few dozen concurrent
// callers reuse theirs from one call to the next; a burst of thousands
// leaves no more behind.
constexpr std::size_t max_pool_connections = 64;

constexpr std::chrono::milliseconds default_idle{90'000};

// The longest a lane sleeps in curl_multi_poll while nothing happens.
constexpr std::chrono::milliseconds max_poll_wait{1000};

// A stalled consumer costs at most this many frames (each at most curl's
// 16 KiB write size) plus what curl holds while the transfer is paused.
constexpr std::size_t max_queued_frames = 4;

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Removes "user:password@" from a URL so that it can appear in an error text.
std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(authority + at + 1));
  return out;
}

std::string env_either(const char* lower_name, const char* upper_name) {
  if (const char* v = std::getenv(lower_name); v != nullptr && *v != '\0') return v;
  if (upper_name != nullptr) {
    if (const char* v = std::getenv(upper_name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Header validation happens on the caller's task, before anything reaches
// the I/O thread: an invalid header must never be half-sent.
std::expected<Headers, Error> checked_headers(const Headers& given) {
  Headers out;
  out.reserve(given.size() + 1);
  bool has_content_type = false;
  for (const auto& header : given) {
    if (!valid_header_name(header.name) || !valid_header_value(header.value)) {
      return std::unexpected(Error{ErrorKind::builder, {}});
    }
    std::string name = lower(header.name);
    if (listed(client_owned_headers, name)) continue;
    if (name == "content-type") has_content_type = true;
    out.push_back(Header{std::move(name), std::string(trim_ows(header.value))});
  }
  if (!has_content_type) out.push_back(Header{"content-type", "application/json"});
  return out;
}

// ---------------------------------------------------------------------------
// Owning types for curl handles

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
};

struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
};

// Parses `text`, relative to `base` when one is given; only http and https.
// Runs on the I/O thread.
std::optional<UrlParts> parse_http_url(const std::string& text, const std::string* base) {
  // curl would read only what comes before a NUL: another URL than the one given.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  UrlPtr handle(curl_url());
  if (!handle) return std::nullopt;
  if (base != nullptr && curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto get = [&](CURLUPart part, unsigned flags, std::string& out) {
    CurlText value;
    if (curl_url_get(handle.get(), part, &value.text, flags) != CURLUE_OK) return false;
    out = value.text;
    return true;
  };
  if (!get(CURLUPART_SCHEME, 0, parts.scheme)) return std::nullopt;
  parts.scheme = lower(parts.scheme);
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  if (!get(CURLUPART_HOST, 0, parts.host) || parts.host.empty()) return std::nullopt;
  parts.host = lower(parts.host);
  if (!get(CURLUPART_PORT, CURLU_DEFAULT_PORT, parts.port)) return std::nullopt;
  if (base == nullptr) {
    parts.url = text;  // as the caller wrote it: that is what error texts show
  } else if (!get(CURLUPART_URL, 0, parts.url)) {
    return std::nullopt;
  }
  return parts;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers)
    if (equals_ignore_case(header.name, name)) return std::string_view(header.value);
  return std::nullopt;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string Error::text() const {
  std::string out(error_texts[static_cast<std::size_t>(kind)]);
  if (!url.empty() &&
      (kind == ErrorKind::send || kind == ErrorKind::redirect || kind == ErrorKind::switched)) {
    out += " for url (";
    out += url;
    out += ')';
  }
  return out;
}

Environment Environment::from_process() {
  Environment env;
  env.http_proxy = env_either("http_proxy", "HTTP_PROXY");
  env.https_proxy = env_either("https_proxy", "HTTPS_PROXY");
  env.all_proxy = env_either("all_proxy", "ALL_PROXY");
  env.no_proxy = env_either("no_proxy", "NO_PROXY");
  env.ssl_cert_file = env_either("SSL_CERT_FILE", nullptr);
  env.ssl_cert_dir = env_either("SSL_CERT_DIR", nullptr);
  return env;
}

// ---------------------------------------------------------------------------
// Client state and transfers

namespace {

// Numbers clients so that their first lanes take turns.
constinit std::atomic<std::size_t> clients_made{0};

}  // namespace

struct Client::State {
  explicit State(ClientOptions o) : options(std::move(o)), first_lane(clients_made.fetch_add(1)) {}
  ~State();

  // What the client keeps on one lane. curl cannot share a connection cache
  // between threads, so each lane has its own.
  struct LanePool {
    // Transfers routed here and not yet finished. Raised under `route_mutex`,
    // lowered by the lane's thread.
    std::atomic<std::size_t> in_flight{0};
    // Lane thread only. The pool: a curl share holding the connection cache
    // (and DNS and TLS session caches), made at the lane's first transfer
    // and dropped by the lane once it has been idle for `idle_timeout`.
    CURLSH* share = nullptr;
    pid_t share_pid = 0;
    // Lane thread only. When the pool's last exchange ended.
    std::chrono::steady_clock::time_point last_used{};
    // Lane thread only. The URL parsed last and its parts (nullopt: unusable).
    // A client posts to the same few URLs over and over, and parsing one costs
    // about a tenth of the I/O thread's whole work for an exchange.
    std::string parsed_url;
    std::optional<UrlParts> parsed_parts;
  };

  const ClientOptions options;
  const std::size_t first_lane;  // modulo the lane count
  // A leaf. Held while a lane is chosen and its count raised, so that
  // concurrent callers see each other's choice and spread evenly.
  std::mutex route_mutex;
  std::array<LanePool, max_lanes> pools;
  std::atomic<unsigned> lanes_used{0};  // one bit per lane ever routed to
};

namespace {

class Lane;

enum class Mode : std::uint8_t { whole, streaming };

struct Transfer;
using TransferQueue = std::list<std::shared_ptr<Transfer>>;

struct Transfer {
  Transfer(std::shared_ptr<Client::State> c, Mode m, Request r, Headers h)
      : client(std::move(c)),
        mode(m),
        url(std::move(r.url)),
        headers(std::move(h)),
        origin_headers(std::move(r.origin_headers)),
        body(std::move(r.body)) {
    for (auto& name : origin_headers) name = lower(name);
  }

  // Fixed before the transfer is queued, then owned by the I/O thread.
  std::shared_ptr<Client::State> client;
  const Mode mode;
  Lane* lane = nullptr;  // every command for the transfer goes there
  std::size_t lane_index = 0;

  // Set before the transfer is queued, then I/O thread only. True while the
  // transfer counts in its lane's `in_flight`.
  bool counted = false;
  // I/O thread only. Waiting for a free place on its lane, at `queue_slot`.
  bool queued = false;
  TransferQueue::iterator queue_slot{};
  // Set by the waiting side the moment its caller gives up, before it queues
  // the abort: a place may come free, and the lane reach this transfer in its
  // queue, while that command still waits in the lane's inbox.
  std::atomic<bool> abandoned{false};
  // The calling task's (set before the transfer is queued): raised as soon as
  // the call is given up, before the task has even seen its cancellation.
  std::shared_ptr<const rt::GiveUpNotice> notice;

  // I/O thread only.
  std::string url;  // of the current hop
  Headers headers;
  std::vector<std::string> origin_headers;  // lower case
  std::string body;
  bool is_post = true;
  int redirects = 0;
  EasyPtr easy;
  SlistPtr header_list;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool attached = false;
  std::uint16_t pending_status = 0;
  Headers pending_headers;
  bool head_published = false;
  bool follow = false;  // the current response is a redirect that will be followed
  std::string follow_url;
  std::uint16_t follow_status = 0;
  std::optional<Error> failure;  // decided by a callback that then aborted the transfer
  std::size_t body_bytes = 0;
  std::string whole_body;  // handed over once `finished` is set
  // Whole mode: a non-2xx body stops at the client's error-body limit. Set
  // before the transfer is queued.
  bool cap_error_body = false;
  bool body_cut = false;  // stopped at that limit on purpose: not a failure

  // Shared with the waiting task; guarded by `mutex` (a leaf).
  std::mutex mutex;
  rt::WaitList waiters;  // the one task waiting for the head, the end or a frame
  bool head_ready = false;
  Head head;
  std::deque<std::string> frames;
  bool paused = false;
  bool unpause_requested = false;
  bool finished = false;
  // Never started because its call was given up: the waiting task has no
  // answer to take and waits for the cancellation on its way to it.
  bool given_up = false;
  bool error_taken = false;
  std::optional<Error> error;
};

struct Command {
  enum class Kind : std::uint8_t { add, unpause, abort, release_share };
  Kind kind;
  std::shared_ptr<Transfer> transfer;
  CURLSH* share = nullptr;
};

// One I/O thread and its multi handle. The lanes of a process are made
// together at the first call and never destroyed; a forked child makes its own.
class Lane {
 public:
  // `capacity`: the most transfers attached at once (see `max_connections_per_lane`).
  Lane(std::size_t index, std::size_t capacity);

  void submit(Command command) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = commands_.empty();
      commands_.push_back(std::move(command));
    }
    // The loop drains the whole queue after each wake, so one wake per batch suffices.
    if (first) curl_multi_wakeup(multi_);
  }

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void handle(Command& command);
  void start(const std::shared_ptr<Transfer>& transfer);
  void launch(const std::shared_ptr<Transfer>& transfer);
  void drop_unstarted(Transfer& t);
  void admit_waiting();
  void close_idle_pools(const Client::State* pressed_by = nullptr);
  [[nodiscard]] int poll_wait_ms() const;
  std::optional<Error> configure_hop(Transfer& t);
  void on_done(CURL* easy, CURLcode code);
  void finish(Transfer& t, std::optional<Error> error);
  // Ends a transfer whose work failed; never throws.
  void fail(Transfer& t) noexcept;
  void detach(Transfer& t);
  void hand_over(rt::Wakeups woken);
  void resume_handed_over();

  CURLM* multi_;
  pid_t pid_;
  std::size_t index_;
  std::mutex mutex_;  // leaf; guards commands_
  std::vector<Command> commands_;
  // Wakes handed to the runtime and not yet taken by a worker. While a
  // taker is on its way, later turns add to its batch instead of waking
  // another worker.
  std::mutex handover_mutex_;  // leaf; guards the two below
  rt::Wakeups handover_;
  bool handover_posted_ = false;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> live_;  // I/O thread only
  // Finished easy handles, reset and kept for the next transfers: making one
  // costs more than the whole exchange on a warm connection. I/O thread only.
  std::vector<EasyPtr> spare_;
  // I/O thread only, like everything below. At most `capacity_` transfers
  // are in `live_`; the rest wait here in arrival order. An aborted one
  // leaves at once, and one whose caller has gone is skipped.
  const std::size_t capacity_;
  TransferQueue waiting_;
  // Clients with a pool on this lane, for closing the idle ones. Weak: a
  // client's destructor releases its pools itself.
  std::vector<std::weak_ptr<Client::State>> pools_;
  Clock::time_point now_{};  // read once per turn of the loop
  Clock::time_point next_idle_check_ = Clock::time_point::max();
};

class Lanes {
 public:
  // The lanes of this process, made at the first call.
  static Lanes& get();

  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] Lane& lane(std::size_t index) const noexcept { return *lanes_[index]; }

 private:
  Lanes(std::size_t count, std::size_t capacity) : count_(count), capacity_(capacity) {
    for (std::size_t i = 0; i < count_; ++i)
      lanes_[i] = new Lane(i, capacity_);  // leaked with `this`
  }

  std::size_t count_;
  std::size_t capacity_;
  std::array<Lane*, max_lanes> lanes_{};
};

constinit once::PerProcess<Lanes> the_lanes{"http lanes"};

// Tasks woken by the I/O thread during one turn of its loop. They are handed
// to the runtime together at the end of the turn, because waking a sleeping
// worker costs the waker a system call and the I/O thread is the bottleneck.
thread_local rt::Wakeups* io_thread_wakeups = nullptr;

void wake_from_io_thread(rt::Wakeups wakeups) {
  if (io_thread_wakeups != nullptr) {
    io_thread_wakeups->absorb(std::move(wakeups));
  }  // else: `wakeups` resumes its tasks as it goes out of scope
}

std::size_t configured_lane_count() {
  if (const char* setting = std::getenv("VELMAR_HTTP_LANES")) {
    std::string_view text = trim_ows(setting);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc{} && end == text.data() + text.size() && n > 0)
      return std::min(n, max_lanes);
  }
  // Half the CPUs: the runtime's workers, the peer and the lanes share them.
  return std::clamp<std::size_t>(rt::usable_cpus() / 2, 1, default_max_lanes);
}

// Each connection costs a file. Without a cap, a burst of concurrent calls
// opens one per call until the process runs out of files, and then every
// other file the host opens fails as well.
std::size_t lane_capacity(std::size_t lanes) {
  rlimit limit{};
  rlim_t files = unlimited_open_files;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    files = std::min(limit.rlim_cur, unlimited_open_files);
  return std::max(min_connections_per_lane,
                  static_cast<std::size_t>(files) / open_files_divisor / lanes);
}

// `now + duration`, or the far end of time where that would overflow.
std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point now,
                                            std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  if (duration.count() <= 0) return now;
  if (duration >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(duration);
}

Lanes& Lanes::get() {
  return the_lanes.get([] {
    // curl_global_init runs once per process image and is never undone: there
    // is no moment at exit when no transfer might still run. It also has to
    // finish before a second thread calls curl.
    static_cast<void>(curl_global_init(CURL_GLOBAL_DEFAULT));
    const std::size_t count = configured_lane_count();
    return new Lanes(count, lane_capacity(count));
  });
}

Lane::Lane(std::size_t index, std::size_t capacity)
    : multi_(curl_multi_init()), pid_(::getpid()), index_(index), capacity_(capacity) {
  // curl's own default keeps four connections per attached transfer, which
  // after a burst is every connection the burst opened.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(std::min(capacity_, max_pool_connections)));
  // Counted per pool: a new connection (to another host, say) closes the
  // pool's oldest idle one first rather than adding to them. The queue in
  // `start` keeps the connections in use within it, so curl never has to
  // hold a transfer back for want of one.
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(capacity_));
  std::thread([this] { run(); }).detach();
}

// Callbacks: they only move bytes into the transfer and return.

std::uint16_t status_of_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view rest = line.substr(space + 1);
  unsigned value = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    value = value * 10 + static_cast<unsigned>(rest[digits] - '0');
    ++digits;
  }
  return digits == 3 ? static_cast<std::uint16_t>(value) : 0;
}

// Whether the body of a final response runs until the connection closes:
// no chunked coding last in "transfer-encoding" and no "content-length" (a
// transfer coding without chunked last is close-delimited even beside a
// length). HTTP/2 and later frame every body themselves.
bool body_ends_at_close(CURL* easy, std::uint16_t status, const Headers& headers) {
  if (status < 200 || status == 204 || status == 304) return false;
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  if (version >= CURL_HTTP_VERSION_2_0) return false;
  std::optional<std::string_view> coding;
  bool has_length = false;
  for (const auto& header : headers) {
    if (header.name == "transfer-encoding") coding = header.value;
    if (header.name == "content-length") has_length = true;
  }
  if (!coding) return !has_length;
  const std::size_t comma = coding->rfind(',');
  const std::string_view last =
      comma == std::string_view::npos ? *coding : coding->substr(comma + 1);
  return !equals_ignore_case(trim_ows(last), "chunked");
}

// Whether the body comes in a content coding other than identity. curl
// decodes every coding it reads (and fails on one it cannot), so the body
// handed over is then not the one these headers describe.
bool has_content_coding(const Headers& headers) {
  for (const auto& header : headers) {
    if (header.name != "content-encoding") continue;
    std::string_view rest = header.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trim_ows(rest.substr(0, comma));
      if (!coding.empty() && !equals_ignore_case(coding, "identity")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

void publish_head(Transfer& t) {
  t.head_published = true;
  // From the headers as they came: the framing is that of the coded bytes.
  const bool ends_at_close = body_ends_at_close(t.easy.get(), t.pending_status, t.pending_headers);
  if (has_content_coding(t.pending_headers)) {
    // A reader or a forwarder must not take the coded length or coding for
    // the decoded bytes.
    std::erase_if(t.pending_headers, [](const Header& h) {
      return h.name == "content-encoding" || h.name == "content-length";
    });
  }
  rt::Wakeups wake;
  {
    std::lock_guard lock(t.mutex);
    t.head = Head{t.pending_status, std::move(t.pending_headers), ends_at_close};
    t.head_ready = true;
    wake = t.waiters.wake_all();
  }
  wake_from_io_thread(std::move(wake));
}

// Whether following `url` to `target` would send the request, its headers
// and its body in clear text after the caller chose TLS.
bool leaves_tls(const std::string& url, const UrlParts& target) {
  if (target.scheme != "http") return false;
  auto here = parse_http_url(url, nullptr);
  return !here || here->scheme == "https";
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The blank line after a response's headers. False aborts the transfer.
bool on_head_end(Transfer& t) {
  if (t.pending_status == 0) {
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    t.pending_status = static_cast<std::uint16_t>(code);
  }
  if (t.pending_status == 101) {
    // No "upgrade" is ever sent, so no switch was asked for; what follows is
    // not HTTP and must not pass for the body of an answer.
    t.failure = Error{ErrorKind::switched, redact_url(t.url)};
    return false;
  }
  if (t.pending_status >= 100 && t.pending_status < 200) {
    t.pending_headers.clear();
    t.pending_status = 0;
    return true;
  }
  if (is_redirect(t.pending_status)) {
    if (auto location = find_header(t.pending_headers, "location")) {
      if (t.redirects >= max_redirects) {
        t.failure = Error{ErrorKind::redirect, redact_url(t.url)};
        return false;
      }
      auto target = parse_http_url(std::string(*location), &t.url);
      if (!target || leaves_tls(t.url, *target)) {
        t.failure = Error{ErrorKind::redirect, redact_url(t.url)};
        return false;
      }
      t.follow = true;
      t.follow_url = std::move(target->url);
      t.follow_status = t.pending_status;
      return true;
    }
  }
  publish_head(t);
  return true;
}

std::size_t read_header(Transfer& t, char* data, std::size_t length) {
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t.head_published) return length;  // trailers of a chunked body: not part of the head
  if (line.starts_with("HTTP/")) {
    t.pending_headers.clear();
    t.pending_status = status_of_line(line);
    return length;
  }
  if (line.empty()) return on_head_end(t) ? length : 0;
  if ((line.front() == ' ' || line.front() == '\t') && !t.pending_headers.empty()) {
    auto& last = t.pending_headers.back().value;  // an obsolete folded continuation
    last += ' ';
    last += trim_ows(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t.pending_headers.push_back(Header{lower(trim_ows(line.substr(0, colon))),
                                     std::string(trim_ows(line.substr(colon + 1)))});
  return length;
}

std::size_t read_body(Transfer& t, char* data, std::size_t length) {
  if (t.follow) return length;  // the body of a redirect we follow is of no interest
  if (!t.head_published) publish_head(t);
  if (t.mode == Mode::whole) {
    const auto& options = t.client->options;
    bool error_body = t.cap_error_body && (t.pending_status < 200 || t.pending_status > 299);
    std::size_t limit = error_body ? std::min(options.max_body_bytes, options.max_error_body_bytes)
                                   : options.max_body_bytes;
    if (length > limit - t.whole_body.size()) {
      if (error_body) {
        // Returning short aborts the transfer and closes its connection.
        t.whole_body.append(data, limit - t.whole_body.size());
        t.body_cut = true;
        return 0;
      }
      t.failure = Error{ErrorKind::decode, {}};
      return 0;
    }
    t.whole_body.append(data, length);
    return length;
  }
  rt::Wakeups wake;
  {
    std::lock_guard lock(t.mutex);
    if (t.frames.size() >= max_queued_frames) {
      // curl keeps these bytes and hands them over again after the unpause.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.frames.emplace_back(data, length);
    wake = t.waiters.wake_all();
  }
  wake_from_io_thread(std::move(wake));
  return length;
}

// The error a transfer ends with when the work for it on the I/O thread
// fails (it can only run out of memory): a send error before the head, a
// decode error after it. Never throws; the URL is left out if even that
// copy cannot be made.
Error transfer_failure(const Transfer& t) noexcept {
  if (t.head_published) return Error{ErrorKind::decode, {}};
  Error error{ErrorKind::send, {}};
  try {
    error.url = redact_url(t.url);
  } catch (...) {  // the error without its URL is still the right error
  }
  return error;
}

// curl's header and write callbacks around `read`. They are called from C:
// nothing may escape them. A failure aborts the transfer (returning a count
// other than the one handed over does) and decides its error.
template <std::size_t (*read)(Transfer&, char*, std::size_t)>
std::size_t callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return read(t, data, size * count);
  } catch (...) {
    t.failure = transfer_failure(t);
    return 0;
  }
}

// curl's idle age of a connection, in whole seconds: at least one.
long idle_seconds(std::chrono::milliseconds idle) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(idle).count();
  return static_cast<long>(std::clamp<std::chrono::seconds::rep>(seconds, 1, 1L << 30));
}

std::string header_line(const Header& header) {
  // "name:" would delete a header in curl; "name;" sends it with an empty value.
  if (header.value.empty()) return header.name + ";";
  return header.name + ": " + header.value;
}

void Lane::run() {
  // Named for profilers and debuggers; a failure is harmless.
  std::array<char, 16> name{};
  std::snprintf(name.data(), name.size(), "velmar-http-%zu", index_);
  static_cast<void>(::pthread_setname_np(::pthread_self(), name.data()));
  rt::Wakeups woken;
  io_thread_wakeups = &woken;
  std::vector<Command> batch;
  // Nothing may leave the thread's entry: a failure (running out of memory)
  // ends the transfer it happened for, and the lane goes on serving the others.
  for (;;) {
    now_ = Clock::now();
    if (now_ >= next_idle_check_) close_idle_pools();
    {
      std::lock_guard lock(mutex_);
      batch.swap(commands_);
    }
    for (auto& command : batch) {
      try {
        handle(command);
      } catch (...) {
        if (command.transfer) fail(*command.transfer);
      }
    }
    batch.clear();
    admit_waiting();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Copied out: the message is invalid once its handle is removed.
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      try {
        on_done(easy, code);
      } catch (...) {
        void* user = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
        if (auto it = live_.find(static_cast<Transfer*>(user)); it != live_.end()) {
          const std::shared_ptr<Transfer> keep = it->second;
          fail(*keep);
        }
      }
    }
    // Added now, the transfers that took the places freed above start in
    // this turn's poll, which then returns at once.
    admit_waiting();
    try {
      if (woken.size() > 0) hand_over(std::exchange(woken, rt::Wakeups{}));
    } catch (...) {  // the batch resumed its tasks here, on its way out
    }
    curl_multi_poll(multi_, nullptr, 0, poll_wait_ms(), nullptr);
  }
}

int Lane::poll_wait_ms() const {
  if (next_idle_check_ == Clock::time_point::max()) return static_cast<int>(max_poll_wait.count());
  // Rounded up: waking a little early would only spin until the moment comes.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_idle_check_ - now_);
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, max_poll_wait.count()));
}

void Lane::admit_waiting() {
  while (!waiting_.empty() && live_.size() < capacity_) {
    std::shared_ptr<Transfer> t = std::move(waiting_.front());
    waiting_.pop_front();
    t->queued = false;
    try {
      launch(t);
    } catch (...) {
      fail(*t);
    }
  }
}

// curl 7.88 closes an idle connection only when a later transfer looks for
// one, so a pool left alone would keep its sockets for as long as the
// process lives. Dropping the share closes them all at once; the pool's next
// transfer makes a new one. Closes the pools idle for their client's
// `idle_timeout`; with `pressed_by`, every pool without a transfer but that
// client's, whose own caps then keep the lane within its capacity.
void Lane::close_idle_pools(const Client::State* pressed_by) {
  next_idle_check_ = Clock::time_point::max();
  std::erase_if(pools_, [&](const std::weak_ptr<Client::State>& weak) {
    const std::shared_ptr<Client::State> client = weak.lock();
    if (!client) return true;
    auto& pool = client->pools[index_];
    if (pool.share == nullptr || pool.share_pid != pid_) return true;
    const std::chrono::milliseconds idle = client->options.idle_timeout;
    const Clock::time_point due = later(pool.last_used, idle);
    const bool closing = pressed_by != nullptr ? client.get() != pressed_by : now_ >= due;
    if (!closing) {
      next_idle_check_ = std::min(next_idle_check_, due);
      return false;
    }
    // Refused while a transfer still uses the share (a long stream); the
    // pool is looked at again after another idle period, or when that
    // transfer ends.
    if (curl_share_cleanup(pool.share) != CURLSHE_OK) {
      next_idle_check_ = std::min(next_idle_check_, later(now_, idle));
      return false;
    }
    pool.share = nullptr;
    return true;
  });
}

void Lane::fail(Transfer& t) noexcept {
  try {
    finish(t, transfer_failure(t));
  } catch (...) {  // finish has marked the transfer finished before anything that can fail
  }
}

// One worker takes the wakes; the I/O thread goes straight back to the
// sockets. Each woken task usually only queues its next command, so waking a
// worker per task would cost more than the tasks' work.
void Lane::hand_over(rt::Wakeups woken) {
  bool post = false;
  {
    std::lock_guard lock(handover_mutex_);
    handover_.absorb(std::move(woken));
    post = !std::exchange(handover_posted_, true);
  }
  // `this` outlives the handler: lanes are never destroyed.
  if (post) boost::asio::post(rt::Runtime::get().executor(), [this] { resume_handed_over(); });
}

void Lane::resume_handed_over() {
  rt::Wakeups batch;
  {
    std::lock_guard lock(handover_mutex_);
    batch = std::exchange(handover_, rt::Wakeups{});
    // Cleared on taking, not after resuming: the next turn's wakes then go to
    // another worker rather than wait behind this batch.
    handover_posted_ = false;
  }
  batch.resume_here();
}

void Lane::handle(Command& command) {
  switch (command.kind) {
    case Command::Kind::add:
      start(command.transfer);
      break;
    case Command::Kind::unpause: {
      Transfer& t = *command.transfer;
      if (!t.attached) break;
      {
        std::lock_guard lock(t.mutex);
        t.paused = false;
        t.unpause_requested = false;
      }
      // May call read_body at once, which takes the transfer's mutex itself.
      curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
      break;
    }
    case Command::Kind::abort: {
      Transfer& t = *command.transfer;
      if (t.queued) {
        waiting_.erase(t.queue_slot);
        t.queued = false;
        drop_unstarted(t);
        break;
      }
      if (!t.attached) break;
      // Removing an unfinished transfer makes curl close its connection
      // rather than pool it: the peer sees the abort.
      finish(t, Error{ErrorKind::decode, {}});
      break;
    }
    case Command::Kind::release_share:
      curl_share_cleanup(command.share);
      break;
  }
}

void Lane::start(const std::shared_ptr<Transfer>& transfer) {
  if (live_.size() >= capacity_ || !waiting_.empty()) {
    transfer->queue_slot = waiting_.insert(waiting_.end(), transfer);
    transfer->queued = true;
    return;
  }
  launch(transfer);
}

void Lane::launch(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  {
    std::lock_guard lock(t.mutex);
    if (t.finished) return;
  }
  if (t.abandoned.load()) {
    drop_unstarted(t);
    return;
  }
  if (t.notice && t.notice->given_up()) {
    {
      std::lock_guard lock(t.mutex);
      t.given_up = true;
    }
    drop_unstarted(t);
    return;
  }
  auto& pool = t.client->pools[t.lane_index];
  if (pool.share == nullptr || pool.share_pid != pid_) {
    // A share made by a parent process holds the parent's sockets: leave it be.
    // Watched before it exists, so that no share escapes the idle check.
    pools_.push_back(t.client);
    pool.share = curl_share_init();
    pool.share_pid = pid_;
    if (pool.share != nullptr) {
      curl_share_setopt(pool.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(pool.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(pool.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  if (!spare_.empty()) {
    t.easy = std::move(spare_.back());
    spare_.pop_back();
  } else {
    t.easy.reset(curl_easy_init());
  }
  if (!t.easy) {
    finish(t, Error{ErrorKind::send, redact_url(t.url)});
    return;
  }
  if (auto error = configure_hop(t)) {
    finish(t, std::move(error));
    return;
  }
  // A lane running full may need a new connection for this transfer: the
  // idle connections of other clients' pools go first.
  if (live_.size() + 1 >= capacity_ && pools_.size() > 1) close_idle_pools(t.client.get());
  live_.emplace(&t, transfer);
  t.attached = curl_multi_add_handle(multi_, t.easy.get()) == CURLM_OK;
  if (!t.attached) {
    live_.erase(&t);
    finish(t, Error{ErrorKind::send, redact_url(t.url)});
  }
}

// Ends a transfer that was never sent because its caller has gone. The
// request goes at once: the transfer itself may live on in a command still
// queued for it or in the caller's frame.
void Lane::drop_unstarted(Transfer& t) {
  Error error{ErrorKind::send, redact_url(t.url)};
  std::string().swap(t.url);
  Headers().swap(t.headers);
  std::vector<std::string>().swap(t.origin_headers);
  std::string().swap(t.body);
  finish(t, std::move(error));
}

std::optional<Error> Lane::configure_hop(Transfer& t) {
  auto& pool = t.client->pools[t.lane_index];
  if (pool.parsed_url.empty() || pool.parsed_url != t.url) {
    pool.parsed_parts = parse_http_url(t.url, nullptr);
    pool.parsed_url = t.url;
  }
  const auto& parts = pool.parsed_parts;
  if (!parts) return Error{ErrorKind::builder, {}};
  CURL* easy = t.easy.get();
  const auto& options = t.client->options;
  const auto& env = options.environment;

  SlistPtr list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    static_cast<void>(list.release());
    list.reset(next);
    return true;
  };
  for (const auto& header : t.headers)
    if (!append(header_line(header))) return Error{ErrorKind::builder, {}};
  // Suppresses curl's own "Expect: 100-continue" for larger bodies.
  if (!append("Expect:")) return Error{ErrorKind::builder, {}};

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, to control methods and credentials
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_HEADERFUNCTION, &callback<read_header>);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &callback<read_body>);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  // Empty: every coding this curl decodes, which is then decoded.
  set(CURLOPT_ACCEPT_ENCODING, "");
  // A busy pool's own idle connections age out like an idle pool's.
  set(CURLOPT_MAXAGE_CONN, idle_seconds(options.idle_timeout));
  if (pool.share != nullptr) set(CURLOPT_SHARE, pool.share);

  // Set explicitly (empty disables): curl alone would skip upper-case HTTP_PROXY.
  const std::string& scheme_proxy = parts->scheme == "https" ? env.https_proxy : env.http_proxy;
  const std::string& proxy = scheme_proxy.empty() ? env.all_proxy : scheme_proxy;
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, env.no_proxy.c_str());
  if (!env.ssl_cert_file.empty()) set(CURLOPT_CAINFO, env.ssl_cert_file.c_str());
  if (!env.ssl_cert_dir.empty()) set(CURLOPT_CAPATH, env.ssl_cert_dir.c_str());

  if (t.is_post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, t.body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, list.get());
  if (!ok) return Error{ErrorKind::builder, {}};
  t.header_list = std::move(list);

  t.pending_status = 0;
  t.pending_headers.clear();
  t.follow = false;
  return std::nullopt;
}

void Lane::detach(Transfer& t) {
  if (t.attached) {
    curl_multi_remove_handle(multi_, t.easy.get());
    t.attached = false;
  }
}

void Lane::on_done(CURL* easy, CURLcode code) {
  void* user = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
  auto it = live_.find(static_cast<Transfer*>(user));
  if (it == live_.end()) return;
  std::shared_ptr<Transfer> keep = it->second;
  Transfer& t = *keep;

  // curl decodes a body before the write callback can drop it, so a
  // redirect whose body is not in the coding it names ends in a decoding
  // error. Nobody reads that body: the redirect is followed all the same
  // (on a new connection, since curl closes this one).
  if (t.follow && (code == CURLE_OK || code == CURLE_BAD_CONTENT_ENCODING)) {
    detach(t);
    auto before = parse_http_url(t.url, nullptr);
    auto after = parse_http_url(t.follow_url, nullptr);
    if (!before || !after) {
      finish(t, Error{ErrorKind::redirect, redact_url(t.url)});
      return;
    }
    ++t.redirects;
    if (t.follow_status == 303 ||
        (t.is_post && (t.follow_status == 301 || t.follow_status == 302))) {
      t.is_post = false;
      t.body.clear();
      std::erase_if(t.headers, [](const Header& h) { return h.name == "content-type"; });
    }
    if (before->scheme != after->scheme || before->host != after->host ||
        before->port != after->port) {
      std::erase_if(t.headers, [&](const Header& h) {
        return listed(credential_headers, h.name) ||
               std::find(t.origin_headers.begin(), t.origin_headers.end(), h.name) !=
                   t.origin_headers.end();
      });
    }
    t.url = std::move(t.follow_url);
    if (auto error = configure_hop(t)) {
      finish(t, Error{ErrorKind::redirect, redact_url(t.url)});
      return;
    }
    t.attached = curl_multi_add_handle(multi_, t.easy.get()) == CURLM_OK;
    if (!t.attached) finish(t, Error{ErrorKind::send, redact_url(t.url)});
    return;
  }

  std::optional<Error> error;
  if (t.body_cut) {
    // What was read up to the error-body limit is the answer.
  } else if (t.failure) {
    error = std::move(t.failure);
  } else if (code != CURLE_OK) {
    if (t.head_published) {
      error = Error{ErrorKind::decode, {}};
    } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      error = Error{ErrorKind::builder, {}};
    } else {
      error = Error{ErrorKind::send, redact_url(t.url)};
    }
  } else if (!t.head_published) {
    publish_head(t);  // a response without body bytes still has a head
  }
  finish(t, std::move(error));
}

void Lane::finish(Transfer& t, std::optional<Error> error) {
  detach(t);
  if (t.easy) {
    auto& pool = t.client->pools[t.lane_index];
    pool.last_used = now_;
    next_idle_check_ = std::min(next_idle_check_, later(now_, t.client->options.idle_timeout));
  }
  // The easy handle leaves the transfer here, on the I/O thread, whoever drops
  // the transfer last.
  if (t.easy && spare_.size() < max_spare_handles) {
    // Detached from the client's pool first: a reset keeps the share, and a
    // share still in use by a handle cannot be released.
    curl_easy_setopt(t.easy.get(), CURLOPT_SHARE, nullptr);
    curl_easy_reset(t.easy.get());
    try {
      spare_.push_back(std::move(t.easy));
    } catch (...) {  // not kept for reuse, then: freed just below
    }
  }
  t.easy.reset();
  t.header_list.reset();
  live_.erase(&t);  // every caller holds its own reference to `t`
  if (t.counted) {
    // Lowered only now that the connection is back in the pool: the count
    // never falls below the connections in use, so routing cannot make the
    // pool open more connections than there were callers.
    t.counted = false;
    t.client->pools[t.lane_index].in_flight.fetch_sub(1);
  }
  rt::Wakeups wake;
  {
    std::lock_guard lock(t.mutex);
    t.finished = true;
    if (!t.error) t.error = std::move(error);
    wake = t.waiters.wake_all();
  }
  wake_from_io_thread(std::move(wake));
}

// ---------------------------------------------------------------------------
// The waiting side

// Picks the transfer's lane: the client's first lane while it has room, so
// that a caller alone stays on one connection, else the client's least
// loaded lane (ties to the earlier one in the client's order).
void route(Transfer& t) {
  Lanes& lanes = Lanes::get();
  Client::State& client = *t.client;
  std::size_t count = lanes.count();
  std::size_t chosen = 0;
  {
    std::lock_guard lock(client.route_mutex);
    std::size_t first = client.first_lane % count;
    chosen = first;
    std::size_t least = client.pools[first].in_flight.load();
    for (std::size_t k = 1; k < count && least >= lane_room; ++k) {
      std::size_t i = (first + k) % count;
      std::size_t load = client.pools[i].in_flight.load();
      if (load < least) {
        chosen = i;
        least = load;
      }
    }
    client.pools[chosen].in_flight.fetch_add(1);
  }
  client.lanes_used.fetch_or(1u << chosen);
  t.lane = &lanes.lane(chosen);
  t.lane_index = chosen;
  t.counted = true;
}

// Sends a command about a started transfer to the lane that owns it. A
// transfer a parent process started is left alone in a forked child: its
// lane's thread does not exist there, and its lock may be held for good.
void tell_owner(std::shared_ptr<Transfer> t, Command::Kind kind) {
  Lane* lane = t->lane;
  if (lane->pid() != ::getpid()) return;
  lane->submit(Command{kind, std::move(t), nullptr});
}

// Aborts the transfer when the call is dropped before it hands the transfer on.
class AbortOnDrop {
 public:
  explicit AbortOnDrop(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {}
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() {
    if (!transfer_) return;
    transfer_->abandoned.store(true);
    {
      std::lock_guard lock(transfer_->mutex);
      if (transfer_->finished) return;
    }
    tell_owner(std::move(transfer_), Command::Kind::abort);
  }
  void release() { transfer_.reset(); }

 private:
  std::shared_ptr<Transfer> transfer_;
};

class HttpBody final : public BodyStream {
 public:
  explicit HttpBody(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {}
  ~HttpBody() override {
    // Frames still queued are freed with the transfer; an unfinished transfer is aborted.
    AbortOnDrop abort(std::move(transfer_));
  }

  bool ready() override {
    std::lock_guard lock(transfer_->mutex);
    return !transfer_->frames.empty() || transfer_->finished;
  }

  rt::Task<std::optional<BodyItem>> next() override { return next_impl(transfer_); }

 private:
  static rt::Task<std::optional<BodyItem>> next_impl(std::shared_ptr<Transfer> t) {
    for (;;) {
      std::optional<BodyItem> item;
      bool unpause = false;
      bool ended = false;
      {
        std::lock_guard lock(t->mutex);
        if (!t->frames.empty()) {
          item.emplace(std::move(t->frames.front()));
          t->frames.pop_front();
          // Resume once half the queue is free, not at every frame.
          if (t->paused && !t->unpause_requested && t->frames.size() <= max_queued_frames / 2) {
            t->unpause_requested = true;
            unpause = true;
          }
        } else if (t->finished) {
          ended = true;
          if (t->error && !t->error_taken) {
            t->error_taken = true;
            item.emplace(std::unexpected(*t->error));
          }
        }
      }
      if (unpause) tell_owner(t, Command::Kind::unpause);
      if (item || ended) co_return item;
      bool woken = co_await rt::park(t, &t->mutex, &t->waiters, 0,
                                     [p = t.get()] { return !p->frames.empty() || p->finished; });
      if (!woken) rt::throw_cancelled();  // the frame stays queued for the next call
    }
  }

  std::shared_ptr<Transfer> transfer_;
};

// Checks the caller's headers and makes the transfer, assigned to a lane but
// not yet submitted. `notice`: the calling task's.
std::expected<std::shared_ptr<Transfer>, Error> prepare(
    std::shared_ptr<Client::State> client, Mode mode, Request request,
    std::shared_ptr<const rt::GiveUpNotice> notice) {
  auto headers = checked_headers(request.headers);
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto t = std::make_shared<Transfer>(std::move(client), mode, std::move(request),
                                      std::move(*headers));
  t->notice = std::move(notice);
  route(*t);
  return t;
}

// A transfer never started because its call was given up answers nothing:
// the caller waits, as it would have for the answer, until the cancellation
// that gave the call up reaches it (it always comes), and unwinds as a
// cancelled or timed-out call does.
rt::Task<void> await_cancellation(std::shared_ptr<Transfer> t) {
  for (;;) {
    bool woken = co_await rt::park(t, &t->mutex, &t->waiters, 0, [] { return false; });
    if (!woken) rt::throw_cancelled();
  }
}

// Sends a whole-mode transfer and waits until it has finished.
rt::Task<std::expected<std::shared_ptr<Transfer>, Error>> run_whole(
    std::shared_ptr<Client::State> client, Request request, bool cap_error_body) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto prepared =
      prepare(std::move(client), Mode::whole, std::move(request), rt::give_up_notice(executor));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::shared_ptr<Transfer> t = std::move(*prepared);
  t->cap_error_body = cap_error_body;
  AbortOnDrop abort(t);
  t->lane->submit(Command{Command::Kind::add, t, nullptr});
  for (;;) {
    bool given_up = false;
    {
      std::lock_guard lock(t->mutex);
      if (t->finished && !t->given_up) co_return t;
      given_up = t->given_up;
    }
    if (given_up) co_await await_cancellation(t);
    bool woken =
        co_await rt::park(t, &t->mutex, &t->waiters, 0, [p = t.get()] { return p->finished; });
    if (!woken) rt::throw_cancelled();
  }
}

rt::Task<std::expected<Response, Error>> post_whole(std::shared_ptr<Client::State> client,
                                                    Request request) {
  auto done = co_await run_whole(std::move(client), std::move(request), false);
  if (!done) co_return std::unexpected(std::move(done.error()));
  Transfer& t = **done;
  std::lock_guard lock(t.mutex);
  if (t.error) co_return std::unexpected(*t.error);
  co_return Response{t.head.status, std::move(t.head.headers), std::move(t.whole_body)};
}

rt::Task<std::expected<HeadAndBody, Error>> post_whole_with_head(
    std::shared_ptr<Client::State> client, Request request) {
  auto done = co_await run_whole(std::move(client), std::move(request), true);
  if (!done) co_return std::unexpected(std::move(done.error()));
  Transfer& t = **done;
  std::lock_guard lock(t.mutex);
  if (!t.head_ready) co_return std::unexpected(t.error.value_or(Error{ErrorKind::send, {}}));
  HeadAndBody out{std::move(t.head), std::move(t.whole_body)};
  if (t.error) out.body = std::unexpected(*t.error);
  co_return out;
}

rt::Task<std::expected<StreamingResponse, Error>> post_stream(std::shared_ptr<Client::State> client,
                                                              Request request) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto prepared =
      prepare(std::move(client), Mode::streaming, std::move(request), rt::give_up_notice(executor));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::shared_ptr<Transfer> t = std::move(*prepared);
  AbortOnDrop abort(t);
  t->lane->submit(Command{Command::Kind::add, t, nullptr});
  for (;;) {
    bool given_up = false;
    {
      std::lock_guard lock(t->mutex);
      if (t->head_ready) {
        abort.release();
        co_return StreamingResponse{t->head, std::make_unique<HttpBody>(t)};
      }
      given_up = t->given_up;
      if (t->finished && !given_up)
        co_return std::unexpected(t->error.value_or(Error{ErrorKind::send, {}}));
    }
    if (given_up) co_await await_cancellation(t);
    bool woken = co_await rt::park(t, &t->mutex, &t->waiters, 0,
                                   [p = t.get()] { return p->head_ready || p->finished; });
    if (!woken) rt::throw_cancelled();
  }
}

}  // namespace

Client::State::~State() {
  // The share may only go once no transfer uses it, which holds now: every
  // transfer keeps this state alive. It is released on the I/O thread.
  // Each is released on its own lane's thread.
  pid_t pid = ::getpid();
  for (std::size_t i = 0; i < pools.size(); ++i) {
    if (pools[i].share != nullptr && pools[i].share_pid == pid)
      Lanes::get().lane(i).submit(Command{Command::Kind::release_share, nullptr, pools[i].share});
  }
}

Client::Client(ClientOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Client::~Client() = default;

std::size_t Client::lanes_used() const {
  return static_cast<std::size_t>(std::popcount(state_->lanes_used.load()));
}

std::size_t lane_count() {
  return Lanes::get().count();
}

std::size_t max_connections_per_lane() {
  return Lanes::get().capacity();
}

std::chrono::milliseconds default_idle_timeout() {
  // Read once, so that every client of the process agrees.
  static const std::chrono::milliseconds timeout = [] {
    if (const char* setting = std::getenv("VELMAR_HTTP_IDLE_MS")) {
      std::string_view text = trim_ows(setting);
      std::chrono::milliseconds::rep n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc{} && end == text.data() + text.size() && n > 0)
        return std::chrono::milliseconds(n);
    }
    return default_idle;
  }();
  return timeout;
}

rt::Task<std::expected<Response, Error>> Client::post(Request request) const {
  return post_whole(state_, std::move(request));
}

rt::Task<std::expected<HeadAndBody, Error>> Client::post_with_head(Request request) const {
  return post_whole_with_head(state_, std::move(request));
}

rt::Task<std::expected<StreamingResponse, Error>> Client::post_streaming(Request request) const {
  return post_stream(state_, std::move(request));
}

}  // namespace velmar_platform::http
