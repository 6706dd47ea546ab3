#pragma once
// The process-wide async runtime: one pool of "travik-worker" threads (one per core, at least two) that
// runs every native task, each thread on its own shard of the pool (an event loop of its own), and a pool of
// "travik-blocking" threads for engine work that blocks (model loads, token generation). Both start on first
// use and are never shut down.
//
// Tasks are C++20 coroutines (`asio::awaitable<T>`). A spawned task runs on its own strand of one shard, so its
// steps never run in parallel with each other and all run on that shard's thread; tasks on different shards run
// in parallel. A new task goes to the spawning worker's shard unless that holds clearly more tasks than others.
//
// The executors. A task runs on a strand, or on the serial executor spawn_on was given, so its steps never
// overlap; the executors below are those, the ones under them, and the one a task's completion runs on.
//
//   executor           runs its handlers on                                   serves
//   shard's            that shard's worker (or a stand-in lent for it)        executor(), shard_executor(), and
//                                                                             the sockets and timers of its tasks
//   task strand        a strand over one shard: that shard's worker           each task of spawn, spawn_posted,
//                                                                             block_on
//   InlineExecutor     the thread that calls it, at once                      a task's completion: `done` runs on
//                                                                             the task's thread as it ends
//   StartExecutor      the calling thread, for the one dispatch that          the strand of spawn_in_place, and
//                      launches the task; the shard's worker after that       of spawn onto the calling worker's
//                                                                             own shard
//   HandOffExecutor    the caller's serial executor while the task has        the task of spawn_here
//                      handlers queued there, then a strand on another shard
//   LaneExecutor       the lane's shard; a dispatch onto a free lane runs     an HTTP lane's strand
//                      in place on any thread (net/http/curl_engine.cpp)
//   LoopExecutor       an asyncio loop's thread, interpreter lock held        tasks homed on a loop (workflow
//                                                                             runs, lone calls), via spawn_on
//                      (python/bridge/loop_executor.h)
//
// Each task's executor carries the task's own span context (diag::TaskSpans), entered around each of its handlers:
// a task starts with the spans current where it is spawned, and what it opens follows it across waits and threads
// and never shows in another task.
//
// InlineExecutor, StartExecutor and HandOffExecutor are runtime.cpp's own. Work that blocks goes to the
// "travik-blocking" threads (run_blocking, OrderedBlocking), never to an executor above.
//
// Starting a task. Every form but block_on returns a TaskHandle. Its holder may cancel the task from any thread:
// the cancel is run on the task's own executor and lands at the task's current wait, or at its first wait when it
// has not started yet. A TaskGroup's owner cancels all its members at once.
//
//   form                        the first step runs                             use it for
//   spawn                       at once on the calling worker when the task     the default
//                               is placed on that worker's shard; else on the
//                               placed shard's worker, which from outside the
//                               pool launches it in a batch with others
//   spawn_on(serial)            as `serial` dispatches: at once when the        a task that must stay on one serial
//                               caller runs on it, else queued there; every     executor (a loop's thread, a run's
//                               later step runs there too                       home)
//   spawn_in_place              on the calling thread, any thread, before it    a short first step that starts work
//                               returns; later steps on the placed shard        elsewhere and then waits
//   detail::spawn_here_erased   at once on `serial`, which the caller runs      the workflow engine's step dispatch
//                               now; a task that waits moves to a strand on     (TaskGroup::spawn_here)
//                               another shard
//   detail::spawn_posted_erased queued for the least loaded other shard         work to run beside the caller's
//                                                                               (TaskGroup::spawn_posted)
//   block_on                    as spawn's, while the caller blocks until the   threads that are not the pool's;
//                               task ends; nobody can cancel it                 never a task (see block_on)
//   run_blocking                fn on a blocking thread; the awaiting task      a call that blocks; not interrupted
//                               resumes on its own executor                     by cancellation

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace travik::diag {
struct SpanRecord;
}  // namespace travik::diag

