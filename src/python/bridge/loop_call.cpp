// Coroutines run as tasks of the caller's loop, requested from runtime tasks through the loop's waker: the
// worker never takes the interpreter lock, and the loop thread starts a whole batch of requests per wake-up.
#include "python/bridge/async_bridge.h"
#include "python/bridge/asyncio_attr.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/loop_executor.h"
#include "python/bridge/loop_waker_internal.h"
#include "python/bridge/start_now.h"
#include "python/bridge/call_span.h"
#include "python/bridge/weak_ref.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <structmember.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace travik::python::bridge {
namespace {

// One request. `finished` picks exactly one of: the task's result, an error, or the runtime task's
// cancellation. `start`, `accept` and `task` are used on the loop thread only.
struct LoopCallState {
  std::move_only_function<nb::object()> start;
  std::move_only_function<void(nb::handle)> accept;
  // Resumes the runtime task: posted, or deferred when called on a worker that resumes a batch.
  std::move_only_function<void(std::optional<std::string>, bool deferred)> resume;
  std::atomic<bool> finished{false};
  // Requested by a task that runs on the loop thread itself: its resume is queued there directly.
  bool local = false;
  // The loop task, held weakly as asyncio holds its tasks: what the task waits on keeps it alive, so a task
  // of a closed loop is collected with everything its frame holds.
  PyRef task;
  PyObject* watch = nullptr;  // the task's done-callback while the task holds it (TaskWatch)
  std::shared_ptr<detail::CallerState> where;
  std::shared_ptr<PyRef> raised;  // when set, receives the coroutine's exception (loop thread, lock held)
  // The outcome is taken inside the task's last step rather than by its done-callback a turn later.
  bool finish_in_step = false;
};
using LoopCallPtr = std::shared_ptr<LoopCallState>;

// The loop task of `state` while it lives. Lock held.
nb::object live_task(const LoopCallState& state) {
  if (!state.task) return {};
  return weak_target(state.task.get().ptr());
}

// Runtime tasks resumed by this loop thread. The first of a loop iteration is resumed at once (a chain of
// steps waits for it); later ones wait for the flush that the first scheduled, and one worker job resumes
// them all, so an iteration that finishes many tasks wakes the pool twice rather than once per task.
struct PendingResumes {
  std::vector<std::move_only_function<void()>> resumes;
  bool flush_scheduled = false;
};
thread_local PendingResumes t_pending;

nb::handle flush_callback() {
  static nb::handle callback = nb::cpp_function([] {
                                 t_pending.flush_scheduled = false;
                                 auto batch = std::move(t_pending.resumes);
                                 t_pending.resumes.clear();
                                 if (batch.empty()) return;
                                 asio::post(runtime::executor(), [batch = std::move(batch)]() mutable {
                                   for (auto& resume : batch) resume();
                                 });
                               }).release();
  return callback;
}

// Loop thread, lock held.
void finish(const LoopCallPtr& state, std::optional<std::string> error) {
  const detail::CallerState& caller = *state->where;
  if (state->finished.exchange(true)) return;
  if (state->local) {
    auto resume = std::move(state->resume);
    return resume(std::move(error), false);
  }
  static PyObject* call_soon_name = detail::interned("call_soon");
  if (t_pending.flush_scheduled) {
    t_pending.resumes.push_back(
        [resume = std::move(state->resume), error = std::move(error)]() mutable { resume(std::move(error), true); });
    return;
  }
  auto resume = std::move(state->resume);
  resume(std::move(error), false);
  nb::object ok = nb::steal(PyObject_CallMethodOneArg(caller.loop.get().ptr(), call_soon_name, flush_callback().ptr()));
  if (ok.is_valid()) t_pending.flush_scheduled = true;
  else {
    PyErr_Clear();  // a closed loop: later resumes go out one by one
    caller.waker->loop_closed();
  }
}

// How a loop task ended: cancelled, raising `exception`, or returning `result`.
struct Outcome {
  bool cancelled = false;
  nb::object exception;
  nb::object result;
};

// Ends the request with the outcome `read` gives; an error while reading or accepting it ends the request
// with that error. Loop thread, lock held.
template <class Read>
void finish_with(const LoopCallPtr& state, Read read) {
  try {
    Outcome outcome = read();
    if (outcome.cancelled) return finish(state, "CancelledError");
    if (outcome.exception.is_valid()) {
      if (state->raised) *state->raised = PyRef(outcome.exception);
      return finish(state, describe_exception(outcome.exception));
    }
    state->accept(outcome.result);
    finish(state, std::nullopt);
  } catch (nb::python_error& e) {
    finish(state, describe_exception(e.value()));
  } catch (const std::exception& e) {
    finish(state, e.what());
  }
}

// Loop thread, lock held.
void on_task_done(nb::handle task, const LoopCallPtr& state) {
  static PyObject* cancelled_name = detail::interned("cancelled");
  static PyObject* exception_name = detail::interned("exception");
  static PyObject* result_name = detail::interned("result");
  // A task's done-callback holds no lock: a step task resumed on this thread continues here at once.
  detail::RunQueuedHandlersAtEnd continue_here(state->where->waker.get());
  state->task.reset();
  if (state->finished.load()) return;  // the runtime task was cancelled
  finish_with(state, [&] {
    if (detail::call_method_no_args(task, cancelled_name).ptr() == Py_True) return Outcome{.cancelled = true};
    nb::object exception = detail::call_method_no_args(task, exception_name);
    if (!exception.is_none()) return Outcome{.exception = std::move(exception)};
    return Outcome{.result = detail::call_method_no_args(task, result_name)};
  });
}

// A task dropped with its callbacks unrun (its loop was closed while it waited): the runtime task waiting
// on it ends as cancelled rather than waiting forever. Lock held, on whichever thread let the task go.
void abandon(const LoopCallPtr& state) {
  state->task.reset();
  if (state->finished.exchange(true)) return;
  PyObject *type, *error, *trace;
  PyErr_Fetch(&type, &error, &trace);
  auto resume = std::move(state->resume);
  resume(std::string("CancelledError"), false);
  PyErr_Restore(type, error, trace);
}

// The done-callback of one loop task, holding its request; the task holds it, nothing else does. Called,
// it hands the task's outcome over; freed uncalled, it abandons the request.
struct TaskWatch {
  PyObject_HEAD LoopCallPtr state;
  vectorcallfunc vectorcall;
};

// Lock held: the watch no longer speaks for its request, which goes on without it.
LoopCallPtr detach(TaskWatch* watch) {
  LoopCallPtr state = std::move(watch->state);
  if (state) state->watch = nullptr;
  return state;
}

PyObject* watch_call(PyObject* object, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr) {
    PyErr_SetString(PyExc_TypeError, "a task's done-callback takes the task");
    return nullptr;
  }
  if (LoopCallPtr state = detach(reinterpret_cast<TaskWatch*>(object))) on_task_done(args[0], state);
  Py_RETURN_NONE;
}

