#pragma once
// Every use of asio's private scheduler, in one place. None of these names is an interface: a release may change
// any of them, and a change that still compiles loses a worker's private queue, which shows as a hang. So each is
// named here and checked against the releases the hand-over was tested with, and any other release fails to build
// until someone has looked.
//
// What the runtime relies on, besides the names below:
// - A handler of an io_context run by one thread (concurrency hint 1) that posts or defers to that io_context
//   queues the work in the running thread's private queue, uncounted (`private_op_queue`,
//   `private_outstanding_work`), and the scheduler moves it to the shared queue only when the handler returns,
//   without waking anyone: it counts on the same thread to come back for it.
// - `scheduler::post_deferred_completions` queues operations whose work was counted already; on a thread inside
//   the scheduler's call stack they go to that thread's private queue again.
// The runtime tests of held and handed-over work (runtime_held_work_test.cpp) fail, not hang, when either breaks.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/detail/call_stack.hpp>
#include <asio/detail/op_queue.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/detail/scheduler_operation.hpp>
#include <asio/detail/scheduler_thread_info.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

// The releases checked: Debian 12 (1.22.1), Debian 13 (1.30.2) and sid (1.36.0).
#if ASIO_VERSION == 102201 || ASIO_VERSION == 103002
#define TRAVIK_ASIO_THREAD_INFO_SIZE 120
#define TRAVIK_ASIO_PRIVATE_QUEUE_AT 96
#define TRAVIK_ASIO_PRIVATE_WORK_AT 112
#elif ASIO_VERSION == 103600
#define TRAVIK_ASIO_THREAD_INFO_SIZE 136
#define TRAVIK_ASIO_PRIVATE_QUEUE_AT 112
#define TRAVIK_ASIO_PRIVATE_WORK_AT 128
#else
#error \
    "this asio release is not one the runtime's hand-over of deferred work was checked against (1.22.1, 1.30.2, \
1.36.0): compare its detail/scheduler.hpp, scheduler_thread_info.hpp, thread_info_base.hpp, call_stack.hpp and \
impl/scheduler.ipp (post_immediate_completion, work_cleanup, post_deferred_completions) with those, add it to \
src/base/runtime/asio_private_internal.h, and run travik_tests --gtest_filter='RuntimeHeldWork*:Runtime.*'"
#endif