namespace travik::runtime {

using Executor = asio::any_io_executor;

// Completion token that reports failures (cancellation, closed channel, timer aborted) as values:
//   auto [ec, value] = co_await channel.async_receive(runtime::use_tuple);
// (asio 1.24 moved as_tuple out of experimental; 1.30 keeps the old name only with deprecated names on.)
#if ASIO_VERSION >= 102400
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
#else
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
#endif

// An executor of the worker pool; starts the pool on first call. The pool is made of shards, one per worker, each
// with its own event loop: on a worker this is its own shard's executor, elsewhere one shard's, taken in turn.
Executor executor();

// The pool's shards, and the executor of one of them (index below shard_count()).
std::size_t shard_count();
Executor shard_executor(std::size_t index);

// The shard whose work runs on this thread now (a worker's own, or that of a task taking its first step in
// place here), or -1.
int current_shard() noexcept;

// `serial` (a task's executor) for a coroutine of its own that runs beside the task on it (join_all's children):
// with a span context of its own, starting as what is current here, so the spans it opens never show in the task
// or in the other coroutines run there.
Executor with_own_spans(Executor serial);

// The shard this thread runs as a worker of the pool (or as a stand-in for one), or -1.
int own_shard() noexcept;

// True on the threads of the worker pool.
bool on_worker_thread() noexcept;

// The outcome of a spawned task: its value, or the exception that ended it (cancellation ends a task
// with asio's operation_aborted system_error at its next co_await).
template <class T>
using Outcome = std::expected<T, std::exception_ptr>;

namespace detail {
struct TaskControl;
}

// Cancels a spawned task. Copies share the task; dropping every handle does not cancel it.
// A handle does not keep the task's control block alive: the task holds it while it runs, so the thread that
// ends the task frees it, not the thread that drops the last handle (an asyncio loop, for every call).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(const std::shared_ptr<detail::TaskControl>& control) : control_(control) {}
  // Requests cancellation (asio terminal cancellation of the task's current operation). Thread-safe;
  // no effect once the task has ended. A task cancelled before its first step is cancelled at its first
  // wait (tasks spawned outside the pool start a little later, on a worker that launches them in batches).
  void cancel() const;

 private:
  std::weak_ptr<detail::TaskControl> control_;
};

