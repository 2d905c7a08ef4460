#include "platform/diag.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace diag = velmar_platform::diag;
using diag::CapturedEvent;
using diag::Field;
using diag::Level;

TEST(Diag, WithoutReceiverNothingIsBuiltOrDelivered) {
  ASSERT_FALSE(diag::enabled());
  bool built = false;
  diag::emit_with("velmar.test", Level::error, "lost", [&] {
    built = true;
    return std::array{Field{"k", 1}};
  });
  diag::warn("velmar.test", "lost", Field{"k", "v"});
  EXPECT_FALSE(built);

  diag::ScopedCapture capture;
  EXPECT_TRUE(capture.events().empty());
}

TEST(Diag, CapturesTargetLevelMessageAndFields) {
  diag::ScopedCapture capture;
  ASSERT_TRUE(diag::enabled());
  const std::string owned = "gpt-4o";
  diag::warn("velmar.usage.absurd_count", "count above ceiling",
             Field{"key", std::string_view("prompt_tokens")},
             Field{"count", std::numeric_limits<std::uint64_t>::max()}, Field{"model", owned});
  diag::error("velmar_providers::attempt",
              "physical-attempt ordinal exhausted; observation disabled for call");

  const std::vector<CapturedEvent> expected = {
      {"velmar.usage.absurd_count",
       Level::warn,
       "count above ceiling",
       {{"key", "prompt_tokens"}, {"count", "18446744073709551615"}, {"model", "gpt-4o"}}},
      {"velmar_providers::attempt",
       Level::error,
       "physical-attempt ordinal exhausted; observation disabled for call",
       {}},
  };
  EXPECT_EQ(capture.events(), expected);
  EXPECT_EQ(capture.events_for("velmar_providers::attempt"),
            std::vector<CapturedEvent>{expected[1]});
  EXPECT_EQ(capture.events()[0].field("count"), "18446744073709551615");
  EXPECT_EQ(capture.events()[0].field("max"), std::nullopt);
}

TEST(Diag, FieldValuesAsText) {
  struct Case {
    diag::Value value;
    std::string expected;
  };
  const Case cases[] = {
      {"text", "text"},
      {std::string_view(), ""},
      {true, "true"},
      {false, "false"},
      {0u, "0"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {0.1, "0.1"},
      {1.5f, "1.5"},
      {-0.0, "-0"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(diag::value_text(c.value), c.expected);
  }
}

TEST(Diag, LazyFieldsAreBuiltWhenSomeoneListens) {
  diag::ScopedCapture capture;
  diag::emit_with("velmar.test", Level::debug, "dump", [] {
    return std::vector<Field>{Field{"a", 1}, Field{"b", false}};
  });
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "false"}}));
}

TEST(Diag, NestedCapturesRestoreTheOuterOne) {
  {
    diag::ScopedCapture outer;
    diag::info("velmar.test", "one");
    {
      diag::ScopedCapture inner;
      diag::info("velmar.test", "two");
      ASSERT_EQ(inner.events().size(), 1u);
      EXPECT_EQ(inner.events()[0].message, "two");
    }
    diag::info("velmar.test", "three");
    ASSERT_EQ(outer.events().size(), 2u);
    EXPECT_EQ(outer.events()[0].message, "one");
    EXPECT_EQ(outer.events()[1].message, "three");
  }
  EXPECT_FALSE(diag::enabled());
}

// A receiver that notices being called after its owner released it.
class CheckedReceiver final : public diag::Receiver {
 public:
  ~CheckedReceiver() { alive_.store(false); }
  void receive(const diag::Event& event) noexcept override {
    if (!alive_.load() || event.fields.size() != 1) bad_calls.fetch_add(1);
    std::this_thread::yield();  // widens the window in which a removal could overlap
    if (!alive_.load()) bad_calls.fetch_add(1);
  }
  static inline std::atomic<int> bad_calls{0};

 private:
  std::atomic<bool> alive_{true};
};

TEST(Diag, RemovedReceiverIsNeverCalledAgain) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&stop, t] {
      while (!stop.load()) diag::trace("velmar.test", "tick", Field{"thread", t});
    });
  }
  for (int round = 0; round < 300; ++round) {
    auto receiver = std::make_unique<CheckedReceiver>();
    diag::set_receiver(receiver.get());
    std::this_thread::yield();
    EXPECT_EQ(diag::set_receiver(nullptr), receiver.get());
    receiver.reset();  // must be safe as soon as set_receiver returned
  }
  stop.store(true);
  for (std::thread& t : emitters) t.join();
  EXPECT_EQ(CheckedReceiver::bad_calls.load(), 0);
  EXPECT_FALSE(diag::enabled());
}

}  // namespace
