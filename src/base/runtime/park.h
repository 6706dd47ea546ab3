#pragma once
// Parking a task until another thread wakes it: the one building block of the FIFO semaphore, the fair
// read-write lock and the broadcast channel. The waker completes a Parked entry at most once; a task
// cancelled while parked completes its own entry with operation_aborted (and the awaiting coroutine
// throws, as any cancelled asio operation does).

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>

namespace travik::runtime::detail {

// One parked task. `done` is read and written only under the lock of the structure it is queued in.
struct Parked {
  std::function<void(asio::error_code)> resume;
  bool done = false;
  // Set by a waker on a worker that is about to finish its own handler: the task then resumes on that
  // worker right after it (asio::defer) instead of waking another one.
  bool resume_after_waker = false;
  // Set by a waker that takes the entry out to resume it itself once it holds no lock: the task then goes on
  // in that call, on the waker's thread, until it next suspends.
  bool resume_in_caller = false;
};
using ParkedPtr = std::shared_ptr<Parked>;

// Runs `resume` (a parked task's handler) now, on this thread, as the task's executor `executor` runs its handlers
// (the task's span context entered), without going through the serial executor under it.
void resume_as_task(const asio::any_io_executor& executor, std::move_only_function<void()> resume);

// Parks the calling task. `enqueue(parked)` runs at once: under its own lock it either completes the entry
// (parked->done = true; parked->resume({})) or queues it for a waker. `withdraw(parked)` runs when the task
// is cancelled: under the same lock it removes the entry and returns true when the entry was still pending.
template <class Enqueue, class Withdraw>
asio::awaitable<void> park(Enqueue enqueue, Withdraw withdraw) {
  auto initiation = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto parked = std::make_shared<Parked>();
    parked->resume = [shared, entry = parked.get()](asio::error_code ec) {
      if (entry->resume_in_caller) {
        resume_as_task(asio::get_associated_executor(*shared), [&] { (*shared)(ec); });
        return;
      }
      auto executor = asio::get_associated_executor(*shared);
      if (entry->resume_after_waker) asio::defer(executor, [shared, ec]() mutable { (*shared)(ec); });
      else asio::post(executor, [shared, ec]() mutable { (*shared)(ec); });
    };
    if (slot.is_connected()) {
      slot.assign([parked, withdraw](asio::cancellation_type) mutable {
        if (withdraw(parked)) parked->resume(asio::error::operation_aborted);
      });
    }
    enqueue(parked);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(initiation,
                                                                                        asio::use_awaitable);
}

}  // namespace travik::runtime::detail