void watch_dealloc(PyObject* object) {
  auto* watch = reinterpret_cast<TaskWatch*>(object);
  PyTypeObject* type = Py_TYPE(object);
  if (LoopCallPtr state = detach(watch)) abandon(state);
  watch->state.~LoopCallPtr();
  type->tp_free(object);
  Py_DECREF(type);
}

PyTypeObject* watch_type() {
  static PyTypeObject* type = [] {
    static PyMemberDef members[] = {{"__vectorcalloffset__", T_PYSSIZET,
                                     static_cast<Py_ssize_t>(offsetof(TaskWatch, vectorcall)), READONLY, nullptr},
                                    {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_members, members},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(watch_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec{"travik._TaskWatch", sizeof(TaskWatch), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
                            slots};
    auto* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (made == nullptr) throw nb::python_error();
    return made;
  }();
  return type;
}

// Lock held: `state` learns how `task` ends, and holds the task weakly from here on.
void watch_task(const LoopCallPtr& state, nb::handle task) {
  static PyObject* add_done_callback_name = detail::interned("add_done_callback");
  nb::object weak = nb::steal(PyWeakref_NewRef(task.ptr(), nullptr));
  if (!weak.is_valid()) throw nb::python_error();
  auto* watch = PyObject_New(TaskWatch, watch_type());
  if (watch == nullptr) throw nb::python_error();
  new (&watch->state) LoopCallPtr(state);
  watch->vectorcall = watch_call;
  nb::object callback = nb::steal(reinterpret_cast<PyObject*>(watch));
  state->task = PyRef::steal(std::move(weak));
  state->watch = callback.ptr();
  nb::object ok = nb::steal(PyObject_CallMethodOneArg(task.ptr(), add_done_callback_name, callback.ptr()));
  if (!ok.is_valid()) {
    detach(watch);
    state->task.reset();
    throw nb::python_error();
  }
}

nb::object finishing_in_step(const LoopCallPtr& state, nb::handle coroutine);

// Loop thread, lock held: makes the coroutine and hands it to the loop as a task.
void start_on_loop(const LoopCallPtr& state) {
  const detail::CallerState& caller = *state->where;
  if (state->finished.load()) return;  // cancelled before the loop got to it
  nb::object coroutine;
  try {
    coroutine = state->start();
  } catch (nb::python_error& e) {
    state->start = nullptr;
    return finish(state, exception_text(e));
  } catch (const std::exception& e) {
    state->start = nullptr;
    return finish(state, e.what());
  }
  state->start = nullptr;  // release what the request carried, with the lock held
  try {
    if (state->finish_in_step) coroutine = finishing_in_step(state, coroutine);
    // A fresh copy per call: a call must not see variables set by a sibling call.
    nb::object context = nb::steal(PyContext_Copy(caller.context.get().ptr()));
    if (!context.is_valid()) throw nb::python_error();
    nb::object task = caller.waker->create_task(caller.loop.get(), coroutine, context);
    watch_task(state, task);
  } catch (nb::python_error& e) {
    finish(state, describe_exception(e.value()));
  } catch (const std::exception& e) {
    finish(state, e.what());
  }
}

// Loop thread, lock held: the runtime task was cancelled.
void cancel_on_loop(const LoopCallPtr& state) {
  static PyObject* cancel_name = detail::interned("cancel");
  state->start = nullptr;
  nb::object task = live_task(*state);
  if (!task.is_valid()) return;
  nb::object ok = nb::steal(PyObject_CallMethodNoArgs(task.ptr(), cancel_name));
  if (!ok.is_valid()) PyErr_Clear();
}

// Suspends the calling task until `state` finishes; `begin(state)` starts the loop side once the task
// can be resumed.
template <class Begin>
asio::awaitable<std::optional<std::string>> await_call(LoopCallPtr state, Begin begin) {
  std::shared_ptr<detail::CallerState> where = state->where;
  // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto initiation = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto task_executor = asio::get_associated_executor(handler);
    state->resume = [handler = std::move(handler), slot, task_executor](std::optional<std::string> error,
                                                                        bool deferred) mutable {
      auto run = [handler = std::move(handler), slot, error = std::move(error)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(error));
      };
      if (deferred) asio::defer(task_executor, std::move(run));
      else asio::post(task_executor, std::move(run));
    };
    if (slot.is_connected()) {
      slot.assign([state, where](asio::cancellation_type) {
        if (state->finished.exchange(true)) return;
        if (detail::running_handlers_for(where->waker.get())) cancel_on_loop(state);
        else where->waker->push_job([state] { cancel_on_loop(state); });
        auto resume = std::move(state->resume);
        resume(std::string("cancelled"), false);
      });
    }
    begin(state);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      initiation, asio::use_awaitable);
}

