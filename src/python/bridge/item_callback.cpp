// The coroutine an `async def` callable answers for an item, run on the caller's loop before the next item.
#include "python/bridge/item_callback.h"

#include <utility>

#include "python/bridge/asyncio_attr.h"
#include "python/bridge/python_method_call.h"

namespace travik::python::bridge {

namespace {

// The coroutine until the loop task takes it. Let go untaken (the runtime task was cancelled before the loop got to
// it, or the loop refused it) it is closed where the lock is held, so Python reports no coroutine never awaited.
class Unstarted {
 public:
  explicit Unstarted(PyRef coroutine) : coroutine_(std::move(coroutine)) {}
  Unstarted(Unstarted&&) noexcept = default;
  Unstarted& operator=(Unstarted&&) noexcept = default;
  ~Unstarted() {
    if (!coroutine_ || !PyGILState_Check()) return;
    PyObject *type, *error, *trace;
    PyErr_Fetch(&type, &error, &trace);
    nb::object closed = nb::steal(PyObject_CallMethod(coroutine_.get().ptr(), "close", nullptr));
    if (!closed.is_valid()) PyErr_Clear();
    PyErr_Restore(type, error, trace);
  }

  nb::object take() {
    nb::object coroutine = coroutine_.object();
    coroutine_.reset();
    return coroutine;
  }

 private:
  PyRef coroutine_;
};

}  // namespace

bool is_pending_answer(nb::handle answer) {
  PyObject* value = answer.ptr();
  if (value == Py_None) return false;
  if (PyCoro_CheckExact(value)) return true;
  if (PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyUnicode_CheckExact(value) ||
      PyDict_CheckExact(value) || PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    return false;
  }
  return is_coroutine(answer);
}

asio::awaitable<std::expected<void, PyCallFailure>> await_answer(CallerLoop caller, PyRef coroutine,
                                                                 std::move_only_function<void(nb::handle)> accept) {
  auto start = [held = Unstarted(std::move(coroutine))]() mutable { return held.take(); };
  auto read = [accept = std::move(accept)](nb::handle value) mutable {
    accept(value);
    return true;
  };
  auto ended = co_await run_coroutine_on_loop_raising<bool>(std::move(caller), std::move(start), std::move(read));
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return std::expected<void, PyCallFailure>{};
}

asio::awaitable<std::expected<void, PyCallFailure>> await_answer(CallerLoop caller, PyRef coroutine) {
  std::move_only_function<void(nb::handle)> ignore = [](nb::handle) {};
  co_return co_await await_answer(std::move(caller), std::move(coroutine), std::move(ignore));
}

void run_answer_here(nb::handle coroutine) {
  static nb::handle run = asyncio_attr("run");
  run(coroutine);
}

}  // namespace travik::python::bridge
