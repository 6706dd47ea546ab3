// An asyncio loop's selector lent to native work as a reactor, through one epoll descriptor of ours.
#include "python/bridge/loop_reactor.h"

#include "python/bridge/loop_executor.h"
#include "python/bridge/loop_waker_internal.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace travik::python::bridge::detail {

std::shared_ptr<LoopReactor> LoopReactor::open(nb::handle loop, LoopWaker* waker) {
  auto reactor = std::make_shared<LoopReactor>();
  reactor->waker_ = waker;
  reactor->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (reactor->epoll_fd_ < 0) return nullptr;
  std::weak_ptr<LoopReactor> weak = reactor;
  nb::object callback = nb::cpp_function([weak](nb::args) {
    if (auto self = weak.lock()) self->on_readable();
  });
  try {
    loop.attr("add_reader")(reactor->epoll_fd_, callback);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
    return nullptr;
  }
  return reactor;
}

LoopReactor::~LoopReactor() {
  abandon();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool LoopReactor::watch(int fd, std::uint32_t events, std::shared_ptr<runtime::ReadyHandler> handler) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  // A descriptor closed while watched leaves the epoll set by itself, so one with the same number may be new there
  // while still in the map, and one added anew may already be there.
  auto found = handlers_.find(fd);
  const bool known = found != handlers_.end();
  if (::epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
    const int retry = known ? (errno == ENOENT ? EPOLL_CTL_ADD : -1) : (errno == EEXIST ? EPOLL_CTL_MOD : -1);
    if (retry < 0 || ::epoll_ctl(epoll_fd_, retry, fd, &event) != 0) return false;
  }
  if (known) found->second = std::move(handler);
  else handlers_.emplace(fd, std::move(handler));
  return true;
}

void LoopReactor::unwatch(int fd) {
  std::lock_guard lock(mutex_);
  if (handlers_.erase(fd) == 0 || closed_) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void LoopReactor::abandon() noexcept {
  std::unordered_map<int, std::shared_ptr<runtime::ReadyHandler>> left;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    left.swap(handlers_);
    for (const auto& [fd, handler] : left) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  }
  for (const auto& [fd, handler] : left) handler->on_ready(fd, 0);
}

void LoopReactor::on_readable() noexcept {
  constexpr int kBatch = 16;
  epoll_event events[kBatch];
  const int count = ::epoll_wait(epoll_fd_, events, kBatch, 0);
  if (count <= 0) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the waker is gone
  }
  // Tasks the reports resume on this loop's ready queues take their steps before this callback returns; work
  // they start on this thread may wait here again.
  RunQueuedHandlersAtEnd at_end(waker_);
  runtime::ThreadReactorScope lent(shared_from_this());
  for (int idx = 0; idx < count; ++idx) {
    const int fd = events[idx].data.fd;
    std::shared_ptr<runtime::ReadyHandler> handler;
    {
      std::lock_guard lock(mutex_);
      auto found = handlers_.find(fd);
      if (found == handlers_.end()) continue;
      handler = found->second;
    }
    handler->on_ready(fd, events[idx].events);
  }
}

}  // namespace travik::python::bridge::detail