// asyncio's own functions that make a task current for a step of it.
struct TaskSwitch {
  PyRef enter, leave;
};
const TaskSwitch& task_switch() {
  static const TaskSwitch* functions = [] {
    nb::object tasks = nb::module_::import_("asyncio.tasks");
    return new TaskSwitch{PyRef(tasks.attr("_enter_task")), PyRef(tasks.attr("_leave_task"))};
  }();
  return *functions;
}

// The coroutine of a runner task. Coroutines started at once run their first step with a runner current,
// one runner for every start until its own first step, so a step that ends at once costs no task of its
// own. A step that suspends is handed over in `cell` as (coroutine, context, yielded value), and the runner
// continues it in its own context; the next start makes a new runner. A runner nobody was handed ends at its
// first step. It is primed before its task exists, so a cancel that lands before that step still reaches a
// handed coroutine. `cell` is empty while the runner is free; None retires it.
// The runner is a coroutine, not a generator: asyncio's tasks take only coroutines from Python 3.12 on. Each of its
// steps hands the loop a value through `_TravikStep`, whose `__await__` yields it and returns what is sent back.
constexpr const char* kContinueSource =
    "class _TravikStep:\n"
    "    __slots__ = ('value',)\n"
    "    def __init__(self, value):\n"
    "        self.value = value\n"
    "    def __await__(self):\n"
    "        return (yield self.value)\n"
    "async def _travik_runner(cell):\n"
    "    try:\n"
    "        await _TravikStep(None)\n"
    "    except GeneratorExit:\n"
    "        if cell and cell[0] is not None:\n"
    "            cell[0][0].close()\n"
    "        raise\n"
    "    except BaseException as exc:\n"
    "        if not cell or cell[0] is None:\n"
    "            cell.append(None)\n"
    "            raise\n"
    "        coro, context, value = cell[0]\n"
    "        try:\n"
    "            value = context.run(coro.throw, exc)\n"
    "        except StopIteration as stop:\n"
    "            return stop.value\n"
    "    else:\n"
    "        if not cell or cell[0] is None:\n"
    "            cell.append(None)\n"
    "            return None\n"
    "        coro, context, value = cell[0]\n"
    "    while True:\n"
    "        try:\n"
    "            sent = await _TravikStep(value)\n"
    "        except GeneratorExit:\n"
    "            coro.close()\n"
    "            raise\n"
    "        except BaseException as exc:\n"
    "            try:\n"
    "                value = context.run(coro.throw, exc)\n"
    "            except StopIteration as stop:\n"
    "                return stop.value\n"
    "        else:\n"
    "            try:\n"
    "                value = context.run(coro.send, sent)\n"
    "            except StopIteration as stop:\n"
    "                return stop.value\n";

