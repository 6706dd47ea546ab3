#pragma once
// The async bridge between native tasks and asyncio.
//
// Native → Python: `to_python_awaitable` turns an `asio::awaitable<T>` into an asyncio future of the
// caller's running loop. Convert the arguments before calling it (lock held); the task runs on the
// runtime's workers; the result is converted by `convert` on the loop thread and set on the future there.
// Cancelling the future cancels the task; a future already cancelled is left alone.
//
//   nb::object PyModel::complete(nb::list messages) {
//     auto request = to_request(messages);                     // lock held
//     return bridge::to_python_awaitable(model_->complete(std::move(request)),
//                                        [](Result<Response, TravikError> r) -> nb::object {
//                                          if (!r) bridge::raise(r.error());  // becomes the exception
//                                          return to_python(*r);
//                                        });
//   }
//
// Python → native: `call_python` calls a Python callable from a runtime task; when it returns a
// coroutine, the coroutine runs on the caller's loop and the task resumes from its done-callback,
// without blocking a runtime thread while it waits.

#include "base/runtime/runtime.h"
#include "python/bridge/py_ref.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace travik::diag {
struct SpanRecord;
}  // namespace travik::diag

namespace travik::python::bridge {

namespace detail {
class LoopWaker;
struct CallerState;
}  // namespace detail

// The text of current()'s RuntimeError when the calling thread has no running loop.
inline constexpr const char* kNoRunningLoop =
    "no running event loop: this call must be awaited inside a running event loop, in an `async def` function "
    "(for example one run by asyncio.run(main()))";

// The caller's running asyncio loop and a copy of its contextvars context, captured on the loop thread.
// Copies are cheap and may be kept, copied and dropped on any thread.
class CallerLoop {
 public:
  // Lock held, inside a running loop; raises RuntimeError(kNoRunningLoop) otherwise.
  static CallerLoop current();
  // Lock held, for native code that must run Python coroutines without an awaitable of its own (a model
  // implemented in Python, reached from a native task): the running loop of this thread, else the loop of
  // the latest awaitable handed out when that loop is still running; raises asyncio's RuntimeError ("no
  // running event loop") otherwise.
  static CallerLoop for_native_task();

  nb::handle loop() const noexcept;     // lock held
  nb::handle context() const noexcept;  // lock held
  const std::shared_ptr<detail::CallerState>& state() const noexcept { return state_; }

 private:
  // Lock held: the running loop of this thread, if there is one.
  static std::optional<CallerLoop> running_here();
  // `waker`: the loop's, when the caller has it at hand.
  static CallerLoop capture(nb::object loop, std::shared_ptr<detail::LoopWaker> waker = nullptr);

