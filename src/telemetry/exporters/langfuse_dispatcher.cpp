// Batching and sending of Langfuse ingestion events.
#include "telemetry/exporters/langfuse_dispatcher.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "base/diag/diagnostics.h"
#include "base/utf8.h"
#include "net/http/http_client.h"
#include "telemetry/exporters/langfuse.h"

namespace travik::telemetry {

// Collects JSON events from any thread and posts them in batches from one coroutine on a strand.
// push, flush and close change the queue, counters and flags under mutex_, then call wake when run
// has to act; run takes events out under the same mutex, sends them with it released, and reports
// progress through settled_. Batches go out one after another in queue order, so comparing two
// running totals tells whether a given event has been dealt with. A shared_ptr must own the object
// before start or wake is called, since both use shared_from_this.
LangfuseDispatcher::LangfuseDispatcher(Settings settings, std::shared_ptr<net::http::HttpClient> client)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      strand_(asio::make_strand(runtime::executor())),
      timer_(strand_) {
  // A batch size of 0 would keep the splitting loop in run from ever advancing, and a period of 0
  // would leave next_tick standing still, so both are raised to at least 1.
  settings_.batch_size = std::max<std::uint64_t>(settings_.batch_size, 1);
  settings_.period = std::max(settings_.period, std::chrono::milliseconds(1));
}

void LangfuseDispatcher::start() {
  // The captured self keeps the dispatcher alive until run returns, which takes a call to close.
  asio::co_spawn(strand_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
}

void LangfuseDispatcher::wake() {
  asio::post(strand_, [self = shared_from_this()] {
    // cancel only ends a wait that is already pending. The flag covers a wake that arrives while
    // run is sending, which then skips its next wait.
    self->woken_ = true;
    self->timer_.cancel();
  });
}

void LangfuseDispatcher::push(Json event) {
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(event));
    ++queued_total_;
    full = queue_.size() >= settings_.batch_size;
  }
  if (full) wake();
}

bool LangfuseDispatcher::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto target = queued_total_;
  if (settled_total_ >= target) return true;
  flush_until_ = std::max(flush_until_, target);
  lock.unlock();
  wake();
  lock.lock();
  // A timeout only ends the waiting: the events stay due and run still sends them.
  return settled_.wait_for(lock, timeout, [&] { return ended_ || settled_total_ >= target; }) &&
         settled_total_ >= target;
}

bool LangfuseDispatcher::close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  lock.unlock();
  wake();
  lock.lock();
  return settled_.wait_for(lock, timeout, [&] { return ended_; });
}

asio::awaitable<void> LangfuseDispatcher::run() {
  auto next_tick = std::chrono::steady_clock::now() + settings_.period;
  for (;;) {
    if (!woken_) {
      timer_.expires_at(next_tick);
      co_await timer_.async_wait(runtime::use_tuple);
    }
    woken_ = false;
    bool tick = false;
    if (std::chrono::steady_clock::now() >= next_tick) {
      tick = true;
      next_tick += settings_.period;  // ticks that fell due while busy follow one after another
    }

    std::vector<std::vector<Json>> batches;
    bool closing = false;
    {
      std::lock_guard lock(mutex_);
      closing = closed_;
      const bool take_all = tick || closing || flush_until_ > settled_total_;
      auto begin = queue_.begin();
      // With a batch size of 3 and 7 queued events this loop takes 3 and 3; the seventh goes out
      // in this pass only if take_all is set, else it stays queued.
      while (static_cast<std::uint64_t>(queue_.end() - begin) >= settings_.batch_size) {
        batches.emplace_back(std::make_move_iterator(begin), std::make_move_iterator(begin + settings_.batch_size));
        begin += settings_.batch_size;
      }
      if (take_all && begin != queue_.end())
        batches.emplace_back(std::make_move_iterator(begin), std::make_move_iterator(queue_.end()));
      queue_.erase(queue_.begin(), take_all ? queue_.end() : begin);
    }
    for (auto& batch : batches) {
      const auto count = batch.size();
      co_await send(std::move(batch));
      std::lock_guard lock(mutex_);
      settled_total_ += count;
      settled_.notify_all();
    }
    if (closing) {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        ended_ = true;
        settled_.notify_all();
        co_return;
      }
    }
  }
}

asio::awaitable<void> LangfuseDispatcher::send(std::vector<Json> batch) {
  if (batch.empty()) co_return;
  const auto count = batch.size();
  Json body = Json::object();
  body["batch"] = Json(std::move(batch));
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = settings_.url;
  request.headers.emplace_back("Authorization", settings_.authorization);
  auto ready = std::move(request).json(body);
  if (!ready) {
    TRAVIK_WARN(kLangfuseTarget, "langfuse: failed to send ingestion request",
                diag::field("error", ready.error().display()));
    co_return;
  }
  // A failure below is only logged. run counts the batch as settled either way, so flush can
  // return true for events the server refused.
  auto response = co_await client_->send(std::move(*ready));
  if (!response) {
    TRAVIK_WARN(kLangfuseTarget, "langfuse: failed to send ingestion request",
                diag::field("error", response.error().display()));
  } else if (response->status >= 200 && response->status <= 299) {
    TRAVIK_DEBUG(kLangfuseTarget, "langfuse: flushed batch", diag::field("count", count));
  } else {
    TRAVIK_WARN(kLangfuseTarget, "langfuse: ingestion request returned non-success status",
                diag::display("status", http_status_line(response->status)),
                diag::field("body", decode_utf8_lossy(response->body)));
  }
}

}  // namespace travik::telemetry
