#pragma once
// DownloadLocks: one process-wide table from destination path to an asynchronous mutex, so downloads of
// one destination run one after another (the second then finds the file cached) while different
// destinations run in parallel. Entries are never removed. Waiters are served in order; a waiter whose
// task is cancelled leaves the queue.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace travik::models {

class DownloadMutex;

// Held while a download runs; destroying it (success, failure or cancellation) releases the mutex.
class DownloadGuard {
 public:
  DownloadGuard() = default;
  explicit DownloadGuard(std::shared_ptr<DownloadMutex> mutex) : mutex_(std::move(mutex)) {}
  DownloadGuard(DownloadGuard&& other) noexcept = default;
  DownloadGuard& operator=(DownloadGuard&& other) noexcept = default;
  ~DownloadGuard();

 private:
  std::shared_ptr<DownloadMutex> mutex_;
};

// Waits for the destination's mutex. Paths that differ only by "." components or doubled separators
// share one mutex. Throws asio's operation_aborted when the waiting task is cancelled.
asio::awaitable<DownloadGuard> lock_destination(const std::filesystem::path& destination);

}  // namespace travik::models