// Raises its argument: a loop callback that lets SystemExit and KeyboardInterrupt leave the loop.
constexpr const char* kReraiseSource =
    "def _travik_reraise(exc):\n"
    "    raise exc\n";

// A function defined by `source` under `name`, compiled once. Lock held.
PyObject* compiled_function(const char* source, const char* name) {
  nb::dict globals;
  globals["__builtins__"] = nb::module_::import_("builtins");
  nb::object code = nb::steal(Py_CompileString(source, "<travik>", Py_file_input));
  if (!code.is_valid()) throw nb::python_error();
  nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
  if (!done.is_valid()) throw nb::python_error();
  return nb::object(globals[name]).release().ptr();
}

nb::handle continue_function() {
  static PyObject* function = compiled_function(kContinueSource, "_travik_runner");
  return function;
}

// As a task does, a step that raised SystemExit or KeyboardInterrupt fails and the exception also leaves the
// loop: it is raised again from a loop callback. Lock held.
void raise_again_from_loop(nb::handle loop, nb::handle exception) {
  if (!PyErr_GivenExceptionMatches(exception.ptr(), PyExc_SystemExit) &&
      !PyErr_GivenExceptionMatches(exception.ptr(), PyExc_KeyboardInterrupt))
    return;
  static PyObject* reraise = compiled_function(kReraiseSource, "_travik_reraise");
  static PyObject* call_soon_name = detail::interned("call_soon");
  PyObject* args[] = {loop.ptr(), reraise, exception.ptr()};
  nb::object handle =
      nb::steal(PyObject_VectorcallMethod(call_soon_name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!handle.is_valid()) PyErr_Clear();
}

bool is_cancelled_error(nb::handle exception) {
  static PyObject* type = asyncio_attr("CancelledError").ptr();
  return PyObject_IsInstance(exception.ptr(), type) == 1;
}

// The free runner of this thread's loop: usable while its task lives and its cell is empty (the task has not
// taken its first step and holds no coroutine). The task is held weakly, so a closed loop is never kept
// alive here. Lock held.
struct Runner {
  PyObject* loop = nullptr;  // identity only, valid while the task lives
  PyRef task;                // a weak reference
  PyRef cell;

  nb::object live_task() const { return task ? weak_target(task.get().ptr()) : nb::object(); }
};
thread_local Runner t_runner;

// Lock held, on the loop's thread. Raises when no task can be made (a closed loop).
Runner& free_runner(const detail::CallerState& where) {
  static PyObject* create_task_name = detail::interned("create_task");
  static PyObject* context_kwnames = PyTuple_Pack(1, detail::interned("context"));
  Runner& runner = t_runner;
  nb::handle loop = where.loop.get();
  if (runner.live_task().is_valid() && runner.loop == loop.ptr() && PyList_GET_SIZE(runner.cell.get().ptr()) == 0)
    return runner;
  nb::object context = nb::steal(PyContext_Copy(where.context.get().ptr()));
  nb::object cell = nb::steal(PyList_New(0));
  if (!context.is_valid() || !cell.is_valid()) throw nb::python_error();
  nb::object generator = nb::steal(PyObject_CallFunctionObjArgs(continue_function().ptr(), cell.ptr(), nullptr));
  if (!generator.is_valid()) throw nb::python_error();
  PyObject* primed = nullptr;
  if (PyIter_Send(generator.ptr(), Py_None, &primed) != PYGEN_NEXT) {
    Py_XDECREF(primed);
    throw nb::python_error();
  }
  Py_DECREF(primed);
  PyObject* args[] = {loop.ptr(), generator.ptr(), context.ptr()};
  nb::object task =
      nb::steal(PyObject_VectorcallMethod(create_task_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, context_kwnames));
  if (!task.is_valid()) throw nb::python_error();
  nb::object weak = nb::steal(PyWeakref_NewRef(task.ptr(), nullptr));
  if (!weak.is_valid()) throw nb::python_error();
  runner = Runner{loop.ptr(), PyRef(weak), PyRef(cell)};
  return runner;
}

// Whether a step asked to cancel the runner's task while it ran (no step runs with it current after that).
// Lock held.
bool cancel_requested(nb::handle task) {
  static PyObject* cancelling_name = detail::interned("cancelling");
  nb::object count = nb::steal(PyObject_CallMethodNoArgs(task.ptr(), cancelling_name));
  if (!count.is_valid()) {
    PyErr_Clear();
    return false;
  }
  return PyObject_IsTrue(count.ptr()) == 1;
}

// The done-callback of a task whose exception went to its runtime task in the task's last step: reads the
// exception once, so that asyncio does not report it as never retrieved when the task is collected.
nb::handle mark_exception_retrieved() {
  static PyObject* cancelled_name = detail::interned("cancelled");
  static PyObject* exception_name = detail::interned("exception");
  static nb::handle callback = nb::cpp_function([](nb::handle task) {
                                 nb::object cancelled =
                                     nb::steal(PyObject_CallMethodNoArgs(task.ptr(), cancelled_name));
                                 nb::object read;
                                 if (cancelled.is_valid() && cancelled.ptr() == Py_False)
                                   read = nb::steal(PyObject_CallMethodNoArgs(task.ptr(), exception_name));
                                 if (!cancelled.is_valid() || (cancelled.ptr() == Py_False && !read.is_valid()))
                                   PyErr_Clear();
                               }).release();
  return callback;
}

// Called from the task's last step, lock held, on the loop thread, with no exception being raised: what
// on_task_done would do a turn later. The runtime task resumes here, and a result it then finishes with is
// handed to its future at once.
void finish_in_step(const LoopCallPtr& state, nb::handle result, nb::handle exception) {
  static PyObject* remove_done_callback_name = detail::interned("remove_done_callback");
  if (!state || state->finished.load() || state->watch == nullptr) return;
  nb::object task = live_task(*state);
  if (!task.is_valid()) return;
  // A cancel asked for in this step may still end the task cancelled: its done-callback decides then.
  if (cancel_requested(task)) return;
  nb::object watch = nb::borrow(state->watch);
  nb::object removed = nb::steal(PyObject_CallMethodOneArg(task.ptr(), remove_done_callback_name, watch.ptr()));
  if (!removed.is_valid()) return PyErr_Clear();
  detach(reinterpret_cast<TaskWatch*>(watch.ptr()));
  state->task.reset();
  if (exception.is_valid()) {
    static PyObject* add_done_callback_name = detail::interned("add_done_callback");
    nb::object added =
        nb::steal(PyObject_CallMethodOneArg(task.ptr(), add_done_callback_name, mark_exception_retrieved().ptr()));
    if (!added.is_valid()) PyErr_Clear();
  }
  // Inside the task's frame: what the runtime task does next waits in the queue, and starts nothing at once.
  detail::InPythonCall in_python(/*hand_over_results=*/true);
  detail::RunQueuedHandlersAtEnd continue_here(state->where->waker.get());
  finish_with(state, [&] {
    if (!exception.is_valid()) return Outcome{.result = nb::borrow(result)};
    return Outcome{.cancelled = is_cancelled_error(exception), .exception = nb::borrow(exception)};
  });
}

// What a task runs for a coroutine whose outcome is taken in the task's last step: it passes every send and
// throw on to the coroutine and hands its result or exception over before the task ends. Each time the
// coroutine suspends, results finished on this thread meanwhile (a call it made that answered at once) are
// handed to their futures before the task waits on one, so its next step comes a turn sooner; the coroutine
// still gives the loop a turn at each wait. A cancel that lands before the first step closes the coroutine,
// and the task's done-callback reports it.
struct StepFinisher {
  PyObject_HEAD PyObject* coroutine;
  std::weak_ptr<LoopCallState> state;
  bool started;
};

// With the exception being raised set aside while the outcome is handed over. Lock held.
void finish_raising(StepFinisher* self) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace != nullptr && value != nullptr) PyException_SetTraceback(value, trace);
  if (PyErr_GivenExceptionMatches(type, PyExc_StopIteration)) {
    nb::object returned = nb::steal(PyObject_GetAttrString(value, "value"));
    if (!returned.is_valid()) PyErr_Clear();
    else finish_in_step(self->state.lock(), returned, nb::handle());
  } else if (value != nullptr) {
    finish_in_step(self->state.lock(), nb::handle(), value);
  }
  PyErr_Restore(type, value, trace);
}

