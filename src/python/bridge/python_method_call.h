#pragma once
// A Python object's method called from a native task and its answer read back: the shape shared by every
// Python object that stands in for a native part (custom providers, Python subclasses of the model classes,
// middleware, usage emitters, memory backends, local models, agent tools, content-store callbacks, async
// iterators read as byte streams). Two steps:
//   - lock held, on the task's thread or in its blocking section: the method is called (or made ready to be
//     called) and the caller's loop found, giving a StartedCall;
//   - without the lock: await_call runs it as call_python does (a coroutine on the caller's loop, the task
//     waiting without a thread) and reads the value on the loop thread.
// A failure comes back as the step it happened at and that step's text, so each family keeps its own texts.

#include <nanobind/nanobind.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/function_ref.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/py_ref.h"

namespace travik::python::bridge {

enum class CallStep {
  kSetup,         // building the arguments, looking the method up, calling it or finding the loop
  kNotCoroutine,  // the method answered with something else than the coroutine it was expected to give (text: the
                  // answer's type name)
  kRaised,        // the call, or the coroutine it gave, raised (or was cancelled)
  kUnreadable,    // the reader refused the value
};

struct CallFailure {
  CallStep step;
  std::string text;
  std::shared_ptr<PyRef> exception;  // kRaised: the exception object, when there was one and it was kept
};

template <class T>
using CallOutcome = std::expected<T, CallFailure>;

// What await_call runs: `callable(*args)` on the task's thread under the lock, in the caller's contextvars
// context. A coroutine made beforehand is run by passing it through (`started_coroutine`).
struct StartedCall {
  CallerLoop caller;
  PyRef callable;
  PyRef args;
};

// How await_call runs the call.
enum class CallRoute {
  kCall,      // as call_python: the call on the task's thread, a coroutine it gives run on the caller's loop
  kLoopTask,  // the coroutine in `args` (as started_coroutine holds it) run as a task of the caller's loop,
              // with the task resuming inside its last step (run_coroutine_on_loop's finish_in_step)
};

// How await_call writes a raised exception into kRaised's text, and whether it keeps the exception object.
enum class RaisedText {
  kDescribed,         // describe_exception's text, as the call gave it: the type's name alone when str() is empty
  kDescribedAndKept,  // the same, with the exception object in CallFailure::exception
  kFull,              // exception_object_text, read in a blocking section: "Type: message" (failure_text)
  kFullCancelled,     // kFull, and a coroutine that ended cancelled reads as a bare CancelledError() would:
                      // "CancelledError: "
};

// Lock held. Whether `value` is a coroutine, as asyncio.iscoroutine decides. Raises what it raises.
bool is_coroutine(nanobind::handle value);

// Lock held. A coroutine that a call gave, ready for await_call: passed through on the caller's loop.
StartedCall started_coroutine(CallerLoop caller, nanobind::handle coroutine);

// How call_for_coroutine sets a call up where a family's order and texts differ from its usual form.
struct CallForm {
  // The caller's loop is found before the call, so that no coroutine is made that nobody would await.
  bool loop_first = false;
  // Exceptions are written as describe_exception writes them (the type's name alone when str() is empty), not
  // as exception_text does.
  bool described = false;
  // inspect.isawaitable decides what is accepted, so a generator (which asyncio takes for a coroutine) is not.
  bool any_awaitable = false;
};

// Lock held: the method's call and the coroutine it gives, ready for await_call. `call()` calls the method; an
// exception it raises is kSetup with the text "RuntimeError: {who} raised before yielding a coroutine:
// {exception}". Then the caller's loop is found (CallerLoop::for_native_task: its exception is kSetup with the
// exception's text), unless `find_loop` is false (the caller is then left empty, for a caller that runs the
// coroutine itself). An awaitable answer that is no coroutine (a future, an object with __await__) is awaited by
// a coroutine made for it, as asyncio.ensure_future would; any other answer is kNotCoroutine. An exception raised
// while checking it is kSetup with its text.
CallOutcome<StartedCall> call_for_coroutine(FunctionRef<nanobind::object()> call, std::string_view who,
                                            bool find_loop = true, CallForm form = {});

// Lock held, on any thread: `coroutine` run as a task of the caller's loop (asyncio.run_coroutine_threadsafe) in a
// fresh copy of the caller's contextvars context, for a caller that does not wait for it natively. The
// concurrent future of its outcome; raises what submitting raises, with the coroutine closed.
nanobind::object submit_to_loop(const CallerLoop& caller, nanobind::handle coroutine);

namespace detail {
asio::awaitable<CallOutcome<void>> await_call_erased(StartedCall call, CallRoute route, RaisedText raised_text,
                                                     std::move_only_function<void(nanobind::handle)> accept);
}  // namespace detail

// Without the lock, from a runtime task: runs `call` by `route` and reads its value with
// `read(nb::handle) -> std::expected<T, std::string>` (lock held, on the loop thread for a coroutine); a
// reading failure is kUnreadable with the reader's text, a raised exception kRaised. Cancelling the task
// cancels the call's coroutine.
template <class T, class Read>
asio::awaitable<CallOutcome<T>> await_call(StartedCall call, Read read, CallRoute route = CallRoute::kCall,
                                           RaisedText raised_text = RaisedText::kFull) {
  auto slot = std::make_shared<std::optional<std::expected<T, std::string>>>();
  // Built outside the co_await expression: g++ 12 mishandles lambda temporaries inside one.
  std::move_only_function<void(nanobind::handle)> accept =
      [slot, read = std::move(read)](nanobind::handle value) mutable { slot->emplace(read(value)); };
  auto done = co_await detail::await_call_erased(std::move(call), route, raised_text, std::move(accept));
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!**slot) co_return std::unexpected(CallFailure{CallStep::kUnreadable, std::move((*slot)->error()), nullptr});
  co_return std::move(***slot);
}

}  // namespace travik::python::bridge
