#pragma once
// LoopReactor: descriptors watched by an asyncio loop's own selector, lent to native work started on the loop's
// thread (runtime::ThreadReactor), so a lone request's reply wakes the loop itself rather than a worker.

#include "base/runtime/thread_reactor.h"
#include "python/bridge/py_ref.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace travik::python::bridge::detail {

class LoopWaker;

// One epoll descriptor of ours, watched once by the loop through add_reader: a watch costs an epoll_ctl, no
// Python call. Reports run on the loop thread with the lock held; native tasks they resume on the loop's ready
// queues run to their next wait in the same callback.
class LoopReactor final : public runtime::ThreadReactor, public std::enable_shared_from_this<LoopReactor> {
 public:
  // Lock held, on the loop's thread. None when the loop has no add_reader or the descriptor cannot be made.
  static std::shared_ptr<LoopReactor> open(nb::handle loop, LoopWaker* waker);
  LoopReactor() = default;
  ~LoopReactor() override;
  LoopReactor(const LoopReactor&) = delete;
  LoopReactor& operator=(const LoopReactor&) = delete;

  bool watch(int fd, std::uint32_t events, std::shared_ptr<runtime::ReadyHandler> handler) override;
  void unwatch(int fd) override;
  // Any thread: no more watches; each one still open is reported as ended (events 0), so its owner watches
  // its descriptor some other way.
  void abandon() noexcept;

 private:
  void on_readable() noexcept;  // loop thread, lock held

  int epoll_fd_ = -1;
  LoopWaker* waker_ = nullptr;  // the waker owns this reactor
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<int, std::shared_ptr<runtime::ReadyHandler>> handlers_;
};

}  // namespace travik::python::bridge::detail