void settle(StepFinisher* self) {
  if (LoopCallPtr state = self->state.lock()) state->where->waker->deliver_pending();
}

PySendResult finisher_send(PyObject* object, PyObject* arg, PyObject** result) {
  auto* self = reinterpret_cast<StepFinisher*>(object);
  self->started = true;
  PySendResult sent = PyIter_Send(self->coroutine, arg, result);
  if (sent == PYGEN_NEXT) {
    settle(self);
  } else if (sent == PYGEN_RETURN) {
    finish_in_step(self->state.lock(), *result, nb::handle());
  } else {
    finish_raising(self);
  }
  return sent;
}

PyObject* finisher_next(PyObject* object) {
  PyObject* result = nullptr;
  PySendResult sent = finisher_send(object, Py_None, &result);
  if (sent == PYGEN_NEXT) return result;
  if (sent == PYGEN_RETURN) {
    if (result != Py_None) {
      PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
      if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
      }
    }
    Py_DECREF(result);
  }
  return nullptr;
}

PyObject* finisher_method_send(PyObject* object, PyObject* arg) {
  PyObject* result = nullptr;
  PySendResult sent = finisher_send(object, arg, &result);
  if (sent == PYGEN_NEXT) return result;
  if (sent == PYGEN_RETURN) {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop != nullptr) {
      PyErr_SetObject(PyExc_StopIteration, stop);
      Py_DECREF(stop);
    }
  }
  return nullptr;
}