namespace travik::runtime::asio_private {

using Scheduler = asio::detail::scheduler;
using Operation = asio::detail::scheduler_operation;
using OpQueue = asio::detail::op_queue<Operation>;
using ThreadInfo = asio::detail::scheduler_thread_info;  // a thread's state while it runs a scheduler's handlers
using CallStack = asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;

// The handler a `co_await` of an operation started with asio::use_awaitable and signature void() is given: what
// resumes the coroutine. Named so that it can be kept (parked) by value.
using AwaitableContinuation = asio::detail::awaitable_handler<asio::any_io_executor>;

// The names and their types, as every checked release has them.
static_assert(std::is_same_v<asio::detail::io_context_impl, Scheduler>, "an io_context must run on asio's scheduler");
static_assert(std::is_base_of_v<asio::detail::thread_info_base, ThreadInfo>);
static_assert(std::is_same_v<decltype(ThreadInfo::private_op_queue), OpQueue>,
              "scheduler_thread_info::private_op_queue must be the op_queue<scheduler_operation> moved here");
static_assert(std::is_same_v<decltype(ThreadInfo::private_outstanding_work), long>,
              "scheduler_thread_info::private_outstanding_work must be the count added to the scheduler here");
static_assert(std::is_same_v<Scheduler::operation, Operation>);
struct ThreadCallStackOf : asio::detail::thread_context {  // the scheduler's own (protected) name for it
  using type = thread_call_stack;
};
static_assert(std::is_same_v<ThreadCallStackOf::type, CallStack>,
              "the scheduler must find its threads on thread_context's call stack");
static_assert(std::is_constructible_v<CallStack::context, Scheduler*, ThreadInfo&>);
static_assert(
    std::is_same_v<decltype(CallStack::contains(static_cast<Scheduler*>(nullptr))), asio::detail::thread_info_base*>);
static_assert(requires(Scheduler& scheduler, OpQueue& ops) {
  scheduler.work_started();
  scheduler.work_finished();
  scheduler.post_deferred_completions(ops);
});
static_assert(requires(Operation& op, Scheduler& scheduler, ThreadInfo& info, OpQueue& ops) {
  op.complete(&scheduler, asio::error_code(), std::size_t{0});
  info.rethrow_pending_exception();
  { ops.front() } -> std::same_as<Operation*>;
  ops.pop();
  ops.push(ops);
  { ops.empty() } -> std::same_as<bool>;
});
static_assert(std::is_same_v<asio::async_result<asio::use_awaitable_t<>, void()>::handler_type, AwaitableContinuation>,
              "use_awaitable's handler for void() must be awaitable_handler<any_io_executor>");

// The layout each checked release has on a 64-bit ABI with asio's default recycling cache: a change here means a
// release differs from the one the numbers were taken from, and the scheduler's code must be read again.
#if __SIZEOF_POINTER__ == 8 && __SIZEOF_LONG__ == 8 && ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE == 2
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"  // not standard-layout, but plain data on the ABIs above
static_assert(sizeof(ThreadInfo) == TRAVIK_ASIO_THREAD_INFO_SIZE, "scheduler_thread_info changed: check its layout");
static_assert(offsetof(ThreadInfo, private_op_queue) == TRAVIK_ASIO_PRIVATE_QUEUE_AT,
              "scheduler_thread_info changed: check its layout");
static_assert(offsetof(ThreadInfo, private_outstanding_work) == TRAVIK_ASIO_PRIVATE_WORK_AT,
              "scheduler_thread_info changed: check its layout");
static_assert(sizeof(OpQueue) == 2 * sizeof(void*), "op_queue changed: check its layout");
#pragma GCC diagnostic pop
#endif
#undef TRAVIK_ASIO_THREAD_INFO_SIZE
#undef TRAVIK_ASIO_PRIVATE_QUEUE_AT
#undef TRAVIK_ASIO_PRIVATE_WORK_AT

// The scheduler an io_context runs on.
inline Scheduler& scheduler_of(asio::io_context& context) { return asio::use_service<Scheduler>(context); }

// This thread's state for `scheduler` while it runs one of its handlers (or a HandlerScope), else null.
inline ThreadInfo* running_in(Scheduler& scheduler) noexcept {
  return static_cast<ThreadInfo*>(CallStack::contains(&scheduler));
}

// While it lives, this thread counts as running a handler of `scheduler`, with `info` as its state: what the thread
// posts or defers there meanwhile waits in `info`'s private queue.
class HandlerScope {
 public:
  HandlerScope(Scheduler& scheduler, ThreadInfo& info) noexcept : context_(&scheduler, info) {}
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  CallStack::context context_;
};

// Adds the work counted privately in `info` to the scheduler, as asio does when a handler returns.
inline void count_private_work(Scheduler& scheduler, ThreadInfo& info) noexcept {
  for (; info.private_outstanding_work > 0; --info.private_outstanding_work) scheduler.work_started();
}

// Runs what waits in `info`'s private queue, and what that queues there in turn, in order, until it is empty.
inline void run_private_queue(Scheduler& scheduler, ThreadInfo& info) {
  while (true) {
    count_private_work(scheduler, info);
    Operation* first = info.private_op_queue.front();
    if (first == nullptr) return;
    info.private_op_queue.pop();
    first->complete(&scheduler, asio::error_code(), 0);
    info.rethrow_pending_exception();
    scheduler.work_finished();
  }
}

// Moves `info`'s private queue to the end of `into` (its work counted already, by count_private_work).
inline void take_private_queue(ThreadInfo& info, OpQueue& into) noexcept { into.push(info.private_op_queue); }

// Puts `held` back at the front of `info`'s private queue, ahead of what was queued there since.
inline void put_back_private_queue(ThreadInfo& info, OpQueue& held) noexcept {
  OpQueue since;
  since.push(info.private_op_queue);
  info.private_op_queue.push(held);
  info.private_op_queue.push(since);
}

inline bool private_queue_empty(const ThreadInfo& info) noexcept { return info.private_op_queue.empty(); }

// `task`, made to tell co_spawn that it has left co_spawn's own call, for a task whose first step is kept and run
// after co_spawn returns (runtime.cpp, FirstStep): a task that then ends without waiting is finished where it
// runs instead of posted to its executor. 1.30 asks a flag of the task's thread, which it clears after the first
// hand-over and sets at every wait; 1.36 asks whether co_spawn's call is still on the stack, which it no longer
// is; 1.22 posts only the completion handler, whose executor runs it at once.
inline asio::awaitable<void> noting_left_spawn(asio::awaitable<void> task) {
#if ASIO_VERSION == 103002
  return [](asio::awaitable<void> inner) -> asio::awaitable<void> {
    (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
    co_await std::move(inner);
  }(std::move(task));
#else
  return task;
#endif
}

// Queues operations whose work is counted already (taken by take_private_queue) on the scheduler.
inline void post_counted(Scheduler& scheduler, OpQueue& ops) {
  if (!ops.empty()) scheduler.post_deferred_completions(ops);
}

}  // namespace travik::runtime::asio_private