namespace detail {
TaskHandle spawn_erased(asio::awaitable<void> task, std::move_only_function<void(std::exception_ptr)> done);
TaskHandle spawn_on_erased(Executor serial, asio::awaitable<void> task,
                           std::move_only_function<void(std::exception_ptr)> done);
TaskHandle spawn_under_erased(std::shared_ptr<diag::SpanRecord> span, asio::awaitable<void> task,
                              std::move_only_function<void(std::exception_ptr)> done);
void post_blocking(std::move_only_function<void()> job);
// As post_blocking, for short jobs handed over often: a kept thread that parks between jobs runs it (one wake-up,
// no thread of its own), or the blocking pool when every kept thread is busy. True on a kept thread.
void post_kept(std::move_only_function<void()> job);
bool on_kept_thread() noexcept;
void block_on_erased(asio::awaitable<void> task);
// KeptWorker's scope on this thread, which lets block_on wait on a worker (see block_on).
void enter_kept_scope() noexcept;
void leave_kept_scope() noexcept;
// True in builds that check where block_on is called (the test builds).
bool block_on_is_checked() noexcept;

// What the calling worker has posted to its own shard from inside the handler it runs now. With one thread per
// shard, asio keeps that work in the thread's private queue until the handler returns, where a stand-in lent
// for the shard cannot see it. Taken out on that worker (null when there is none), it is either handed to a
// stand-in (lend_shard) or put back by the worker, ahead of what it has posted since.
struct HeldWork;
struct HeldWorkDeleter {
  void operator()(HeldWork* held) const noexcept;
};
using HeldWorkPtr = std::unique_ptr<HeldWork, HeldWorkDeleter>;
HeldWorkPtr take_held_work() noexcept;
// On a worker about to be kept by a call: a worker that polls for work stops, so work handed to it goes elsewhere.
void stop_polling_here() noexcept;
void restore_held_work(HeldWorkPtr held) noexcept;  // the worker that took it, still in that handler

// Lets a stand-in thread run shard `index`'s handlers, `held` first, until `stop` is set, for its worker kept by a
// call that is not the runtime's (a Python callback that waits): the shard's other tasks and transfers go on.
void lend_shard(int index, std::shared_ptr<std::atomic<bool>> stop, HeldWorkPtr held);

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> slot) {
  slot->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on the worker pool. `done(Outcome<T>)` is called once, on a worker thread, when the task
// ends; it must not throw. Spawned from a worker and placed on that worker's own shard (unless the shard holds
// clearly more tasks than others), the task starts at once on that thread, and one that ends without waiting
// calls `done` before spawn returns: hold no lock across spawn that `done` takes.
template <class T, class Done>
TaskHandle spawn(asio::awaitable<T> task, Done done) {
  if constexpr (std::is_void_v<T>) {
    return detail::spawn_erased(std::move(task), [done = std::move(done)](std::exception_ptr error) mutable {
      if (error) done(Outcome<void>(std::unexpect, error));
      else done(Outcome<void>());
    });
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    return detail::spawn_erased(detail::store_into(std::move(task), slot),
                                [slot, done = std::move(done)](std::exception_ptr error) mutable {
                                  if (error) done(Outcome<T>(std::unexpect, error));
                                  else done(Outcome<T>(std::move(**slot)));
                                });
  }
}

// spawn, with the task's span context starting as `span` alone (null: no span) instead of what is current where
// it is spawned: the spans the task opens hang under it, wherever the task starts.
template <class Done>
TaskHandle spawn_under(std::shared_ptr<diag::SpanRecord> span, asio::awaitable<void> task, Done done) {
  return detail::spawn_under_erased(std::move(span), std::move(task),
                                    [done = std::move(done)](std::exception_ptr error) mutable {
                                      if (error) done(Outcome<void>(std::unexpect, error));
                                      else done(Outcome<void>());
                                    });
}

// Runs `task` on `serial`, an executor that runs one handler at a time (a strand, or a thread's own
// queue), instead of on a strand of its own; `done` as for spawn, on that executor.
template <class T, class Done>
TaskHandle spawn_on(Executor serial, asio::awaitable<T> task, Done done) {
  if constexpr (std::is_void_v<T>) {
    return detail::spawn_on_erased(std::move(serial), std::move(task),
                                   [done = std::move(done)](std::exception_ptr error) mutable {
                                     if (error) done(Outcome<void>(std::unexpect, error));
                                     else done(Outcome<void>());
                                   });
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    return detail::spawn_on_erased(std::move(serial), detail::store_into(std::move(task), slot),
                                   [slot, done = std::move(done)](std::exception_ptr error) mutable {
                                     if (error) done(Outcome<T>(std::unexpect, error));
                                     else done(Outcome<T>(std::move(**slot)));
                                   });
  }
}

namespace detail {
// Hands a job that runs `fn()` to `submit` (which runs it on some thread) and resumes the awaiting task on its
// own executor with the result; an exception thrown by fn is rethrown in the task.
template <class Submit, class F>
asio::awaitable<std::invoke_result_t<F&>> run_submitted(Submit submit, F& fn) {
  using R = std::invoke_result_t<F&>;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
  // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto initiation = [&](auto handler) {
    submit([handler = std::move(handler), &fn, &result, &error]() mutable {
      try {
        if constexpr (std::is_void_v<R>) fn();
        else result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      auto task_executor = asio::get_associated_executor(handler);
      asio::post(task_executor, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}
}  // namespace detail

// Runs `fn()` on the blocking pool and resumes the awaiting task on its own executor with the result
// (an exception thrown by fn is rethrown in the task). The call is not interrupted by cancellation.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  auto submit = [](std::move_only_function<void()> job) { detail::post_blocking(std::move(job)); };
  co_return co_await detail::run_submitted(submit, fn);
}

// Waits for `duration`. True when the time passed, false when the wait was cancelled.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `task` on the worker pool and blocks the calling thread until it ends; rethrows its exception.
// For threads that are not the pool's (the main thread, an asyncio loop, gRPC's). A task on a worker awaits
// instead; only foreign code that keeps a worker (a Python callable inside a KeptWorker) may block here, and the
// worker then first lends the pool a stand-in for the time it blocks. The test builds abort on any other call on
// a worker.
template <class T>
T block_on(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_erased(std::move(task));
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    detail::block_on_erased(detail::store_into(std::move(task), slot));
    return std::move(**slot);
  }
}

}  // namespace travik::runtime
