// Response bodies for tests of what reads them, without a network: frames the
// test hands over through a channel (so a reader can wait, and be cancelled
// while it waits), and a body that never ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "platform/pull.hpp"
#include "platform/rt.hpp"
#include "platform/sync.hpp"

namespace velmar_test {

// Counts what a body handed out and whether its reader dropped it.
struct BodyProbe {
  std::atomic<std::size_t> bytes_handed{0};
  std::atomic<bool> dropped{false};
};

class ChannelBody final : public velmar_platform::http::BodyStream {
 public:
  ChannelBody(velmar_platform::sync::Receiver<velmar_platform::http::BodyItem> rx,
              std::shared_ptr<BodyProbe> probe)
      : rx_(std::move(rx)), probe_(std::move(probe)) {}
  ~ChannelBody() override { probe_->dropped = true; }

  bool ready() override { return rx_.ready(); }
  velmar_platform::rt::Task<std::optional<velmar_platform::http::BodyItem>> next() override {
    return rx_.receive();
  }

 private:
  velmar_platform::sync::Receiver<velmar_platform::http::BodyItem> rx_;
  std::shared_ptr<BodyProbe> probe_;
};

struct FedBody {
  // Send frames (try_send works from a test's thread); dropping it ends the body.
  std::optional<velmar_platform::sync::Sender<velmar_platform::http::BodyItem>> feed;
  velmar_platform::pull::PullStreamPtr<velmar_platform::http::BodyItem> body;
  std::shared_ptr<BodyProbe> probe;
};

inline FedBody fed_body(std::size_t capacity = 64) {
  auto [tx, rx] = velmar_platform::sync::make_channel<velmar_platform::http::BodyItem>(capacity);
  auto probe = std::make_shared<BodyProbe>();
  FedBody out;
  out.feed.emplace(std::move(tx));
  out.body = std::make_unique<ChannelBody>(std::move(rx), probe);
  out.probe = std::move(probe);
  return out;
}

// A body whose items are all there at once, then its end.
inline velmar_platform::pull::PullStreamPtr<velmar_platform::http::BodyItem> body_of(
    std::vector<velmar_platform::http::BodyItem> items) {
  FedBody fed = fed_body(items.size() + 1);
  for (auto& item : items) static_cast<void>(fed.feed->try_send(std::move(item)));
  return std::move(fed.body);
}

// Frames of `frame` bytes of 'x', forever.
class EndlessBody final : public velmar_platform::http::BodyStream {
 public:
  EndlessBody(std::size_t frame, std::shared_ptr<BodyProbe> probe)
      : frame_(frame), probe_(std::move(probe)) {}
  ~EndlessBody() override { probe_->dropped = true; }

  bool ready() override { return true; }
  velmar_platform::rt::Task<std::optional<velmar_platform::http::BodyItem>> next() override {
    return produce(frame_, probe_);
  }

 private:
  static velmar_platform::rt::Task<std::optional<velmar_platform::http::BodyItem>> produce(
      std::size_t frame, std::shared_ptr<BodyProbe> probe) {
    probe->bytes_handed += frame;
    co_return velmar_platform::http::BodyItem(std::string(frame, 'x'));
  }

  std::size_t frame_;
  std::shared_ptr<BodyProbe> probe_;
};

}  // namespace velmar_test