PyObject* finisher_throw(PyObject* object, PyObject* const* args, Py_ssize_t count) {
  auto* self = reinterpret_cast<StepFinisher*>(object);
  static PyObject* throw_name = detail::interned("throw");
  static PyObject* close_name = detail::interned("close");
  if (!self->started) {
    // Never ran: close the coroutine so it is not reported as never awaited, and end with the exception
    // thrown in, as a coroutine thrown into before its first step does.
    self->started = true;
    PyObject* closed = PyObject_CallMethodNoArgs(self->coroutine, close_name);
    if (closed == nullptr) return nullptr;
    Py_DECREF(closed);
    if (count < 1) {
      PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    } else if (PyExceptionInstance_Check(args[0])) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), args[0]);
    } else if (PyExceptionClass_Check(args[0])) {
      PyErr_SetObject(args[0], count > 1 ? args[1] : Py_None);
    } else {
      PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    }
    finish_raising(self);
    return nullptr;
  }
  std::vector<PyObject*> forwarded{nullptr, self->coroutine};
  forwarded.insert(forwarded.end(), args, args + count);
  PyObject* result = PyObject_VectorcallMethod(
      throw_name, forwarded.data() + 1, static_cast<size_t>(count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result != nullptr) {
    settle(self);
    return result;
  }
  finish_raising(self);
  return nullptr;
}

PyObject* finisher_close(PyObject* object, PyObject*) {
  static PyObject* close_name = detail::interned("close");
  auto* self = reinterpret_cast<StepFinisher*>(object);
  self->started = true;
  return PyObject_CallMethodNoArgs(self->coroutine, close_name);
}

PyObject* finisher_self(PyObject* object) { return Py_NewRef(object); }

int finisher_traverse(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<StepFinisher*>(object)->coroutine);
  Py_VISIT(Py_TYPE(object));
  return 0;
}

int finisher_clear(PyObject* object) {
  Py_CLEAR(reinterpret_cast<StepFinisher*>(object)->coroutine);
  return 0;
}

