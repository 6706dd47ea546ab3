// DownloadLocks: a one-slot channel per destination serves as a FIFO asynchronous mutex (a send waits
// while the slot is full; releasing takes the value out and admits the next sender).

#include "models/download_locks.h"

#include <asio/experimental/concurrent_channel.hpp>

#include <map>
#include <mutex>

#include "base/runtime/runtime.h"

namespace travik::models {

class DownloadMutex {
 public:
  DownloadMutex() : slot_(runtime::executor(), 1) {}
  asio::awaitable<void> lock() { co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable); }
  void unlock() {
    slot_.try_receive([](asio::error_code, bool) {});
  }

 private:
  // The bool is a placeholder: asio 1.22 cannot build a channel of void(error_code) alone.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

DownloadGuard::~DownloadGuard() {
  if (mutex_) mutex_->unlock();
}

namespace {

std::shared_ptr<DownloadMutex> mutex_for(const std::filesystem::path& destination) {
  static std::mutex table_lock;
  static auto* table = new std::map<std::string, std::shared_ptr<DownloadMutex>>();  // lives until exit
  const std::string key = destination.lexically_normal().string();
  std::lock_guard lock(table_lock);
  auto& slot = (*table)[key];
  if (!slot) slot = std::make_shared<DownloadMutex>();
  return slot;
}

}  // namespace

asio::awaitable<DownloadGuard> lock_destination(const std::filesystem::path& destination) {
  auto mutex = mutex_for(destination);
  co_await mutex->lock();
  co_return DownloadGuard(std::move(mutex));
}

}  // namespace travik::models
