// Python methods called from native tasks: the call that gives a coroutine, and the wait for its answer.
#include "python/bridge/python_method_call.h"

#include <fmt/format.h>

#include "python/bridge/asyncio_attr.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/python_source.h"

namespace travik::python::bridge {

namespace {

CallFailure setup_failure(std::string text) { return {CallStep::kSetup, std::move(text), nullptr}; }

bool is_awaitable(nb::handle value) {
  if (PyCoro_CheckExact(value.ptr())) return true;
  static nb::object* isawaitable = new nb::object(nb::module_::import_("inspect").attr("isawaitable"));
  return nb::cast<bool>((*isawaitable)(value));
}

// A coroutine that awaits `awaitable` (a future, an object with __await__): what asyncio.ensure_future makes
// of such an answer, so that the loop runs it as it runs a coroutine.
nb::object awaiting(nb::handle awaitable) {
  // Made on first use and kept for the process. Not a function-local static: running the source may let another
  // thread in, which would then wait in the static's guard while holding the lock. The first one kept wins.
  static PyObject* function = nullptr;
  if (function == nullptr) {
    nb::object made = run_python_source("async def awaiting(awaitable):\n    return await awaitable\n",
                                        "<travik bridge>")["awaiting"];
    if (function == nullptr) function = made.release().ptr();
  }
  return nb::handle(function)(awaitable);
}

}  // namespace

bool is_coroutine(nb::handle value) {
  if (PyCoro_CheckExact(value.ptr())) return true;
  static nb::handle iscoroutine = asyncio_attr("iscoroutine");
  return nb::cast<bool>(iscoroutine(value));
}

StartedCall started_coroutine(CallerLoop caller, nb::handle coroutine) {
  return {std::move(caller), PyRef(pass_through()), PyRef::steal(nb::make_tuple(coroutine))};
}

CallOutcome<StartedCall> call_for_coroutine(FunctionRef<nb::object()> call, std::string_view who, bool find_loop,
                                            CallForm form) {
  auto text_of = [&form](const nb::python_error& e) {
    return form.described ? describe_exception(e.value()) : exception_text(e);
  };
  CallerLoop caller;
  if (form.loop_first) {
    try {
      caller = CallerLoop::for_native_task();
    } catch (nb::python_error& e) {
      return std::unexpected(setup_failure(text_of(e)));
    }
  }
  nb::object returned;
  try {
    returned = call();
  } catch (nb::python_error& e) {
    return std::unexpected(setup_failure(
        exception_text(PyExc_RuntimeError, fmt::format("{} raised before yielding a coroutine: {}", who, text_of(e)))));
  }
  try {
    if (find_loop && !form.loop_first) caller = CallerLoop::for_native_task();
    auto not_coroutine = [&] {
      return std::unexpected(CallFailure{CallStep::kNotCoroutine, Py_TYPE(returned.ptr())->tp_name, nullptr});
    };
    // asyncio takes a generator for a coroutine; inspect.isawaitable does not.
    if (form.any_awaitable && !is_awaitable(returned)) return not_coroutine();
    if (!is_coroutine(returned)) {
      if (!form.any_awaitable && !is_awaitable(returned)) return not_coroutine();
      returned = awaiting(returned);
    }
  } catch (nb::python_error& e) {
    return std::unexpected(setup_failure(text_of(e)));
  }
  return started_coroutine(std::move(caller), returned);
}

nb::object submit_to_loop(const CallerLoop& caller, nb::handle coroutine) {
  static nb::handle run_threadsafe = asyncio_attr("run_coroutine_threadsafe");
  nb::object context = nb::steal(PyContext_Copy(caller.context().ptr()));
  if (!context.is_valid() || PyContext_Enter(context.ptr()) != 0) throw nb::python_error();
  nb::object future;
  try {
    future = run_threadsafe(coroutine, caller.loop());
  } catch (...) {
    if (PyContext_Exit(context.ptr()) != 0) PyErr_Clear();
    coroutine.attr("close")();
    throw;
  }
  if (PyContext_Exit(context.ptr()) != 0) PyErr_Clear();
  return future;
}

namespace detail {

asio::awaitable<CallOutcome<void>> await_call_erased(StartedCall call, CallRoute route, RaisedText raised_text,
                                                     std::move_only_function<void(nb::handle)> accept) {
  auto raised = raised_text == RaisedText::kDescribed ? nullptr : std::make_shared<PyRef>();
  std::optional<std::string> error;
  if (route == CallRoute::kCall) {
    error = co_await call_python_erased(std::move(call.caller), std::move(call.callable), std::move(call.args),
                                        std::move(accept), raised);
  } else {
    // The loop task holds the only reference to the coroutine once it has it.
    std::move_only_function<nb::object()> start = [args = std::move(call.args)]() mutable -> nb::object {
      nb::object coroutine = nb::borrow(PyTuple_GET_ITEM(args.get().ptr(), 0));
      args.reset();
      return coroutine;
    };
    error = co_await run_coroutine_on_loop_erased(std::move(call.caller), std::move(start), std::move(accept), raised,
                                                  /*finish_in_step=*/true);
  }
  if (!error) co_return CallOutcome<void>{};
  // A loop task that ended cancelled leaves no exception object, only this text.
  if (raised_text == RaisedText::kFullCancelled && !*raised && *error == "CancelledError") {
    co_return std::unexpected(CallFailure{CallStep::kRaised, "CancelledError: ", nullptr});
  }
  if (raised_text == RaisedText::kFull || raised_text == RaisedText::kFullCancelled) {
    // A named local: g++ 12 destroys a temporary inside a co_await expression twice.
    PyCallFailure failure{std::move(*error), std::move(raised)};
    std::string text = co_await failure_text(std::move(failure));
    co_return std::unexpected(CallFailure{CallStep::kRaised, std::move(text), nullptr});
  }
  co_return std::unexpected(CallFailure{CallStep::kRaised, std::move(*error), std::move(raised)});
}

}  // namespace detail

}  // namespace travik::python::bridge
