#pragma once

// Structured diagnostics: events with a target, a level, a message and named fields.
//
// The library never prints anything. An event goes to the one receiver that the embedding
// program installed, on the emitting thread, or nowhere: with no receiver installed an emit
// costs one relaxed atomic load and the field list is not assembled. Field values that take
// work to compute (formatting, copying) belong in emit_with, whose callable is not even run.
//
//   diag::warn("velmar.usage.absurd_count", "usage count above ceiling",
//              diag::Field{"key", key}, diag::Field{"count", count});
//   diag::emit_with("velmar.x", diag::Level::debug, "costly", [&] {
//     return std::array{diag::Field{"dump", dump_text}};  // runs only when someone listens
//   });

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar_platform::diag {

enum class Level : std::uint8_t { error, warn, info, debug, trace };

// "error", "warn", "info", "debug" or "trace".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// A field's value. Text is a view: it must outlive the emit call, which a temporary string
// passed as an argument of that call does.
class Value {
 public:
  enum class Kind : std::uint8_t { text, unsigned_integer, signed_integer, boolean, real };

  constexpr Value(std::string_view v) noexcept : kind_(Kind::text), text_(v) {}
  // Without this a string literal would prefer the standard conversion to bool.
  constexpr Value(const char* v) noexcept : kind_(Kind::text), text_(v) {}
  // Spelled out because a string reaches string_view only through a user conversion.
  Value(const std::string& v) noexcept : kind_(Kind::text), text_(v) {}
  constexpr Value(bool v) noexcept : kind_(Kind::boolean), boolean_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) constexpr Value(T v) noexcept
      : kind_(Kind::unsigned_integer), unsigned_(v) {}
  template <std::signed_integral T>
  constexpr Value(T v) noexcept : kind_(Kind::signed_integer), signed_(v) {}
  template <std::floating_point T>
  constexpr Value(T v) noexcept : kind_(Kind::real), real_(static_cast<double>(v)) {}

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // Each accessor is meaningful only for its own kind.
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }
  [[nodiscard]] constexpr std::uint64_t unsigned_integer() const noexcept { return unsigned_; }
  [[nodiscard]] constexpr std::int64_t signed_integer() const noexcept { return signed_; }
  [[nodiscard]] constexpr bool boolean() const noexcept { return boolean_; }
  [[nodiscard]] constexpr double real() const noexcept { return real_; }

 private:
  Kind kind_;
  union {
    std::string_view text_;
    std::uint64_t unsigned_;
    std::int64_t signed_;
    bool boolean_;
    double real_;
  };
};

// Appends the value as text: integers in decimal, "true"/"false", a double in the shortest
// form that reads back to the same value ("inf", "-inf" and "nan" when not finite).
void append_value_text(std::string& out, const Value& value);
[[nodiscard]] std::string value_text(const Value& value);

struct Field {
  std::string_view name;
  Value value;
};

// What a receiver sees. Every view lives only for the duration of the receive call.
struct Event {
  std::string_view target;
  Level level;
  std::string_view message;
  std::span<const Field> fields;
};

// Called on the emitting thread, possibly from several threads at once. `receive` must not
// throw, must not install or remove a receiver, and should return quickly: the library may be
// holding its own locks.
class Receiver {
 public:
  virtual void receive(const Event& event) noexcept = 0;

 protected:
  ~Receiver() = default;
};

namespace detail {
extern constinit std::atomic<Receiver*> installed_receiver;
}

// Whether a receiver is installed. One relaxed load: a receiver installed concurrently may
// miss an event or two, which is acceptable for diagnostics; delivery itself is synchronised.
[[nodiscard]] inline bool enabled() noexcept {
  return detail::installed_receiver.load(std::memory_order_relaxed) != nullptr;
}

// Installs `receiver` (nullptr removes the current one) and returns the receiver it replaces.
// When this returns, no thread is still inside the replaced receiver, so the caller may destroy
// it. Any thread may call it, but never from inside a receiver.
Receiver* set_receiver(Receiver* receiver) noexcept;

// Hands an event to the installed receiver, if any. Callers normally go through emit().
void dispatch(std::string_view target, Level level, std::string_view message,
              std::span<const Field> fields) noexcept;

template <std::same_as<Field>... Fields>
inline void emit(std::string_view target, Level level, std::string_view message,
                 const Fields&... fields) noexcept {
  if (!enabled()) return;
  const std::array<Field, sizeof...(Fields)> all{fields...};
  dispatch(target, level, message, all);
}

// For fields that cost something to compute: `build` runs only when a receiver is installed
// and returns a contiguous range of Field (a std::array, a std::vector). Texts that the fields
// view must outlive the call; build them into the returned container's owner or capture them.
template <class Build>
requires std::invocable<Build&>
inline void emit_with(std::string_view target, Level level, std::string_view message,
                      Build&& build) {
  if (!enabled()) return;
  const auto fields = build();
  dispatch(target, level, message, std::span<const Field>(fields));
}

template <std::same_as<Field>... Fields>
inline void error(std::string_view target, std::string_view message,
                  const Fields&... fields) noexcept {
  emit(target, Level::error, message, fields...);
}
template <std::same_as<Field>... Fields>
inline void warn(std::string_view target, std::string_view message,
                 const Fields&... fields) noexcept {
  emit(target, Level::warn, message, fields...);
}
template <std::same_as<Field>... Fields>
inline void info(std::string_view target, std::string_view message,
                 const Fields&... fields) noexcept {
  emit(target, Level::info, message, fields...);
}
template <std::same_as<Field>... Fields>
inline void debug(std::string_view target, std::string_view message,
                  const Fields&... fields) noexcept {
  emit(target, Level::debug, message, fields...);
}
template <std::same_as<Field>... Fields>
inline void trace(std::string_view target, std::string_view message,
                  const Fields&... fields) noexcept {
  emit(target, Level::trace, message, fields...);
}

// An event copied out of the receive call, with every field value as text (value_text).
struct CapturedEvent {
  std::string target;
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in emitted order

  // The text of the first field called `name`, if any.
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const;

  bool operator==(const CapturedEvent&) const = default;
};

// For tests: installs a receiver that records every event for its lifetime, and puts the
// previously installed receiver back when it goes. Captures may nest on one thread; the
// innermost one receives. Not movable: the installed pointer refers to this object.
class ScopedCapture final : private Receiver {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // A copy of the events recorded so far, in arrival order.
  [[nodiscard]] std::vector<CapturedEvent> events() const;
  // The recorded events whose target is `target`.
  [[nodiscard]] std::vector<CapturedEvent> events_for(std::string_view target) const;

 private:
  void receive(const Event& event) noexcept override;

  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  Receiver* previous_;
};

}  // namespace velmar_platform::diag