  std::shared_ptr<detail::CallerState> state_;
};

// Where a task from Python takes its first step: on a worker (to_python_awaitable), on the caller's thread when few
// calls are in flight (to_python_awaitable_in_place: a lone call then runs there to its end), the same but going on
// on a worker after that step even alone (for later steps that may be long, which the loop thread must not take),
// or on the caller's loop (to_python_awaitable_on_loop).
enum class FirstStepOn { kWorker, kCaller, kCallerThenWorker, kLoop };

namespace detail {
nb::object spawn_into_future_from(FirstStepOn where, const CallerLoop& caller, asio::awaitable<void> task,
                                  std::move_only_function<nb::object()> make_result,
                                  std::shared_ptr<diag::SpanRecord> under = nullptr);
asio::awaitable<std::optional<std::string>> call_python_erased(CallerLoop caller, PyRef callable, PyRef args,
                                                               std::move_only_function<void(nb::handle)> accept,
                                                               std::shared_ptr<PyRef> raised = nullptr);
asio::awaitable<std::optional<std::string>> run_coroutine_on_loop_erased(
    CallerLoop caller, std::move_only_function<nb::object()> start, std::move_only_function<void(nb::handle)> accept,
    std::shared_ptr<PyRef> raised = nullptr, bool finish_in_step = false);
}  // namespace detail

// A failed call into Python: the exception's text and the exception object itself (empty when the call
// was cancelled or the interpreter was gone).
struct PyCallFailure {
  std::string text;
  std::shared_ptr<PyRef> exception;
};

// The text of a failed call: "Type: message" read from the exception object (its str() is Python code, so
// it is read on the blocking pool, never on a runtime worker), or the failure's own text when there is no
// object or the interpreter is gone.
asio::awaitable<std::string> failure_text(PyCallFailure failure);

// The identity function as a Python callable: call_python given it with (coroutine,) runs a coroutine
// made elsewhere on the caller's loop. Lock held.
nb::handle pass_through();

// Lock held. `task` as an asyncio future of the caller's loop, its first step taken where `where` says, with
// `under` (when not null) entered on the thread that takes it, so the spans that step opens hang under it.
// `convert(T&&) -> nb::object` runs on the loop thread with the lock held; a Python exception it raises
// (nb::python_error) becomes the future's exception. A native exception that ends the task becomes
// RuntimeError with its text.
template <class T, class Convert>
  requires(!std::is_void_v<T>)
nb::object to_python_awaitable_from(FirstStepOn where, const CallerLoop& caller, asio::awaitable<T> task,
                                    Convert convert, std::shared_ptr<diag::SpanRecord> under = nullptr) {
  auto slot = std::make_shared<std::optional<T>>();
  return detail::spawn_into_future_from(
      where, caller, runtime::detail::store_into(std::move(task), slot),
      [slot, convert = std::move(convert)]() mutable -> nb::object { return nb::object(convert(std::move(**slot))); },
      std::move(under));
}

// The same, its first step on a worker.
template <class T, class Convert>
  requires(!std::is_void_v<T>)
nb::object to_python_awaitable(const CallerLoop& caller, asio::awaitable<T> task, Convert convert) {
  return to_python_awaitable_from(FirstStepOn::kWorker, caller, std::move(task), std::move(convert));
}

template <class T, class Convert>
  requires(!std::is_void_v<T>)
nb::object to_python_awaitable(asio::awaitable<T> task, Convert convert) {
  return to_python_awaitable(CallerLoop::current(), std::move(task), std::move(convert));
}

// A task without a value resolves to None.
inline nb::object to_python_awaitable(const CallerLoop& caller, asio::awaitable<void> task) {
  return detail::spawn_into_future_from(FirstStepOn::kWorker, caller, std::move(task), [] { return nb::none(); });
}

// From a runtime task: calls `callable(*args)` (args: a tuple) in the caller's contextvars context,
// holding the lock on the current thread for the call. A coroutine result is run on the caller's loop
// with asyncio.run_coroutine_threadsafe; a plain result is used as it is. `convert(nb::handle) -> T` runs
// with the lock held (on the loop thread for a coroutine). A Python exception, from the call, the
// coroutine or convert, comes back as the text "QualifiedName: message". Cancelling the task cancels
// the coroutine.
template <class T, class Convert>
asio::awaitable<std::expected<T, std::string>> call_python(CallerLoop caller, PyRef callable, PyRef args,
                                                           Convert convert) {
  auto slot = std::make_shared<std::optional<T>>();
  // Built outside the co_await expression: g++ 12 mishandles lambda temporaries inside one.
  std::move_only_function<void(nb::handle)> accept = [slot, convert = std::move(convert)](nb::handle result) mutable {
    slot->emplace(convert(result));
  };
  auto error =
      co_await detail::call_python_erased(std::move(caller), std::move(callable), std::move(args), std::move(accept));
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::move(**slot);
}

// call_python that keeps the raised exception object, for callers that re-raise it unchanged.
template <class T, class Convert>
asio::awaitable<std::expected<T, PyCallFailure>> call_python_raising(CallerLoop caller, PyRef callable, PyRef args,
                                                                     Convert convert) {
  auto slot = std::make_shared<std::optional<T>>();
  auto raised = std::make_shared<PyRef>();
  std::move_only_function<void(nb::handle)> accept = [slot, convert = std::move(convert)](nb::handle result) mutable {
    slot->emplace(convert(result));
  };
  auto error = co_await detail::call_python_erased(std::move(caller), std::move(callable), std::move(args),
                                                   std::move(accept), raised);
  if (error) co_return std::unexpected(PyCallFailure{std::move(*error), std::move(raised)});
  co_return std::move(**slot);
}

// From a runtime task: runs a coroutine as a task of the caller's loop without taking the lock on a worker.
// `start() -> nb::object` runs on the loop thread with the lock held and returns the coroutine; the loop
// task gets a fresh copy of the caller's contextvars context; `convert(nb::handle) -> T` runs on the loop
// thread with the task's result. Requests of many runtime tasks reach the loop in batches, one wake-up for
// each batch, so a burst of steps costs the loop one hand-off rather than one per step. A Python exception
// comes back as text: from start as exception_text renders it, from the coroutine or convert as
// describe_exception does; a cancelled loop task as "CancelledError". Cancelling the runtime task cancels
// the loop task.
template <class T, class Start, class Convert>
asio::awaitable<std::expected<T, std::string>> run_coroutine_on_loop(CallerLoop caller, Start start, Convert convert) {
  auto slot = std::make_shared<std::optional<T>>();
  std::move_only_function<void(nb::handle)> accept = [slot, convert = std::move(convert)](nb::handle result) mutable {
    slot->emplace(convert(result));
  };
  auto error = co_await detail::run_coroutine_on_loop_erased(std::move(caller), std::move(start), std::move(accept));
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::move(**slot);
}

// run_coroutine_on_loop that keeps the coroutine's exception object, for callers that render or re-raise it
// themselves. With `finish_in_step`, a runtime task waiting on the loop thread resumes inside the loop task's
// last step, a turn of the loop sooner, and a result it then finishes with is handed over at once: for a
// task whose rest is short native work (decoding a reply), not for one that goes on to run Python steps.
template <class T, class Start, class Convert>
asio::awaitable<std::expected<T, PyCallFailure>> run_coroutine_on_loop_raising(CallerLoop caller, Start start,
                                                                               Convert convert,
                                                                               bool finish_in_step = false) {
  auto slot = std::make_shared<std::optional<T>>();
  auto raised = std::make_shared<PyRef>();
  std::move_only_function<void(nb::handle)> accept = [slot, convert = std::move(convert)](nb::handle result) mutable {
    slot->emplace(convert(result));
  };
  auto error = co_await detail::run_coroutine_on_loop_erased(std::move(caller), std::move(start), std::move(accept),
                                                             raised, finish_in_step);
  if (error) co_return std::unexpected(PyCallFailure{std::move(*error), std::move(raised)});
  co_return std::move(**slot);
}

}  // namespace travik::python::bridge
