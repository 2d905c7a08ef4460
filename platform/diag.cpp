#include "platform/diag.hpp"

#include <charconv>
#include <cmath>
#include <thread>

namespace velmar_platform::diag {

constinit std::atomic<Receiver*> detail::installed_receiver{nullptr};

namespace {

constexpr std::string_view level_names[] = {"error", "warn", "info", "debug", "trace"};
static_assert(std::size(level_names) == static_cast<std::size_t>(Level::trace) + 1);

// Emissions between reading the receiver and returning from it. set_receiver waits for this
// to drain so that a removed receiver can be destroyed. The increment comes before the load
// of the receiver and both use the default (sequentially consistent) order: if an emitter read
// the old receiver, its increment is ordered before the exchange, so the remover sees it.
constinit std::atomic<std::uint32_t> in_flight{0};

}  // namespace

std::string_view level_name(Level level) noexcept {
  return level_names[static_cast<std::size_t>(level)];
}

void append_value_text(std::string& out, const Value& value) {
  char buf[32];
  std::to_chars_result res{buf, {}};
  switch (value.kind()) {
    case Value::Kind::text:
      out.append(value.text());
      return;
    case Value::Kind::boolean:
      out.append(value.boolean() ? "true" : "false");
      return;
    case Value::Kind::unsigned_integer:
      res = std::to_chars(buf, buf + sizeof buf, value.unsigned_integer());
      break;
    case Value::Kind::signed_integer:
      res = std::to_chars(buf, buf + sizeof buf, value.signed_integer());
      break;
    case Value::Kind::real:
      // to_chars spells a NaN with its sign bit ("-nan"); one spelling is enough.
      if (std::isnan(value.real())) {
        out.append("nan");
        return;
      }
      res = std::to_chars(buf, buf + sizeof buf, value.real());
      break;
  }
  out.append(buf, res.ptr);
}

std::string value_text(const Value& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

Receiver* set_receiver(Receiver* receiver) noexcept {
  Receiver* previous = detail::installed_receiver.exchange(receiver);
  if (previous != nullptr) {
    // Waits for every emission in flight, including ones already on the new receiver; they
    // are short, so a plain yield loop is enough and needs no wake-up from the emitters.
    while (in_flight.load() != 0) std::this_thread::yield();
  }
  return previous;
}

void dispatch(std::string_view target, Level level, std::string_view message,
              std::span<const Field> fields) noexcept {
  in_flight.fetch_add(1);
  if (Receiver* receiver = detail::installed_receiver.load()) {
    receiver->receive(Event{target, level, message, fields});
  }
  in_flight.fetch_sub(1);
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [key, text] : fields) {
    if (key == name) return text;
  }
  return std::nullopt;
}

ScopedCapture::ScopedCapture() : previous_(set_receiver(this)) {}

ScopedCapture::~ScopedCapture() {
  set_receiver(previous_);
}

void ScopedCapture::receive(const Event& event) noexcept {
  try {
    CapturedEvent copy{std::string(event.target), event.level, std::string(event.message), {}};
    copy.fields.reserve(event.fields.size());
    for (const Field& f : event.fields) {
      copy.fields.emplace_back(std::string(f.name), value_text(f.value));
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(copy));
  } catch (...) {
    // Out of memory while copying: the event is lost, the emitting code carries on.
  }
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> ScopedCapture::events_for(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const CapturedEvent& e : events_) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

}  // namespace velmar_platform::diag
