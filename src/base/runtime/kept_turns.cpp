// The queue of plain steps a kept thread takes for itself, and the watch that hands them on when it stays busy.
#include "base/runtime/kept_turns.h"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/process_exit.h"
#include "base/runtime/runtime.h"

namespace travik::runtime {

namespace {

// How long a queued step may wait behind one that keeps the thread before the watch hands it on. Below the
// interpreter's switch interval: a step that runs this long in one go is rare, one that blocks this long common.
constexpr auto kStuck = std::chrono::milliseconds(1);
// How many looks in a row may find the owner starting no call (the run's loop goes on routing there, with events
// that keep coming) before what waits is handed on all the same.
constexpr std::uint32_t kRoutingLooks = 5;

struct Queue {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> jobs;
  bool watched = false;
  std::uint32_t looks_without_call = 0;
  std::optional<asio::steady_timer> timer;
  // The owner's calls of step functions: how many began, and whether one runs now. The owner is held up by a call
  // that runs from one look of the watch to the next; routing between calls is progress.
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> in_call{false};
};

void arm_watch(const std::shared_ptr<Queue>& queue);

// The watch's look: when the owner is held up (in the call it was in at the last look, or routing for a while),
// what waits goes to the kept pool.
void look(const std::shared_ptr<Queue>& queue, std::uint64_t calls_then) {
  std::deque<std::move_only_function<void()>> handed_on;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->jobs.empty()) {
      queue->watched = false;
      queue->looks_without_call = 0;
      return;
    }
    const bool progressed = queue->calls.load(std::memory_order_acquire) != calls_then;
    queue->looks_without_call = progressed ? 0 : queue->looks_without_call + 1;
    const bool held_up =
        !progressed && (queue->in_call.load(std::memory_order_acquire) || queue->looks_without_call >= kRoutingLooks);
    if (!held_up) {
      arm_watch(queue);
      return;
    }
    queue->looks_without_call = 0;
    handed_on.swap(queue->jobs);
    queue->watched = false;
  }
  for (auto& job : handed_on) KeptTurn::post(std::move(job));
}

// Mutex held.
void arm_watch(const std::shared_ptr<Queue>& queue) {
  queue->watched = true;
  if (!queue->timer) queue->timer.emplace(executor());
  queue->timer->expires_after(kStuck);
  queue->timer->async_wait(
      [queue, calls = queue->calls.load(std::memory_order_acquire)](const std::error_code&) { look(queue, calls); });
}

struct ThreadTurns {
  const void* serving = nullptr;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
};
thread_local ThreadTurns t_turns;

std::optional<std::move_only_function<void()>> take(Queue& queue) {
  std::lock_guard lock(queue.mutex);
  if (queue.jobs.empty()) return std::nullopt;
  auto job = std::move(queue.jobs.front());
  queue.jobs.pop_front();
  return job;
}

}  // namespace

KeptTurn::KeptTurn(const void* loop) noexcept : outer_(std::exchange(t_turns.serving, loop)) {}
KeptTurn::~KeptTurn() { t_turns.serving = outer_; }

KeptTurn::InCall::InCall() noexcept {
  auto& queue = *t_turns.queue;
  queue.calls.fetch_add(1, std::memory_order_acq_rel);
  queue.in_call.store(true, std::memory_order_release);
}
KeptTurn::InCall::~InCall() { t_turns.queue->in_call.store(false, std::memory_order_release); }

bool KeptTurn::serving(const void* loop) noexcept { return loop != nullptr && t_turns.serving == loop; }

void KeptTurn::queue_here(std::move_only_function<void()> job) {
  auto& queue = t_turns.queue;
  std::lock_guard lock(queue->mutex);
  queue->jobs.push_back(std::move(job));
  if (!queue->watched) arm_watch(queue);
}

void KeptTurn::post(std::move_only_function<void()> job) {
  detail::post_kept([job = std::move(job)]() mutable {
    job();
    job = nullptr;
    // The queue is this thread's for good: the watch may hand on what it holds at any time. Once the process exits,
    // the thread takes no more, as the pool's own threads do not: the rest is never run.
    const auto queue = t_turns.queue;
    while (!exiting()) {
      auto next = take(*queue);
      if (!next) break;
      (*next)();
    }
  });
}

}  // namespace travik::runtime
