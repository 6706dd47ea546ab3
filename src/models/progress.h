#pragma once
// ProgressCallback: the sink of download progress, and ProgressAdapter, the count a download keeps for
// it. A sink is called from whichever worker runs the download's current step, never twice at once for
// one download, so an implementation must only be safe to call from any thread. The download waits for each
// report before it goes on, so reports reach the sink in order, one after the other.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace travik::models {

class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  // `downloaded`: bytes received so far; `total`: the bytes expected, when known.
  virtual void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
  // The report as the download awaits it: on_progress, unless the sink has something to wait for first.
  virtual asio::awaitable<void> report(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    on_progress(downloaded, total);
    co_return;
  }
};

// One count for a whole download, whichever range brings the bytes. Without a callback it reports
// nothing.
class ProgressAdapter {
 public:
  explicit ProgressAdapter(std::shared_ptr<ProgressCallback> callback) : callback_(std::move(callback)) {}

  // The size is known: the count restarts at 0.
  asio::awaitable<void> start(std::uint64_t size) {
    total_ = size;
    count_ = 0;
    return report(0);
  }
  asio::awaitable<void> add(std::uint64_t bytes) {
    count_ += bytes;
    return report(count_);
  }
  // Every byte is in place: reports the count, with 1 in place of 0 so an empty file still ends above 0.
  asio::awaitable<void> finish() { return report(count_ == 0 ? 1 : count_); }

 private:
  asio::awaitable<void> report(std::uint64_t downloaded) {
    if (callback_) co_await callback_->report(downloaded, total_);
  }

  std::shared_ptr<ProgressCallback> callback_;
  std::optional<std::uint64_t> total_;
  std::uint64_t count_ = 0;
};

}  // namespace travik::models
