#pragma once
// ThreadReactor: descriptors watched by a thread that runs an event loop of its own (an asyncio loop's), lent to
// native work started on that thread.

#include <cstdint>
#include <memory>
#include <utility>

namespace travik::runtime {

// Readiness of a watched descriptor, reported on the reactor's thread.
class ReadyHandler {
 public:
  virtual ~ReadyHandler() = default;
  // `events`: EPOLLIN / EPOLLOUT / EPOLLERR / EPOLLHUP bits; 0 when the reactor is going away and the watch
  // has ended unreported (the owner must watch the descriptor some other way).
  virtual void on_ready(int fd, std::uint32_t events) = 0;
};

// A lone request's reply read on the thread that waits for it costs no worker wake-up and no hand-back: the
// thread's own loop wakes for the socket. Watches are level-triggered and last until unwatched.
class ThreadReactor {
 public:
  virtual ~ThreadReactor() = default;
  // Any thread. Watches `fd` for `events` (EPOLLIN / EPOLLOUT), replacing an earlier watch of it. False when
  // the reactor cannot (closed).
  virtual bool watch(int fd, std::uint32_t events, std::shared_ptr<ReadyHandler> handler) = 0;
  // Any thread. Ends the watch of `fd`; a report already under way may still arrive.
  virtual void unwatch(int fd) = 0;
};

namespace detail {
inline thread_local std::shared_ptr<ThreadReactor> t_lent_reactor;
}  // namespace detail

// The reactor lent to native work running on this thread now, if any.
inline std::shared_ptr<ThreadReactor> current_thread_reactor() noexcept { return detail::t_lent_reactor; }

// Lends `reactor` to what runs on this thread while the scope lives.
class ThreadReactorScope {
 public:
  explicit ThreadReactorScope(std::shared_ptr<ThreadReactor> reactor) noexcept
      : outer_(std::exchange(detail::t_lent_reactor, std::move(reactor))) {}
  ~ThreadReactorScope() { detail::t_lent_reactor = std::move(outer_); }
  ThreadReactorScope(const ThreadReactorScope&) = delete;
  ThreadReactorScope& operator=(const ThreadReactorScope&) = delete;

 private:
  std::shared_ptr<ThreadReactor> outer_;
};

}  // namespace travik::runtime
