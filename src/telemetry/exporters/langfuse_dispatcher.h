#pragma once
// The sending side of the Langfuse layer: a queue that any thread fills and one task on the library's
// runtime that drains it in batches, one request at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "base/json/fwd.h"
#include "base/runtime/runtime.h"

namespace travik::net::http {
class HttpClient;
}

namespace travik::telemetry {

class LangfuseDispatcher : public std::enable_shared_from_this<LangfuseDispatcher> {
 public:
  struct Settings {
    std::string url;            // the ingestion endpoint
    std::string authorization;  // the whole header value; never logged
    std::uint64_t batch_size = 1;
    std::chrono::milliseconds period{1};
  };

  LangfuseDispatcher(Settings settings, std::shared_ptr<net::http::HttpClient> client);
  void start();

  // Queues one event; dropped once the dispatcher is closed.
  void push(Json event);
  // Waits until every event queued before the call has been sent (or given up on), at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Sends what is queued and ends the task; later events are dropped. Waits at most `timeout`.
  bool close(std::chrono::milliseconds timeout);

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> send(std::vector<Json> batch);
  void wake();

  Settings settings_;
  std::shared_ptr<net::http::HttpClient> client_;
  asio::strand<runtime::Executor> strand_;
  asio::steady_timer timer_;
  bool woken_ = false;  // on the strand only

  std::mutex mutex_;
  std::condition_variable settled_;
  std::vector<Json> queue_;
  std::uint64_t queued_total_ = 0;   // events ever queued
  std::uint64_t settled_total_ = 0;  // events taken and sent (or failed)
  std::uint64_t flush_until_ = 0;    // send everything up to this count without waiting for a tick
  bool closed_ = false;
  bool ended_ = false;
};

}  // namespace travik::telemetry