void finisher_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<StepFinisher*>(object);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  if (!self->started && self->coroutine != nullptr) {
    // A task dropped before its first step (a closed loop): the coroutine never ran and is closed quietly.
    static PyObject* close_name = detail::interned("close");
    PyObject *error_type, *error, *trace;
    PyErr_Fetch(&error_type, &error, &trace);
    PyObject* closed = PyObject_CallMethodNoArgs(self->coroutine, close_name);
    if (closed == nullptr) PyErr_Clear();
    Py_XDECREF(closed);
    PyErr_Restore(error_type, error, trace);
  }
  finisher_clear(object);
  self->state.~weak_ptr();
  type->tp_free(object);
  Py_DECREF(type);
}

PyTypeObject* finisher_type() {
  static PyTypeObject* type = [] {
    static PyMethodDef methods[] = {
        {"send", finisher_method_send, METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finisher_throw)), METH_FASTCALL, nullptr},
        {"close", finisher_close, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_am_send, reinterpret_cast<void*>(finisher_send)},
                                  {Py_am_await, reinterpret_cast<void*>(finisher_self)},
                                  {Py_tp_iter, reinterpret_cast<void*>(finisher_self)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(finisher_next)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_traverse, reinterpret_cast<void*>(finisher_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(finisher_clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(finisher_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec{"travik._LayerStep", sizeof(StepFinisher), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                            slots};
    auto* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (made == nullptr) throw nb::python_error();
    // asyncio takes it for a coroutine: tasks are made of it.
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(nb::handle(made));
    return made;
  }();
  return type;
}

// Lock held: `coroutine` wrapped so that its outcome reaches `state` in the task's last step.
nb::object finishing_in_step(const LoopCallPtr& state, nb::handle coroutine) {
  PyTypeObject* type = finisher_type();
  auto* self = PyObject_GC_New(StepFinisher, type);
  if (self == nullptr) throw nb::python_error();
  self->coroutine = Py_NewRef(coroutine.ptr());
  new (&self->state) std::weak_ptr<LoopCallState>(state);
  self->started = false;
  PyObject_GC_Track(self);
  return nb::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace

bool can_start_now(const CallerLoop& caller) noexcept {
  const auto& where = caller.state();
  return where && detail::running_handlers_for(where->waker.get()) && !detail::InPythonCall::active() &&
         PyGILState_Check();
}

StartedNow start_now(const CallerLoop& caller, nb::handle coroutine, nb::handle variable, nb::handle value,
                     nb::handle span) {
  const detail::CallerState& where = *caller.state();
  nb::handle loop = where.loop.get();
  // Closes a coroutine that never ran, so no "never awaited" warning follows a failed setup.
  auto close_unstarted = [&] {
    PyObject *type, *error, *trace;
    PyErr_Fetch(&type, &error, &trace);
    nb::object closed = nb::steal(PyObject_CallMethod(coroutine.ptr(), "close", nullptr));
    if (!closed.is_valid()) PyErr_Clear();
    PyErr_Restore(type, error, trace);
  };
  nb::object context = nb::steal(PyContext_Copy(where.context.get().ptr()));
  if (!context.is_valid()) {
    close_unstarted();
    throw nb::python_error();
  }
  Runner* runner = nullptr;
  try {
    runner = &free_runner(where);
  } catch (nb::python_error&) {
    close_unstarted();
    throw;
  }
  // Held here: a step may start another run on this thread, which may replace the free runner.
  nb::object task = runner->live_task();
  nb::object cell = nb::borrow(runner->cell.get());
  const TaskSwitch& tasks = task_switch();
  nb::object entered =
      nb::steal(PyObject_CallFunctionObjArgs(tasks.enter.get().ptr(), loop.ptr(), task.ptr(), nullptr));
  if (!entered.is_valid()) {
    nb::python_error error;
    close_unstarted();
    return {StartedNow::Kind::Raised, nb::borrow(error.value())};
  }
  PyObject* out = nullptr;
  PySendResult sent = PYGEN_ERROR;
  {
    detail::InPythonCall in_python;
    bool ran = false;
    if (PyContext_Enter(context.ptr()) == 0) {
      PyObject* token = variable.is_valid() ? PyContextVar_Set(variable.ptr(), value.ptr()) : Py_NewRef(Py_None);
      if (token != nullptr && span.is_valid() && !span.is_none()) {
        Py_DECREF(token);
        token = PyContextVar_Set(span_context_var().ptr(), span.ptr());
      }
      if (token != nullptr) {
        Py_DECREF(token);
        ran = true;
        sent = PyIter_Send(coroutine.ptr(), Py_None, &out);
      }
      PyObject *type, *error, *trace;
      PyErr_Fetch(&type, &error, &trace);
      if (PyContext_Exit(context.ptr()) != 0) PyErr_Clear();
      PyErr_Restore(type, error, trace);
    }
    PyObject *type, *error, *trace;
    PyErr_Fetch(&type, &error, &trace);
    nb::object left = nb::steal(PyObject_CallFunctionObjArgs(tasks.leave.get().ptr(), loop.ptr(), task.ptr(), nullptr));
    if (!left.is_valid()) PyErr_Clear();
    PyErr_Restore(type, error, trace);
    if (!ran) close_unstarted();
  }
  if (sent == PYGEN_NEXT) {
    nb::object yielded = nb::steal(out);
    // The runner carries this step on; the next start gets a new one.
    nb::object handoff = nb::make_tuple(coroutine, context, yielded);
    if (PyList_GET_SIZE(cell.ptr()) != 0 || PyList_Append(cell.ptr(), handoff.ptr()) != 0) {
      // Not free any more (a nested start handed it a step first): this step gets a runner of its own.
      PyErr_Clear();
      Runner& own = free_runner(where);
      if (PyList_Append(own.cell.get().ptr(), handoff.ptr()) != 0) throw nb::python_error();
      nb::object own_task = own.live_task();
      own = Runner{};
      return {StartedNow::Kind::Suspended, own_task};
    }
    // Taken: this thread keeps nothing of it (the cell now holds the step).
    if (t_runner.live_task().ptr() == task.ptr()) t_runner = Runner{};
    return {StartedNow::Kind::Suspended, task};
  }
  StartedNow ended{StartedNow::Kind::Returned, {}};
  if (sent == PYGEN_RETURN) {
    ended.value = nb::steal(out);
  } else {
    nb::python_error error;
    ended.value = nb::borrow(error.value());
    if (is_cancelled_error(ended.value)) ended.kind = StartedNow::Kind::Cancelled;
    else ended.kind = StartedNow::Kind::Raised;
    raise_again_from_loop(loop, ended.value);
  }
  if (cancel_requested(task)) {
    // As a task that is cancelled right before its coroutine returns ends cancelled.
    if (ended.kind == StartedNow::Kind::Returned) ended = {StartedNow::Kind::Cancelled, {}};
    if (PyList_GET_SIZE(cell.ptr()) == 0 && PyList_Append(cell.ptr(), Py_None) != 0) PyErr_Clear();
  }
  return ended;
}

namespace detail {

asio::awaitable<std::optional<std::string>> run_coroutine_on_loop_erased(
    CallerLoop caller, std::move_only_function<nb::object()> start, std::move_only_function<void(nb::handle)> accept,
    std::shared_ptr<PyRef> raised, bool finish_in_step) {
  auto state = std::make_shared<LoopCallState>();
  state->raised = std::move(raised);
  state->finish_in_step = finish_in_step;
  state->start = std::move(start);
  state->accept = std::move(accept);
  state->where = caller.state();
  auto begin = [](const LoopCallPtr& state) {
    // A task running on the loop thread starts the coroutine itself: no hand-off to the loop and back.
    if (detail::running_handlers_for(state->where->waker.get())) {
      state->local = true;
      start_on_loop(state);
      return;
    }
    state->where->waker->push_job([state] { start_on_loop(state); });
  };
  co_return co_await await_call(std::move(state), begin);
}

asio::awaitable<std::optional<std::string>> await_loop_task_erased(CallerLoop caller, PyRef task,
                                                                   std::move_only_function<void(nb::handle)> accept) {
  auto state = std::make_shared<LoopCallState>();
  state->accept = std::move(accept);
  state->where = caller.state();
  state->local = true;
  state->task = std::move(task);  // until the task has its done-callback; from then on held weakly
  auto begin = [](const LoopCallPtr& state) {
    PyRef held = std::move(state->task);
    try {
      watch_task(state, held.get());
    } catch (nb::python_error& e) {
      finish(state, describe_exception(e.value()));
    }
  };
  co_return co_await await_call(std::move(state), begin);
}

}  // namespace detail
}  // namespace travik::python::bridge
