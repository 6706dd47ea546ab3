// A Python object as a local model: the host side of the core's hosted local model, which decides what
// each call's outcome means. NotImplementedError and AttributeError are the "not provided" failures.

#include "python/bridge/errors.h"
#include "python/models/local_model_wrapper.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/runtime/kept_worker.h"
#include "models/hosted_local_model.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/python_method_call.h"

namespace travik::python::models {
namespace {

namespace nb = nanobind;

using travik::models::HostFailure;
using travik::models::HostOutcome;
using travik::models::HostRead;

// The attribute when it can be read and called; otherwise none (the read's error is dropped).
nb::object callable_attribute(nb::handle object, const char* name) {
  nb::object attribute = nb::getattr(object, name, nb::handle());
  return attribute.is_valid() && PyCallable_Check(attribute.ptr()) ? attribute : nb::object();
}

// An optional method counts as present unless the object is a travik.LocalModel whose method is the
// base class's own (not overridden).
bool overrides_optional(nb::handle object, nb::handle base, const char* name, const nb::object& value) {
  if (!base.is_valid()) return true;
  if (PyObject_IsInstance(object.ptr(), base.ptr()) != 1) {
    PyErr_Clear();
    return true;
  }
  const nb::object base_method = nb::getattr(base, name, nb::handle());
  const nb::object function = nb::getattr(value, "__func__", nb::handle());
  return !(base_method.is_valid() && function.is_valid() && base_method.is(function));
}

// The module's LocalModel base class, or an invalid handle when it cannot be found.
nb::object local_model_base() {
  const nb::object module = nb::steal(PyImport_ImportModule("travik"));
  if (!module.is_valid()) {
    PyErr_Clear();
    return {};
  }
  return nb::getattr(module, "LocalModel", nb::handle());
}

bool is_instance_of_builtin(nb::handle exception, PyObject* type) {
  return exception.is_valid() && PyObject_IsInstance(exception.ptr(), type) == 1;
}

// A Python bool (numpy's boolean scalar too), or the conversion's error text.
HostRead<bool> read_bool(nb::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  PyTypeObject* type = Py_TYPE(value.ptr());
  const std::string name = type->tp_name;
  if (name == "numpy.bool_" || name == "numpy.bool") return PyObject_IsTrue(value.ptr()) == 1;
  return std::unexpected(fmt::format("TypeError: '{}' object cannot be converted to 'PyBool'", name));
}

// None: no value; an integer in range; otherwise the conversion's error text.
HostRead<std::optional<std::uint64_t>> read_bytes(nb::handle value) {
  if (value.is_none()) return std::optional<std::uint64_t>();
  PyObject* index = PyNumber_Index(value.ptr());
  if (index != nullptr) {
    const unsigned long long bytes = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (!(bytes == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return std::optional<std::uint64_t>(bytes);
  }
  nb::python_error error;
  return std::unexpected(bridge::describe_exception(error.value()));
}

// Which of the object's methods are coroutine functions (inspect.iscoroutinefunction; false when it raises).
struct CoroutineMethods {
  bool load = false;
  bool unload = false;
  bool is_loaded = false;
  bool vram_bytes = false;

  bool of(std::string_view name) const {
    if (name == "load") return load;
    if (name == "unload") return unload;
    if (name == "is_loaded") return is_loaded;
    return vram_bytes;
  }
};

// The object's methods, called from runtime tasks. The coroutine of a coroutine-function method is run on the
// caller's loop and its outcome awaited, so a model is recorded as loaded only after its load ran; what a plain
// method returns is its outcome as it is, a coroutine never awaited.
class PyLocalModelHost final : public travik::models::LocalModelHost {
 public:
  PyLocalModelHost(nb::handle object, CoroutineMethods coroutines) : object_(object), coroutines_(coroutines) {}

  asio::awaitable<HostOutcome<void>> call(const char* method) override {
    auto ignore_result = [](nb::handle) { return true; };
    auto outcome = co_await call_method<bool>(method, ignore_result);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return HostOutcome<void>();
  }
  asio::awaitable<HostOutcome<HostRead<bool>>> is_loaded() override {
    return call_method<bool>("is_loaded", read_bool);
  }
  asio::awaitable<HostOutcome<HostRead<std::optional<std::uint64_t>>>> vram_bytes() override {
    return call_method<std::optional<std::uint64_t>>("vram_bytes", read_bytes);
  }

 private:
  // The method called with no arguments in the caller's context; its value read by `read`, whose failure is
  // the outcome's value rather than a failed call.
  template <class T, class Read>
  asio::awaitable<HostOutcome<HostRead<T>>> call_method(const char* name, Read read) {
    std::optional<bridge::StartedCall> started;
    std::string setup_error;
    {
      nb::gil_scoped_acquire gil;
      bridge::drain_pending_releases();
      try {
        bridge::CallerLoop caller = bridge::CallerLoop::for_native_task();
        started.emplace(std::move(caller), bridge::PyRef::steal(object_.get().attr(name)),
                        bridge::PyRef::steal(nb::tuple()));
      } catch (nb::python_error& e) {
        setup_error = bridge::describe_exception(e.value());
      }
    }
    if (!started) co_return std::unexpected(HostFailure{std::move(setup_error)});
    if (!coroutines_.of(name)) co_return call_plain<T>(*started, read);
    auto outcome = co_await bridge::await_call<T>(std::move(*started), std::move(read), bridge::CallRoute::kCall,
                                                  bridge::RaisedText::kDescribedAndKept);
    if (outcome) co_return std::move(*outcome);
    if (outcome.error().step == bridge::CallStep::kUnreadable)
      co_return HostRead<T>(std::unexpected(outcome.error().text));
    co_return std::unexpected(HostFailure{std::move(outcome.error().text), quiet(outcome.error())});
  }

  // A plain method, called here in a copy of the caller's contextvars context; what it returns is read as it is.
  template <class T, class Read>
  static HostOutcome<HostRead<T>> call_plain(const bridge::StartedCall& started, Read& read) {
    nb::gil_scoped_acquire gil;
    nb::object context = nb::steal(PyContext_Copy(started.caller.context().ptr()));
    if (!context.is_valid() || PyContext_Enter(context.ptr()) != 0) {
      nb::python_error error;
      return std::unexpected(HostFailure{bridge::describe_exception(error.value())});
    }
    std::optional<HostOutcome<HostRead<T>>> outcome;
    nb::object value;
    {
      runtime::KeptWorker kept;  // a plain method may do I/O or wait
      value = nb::steal(PyObject_Call(started.callable.get().ptr(), started.args.get().ptr(), nullptr));
    }
    if (value.is_valid()) {
      outcome.emplace(read(value));
    } else {
      nb::python_error error;
      outcome.emplace(std::unexpected(HostFailure{bridge::describe_exception(error.value()), quiet(error.value())}));
    }
    value.reset();
    if (PyContext_Exit(context.ptr()) != 0) PyErr_Clear();
    return std::move(*outcome);
  }

  // NotImplementedError and AttributeError mean "not provided".
  static bool quiet(const bridge::CallFailure& failure) {
    if (!failure.exception) return false;
    nb::gil_scoped_acquire gil;
    return quiet(failure.exception->get());
  }
  static bool quiet(nb::handle exception) {
    return is_instance_of_builtin(exception, PyExc_NotImplementedError) ||
           is_instance_of_builtin(exception, PyExc_AttributeError);
  }

  bridge::PyRef object_;
  CoroutineMethods coroutines_;
};

// inspect.iscoroutinefunction(method) when it answers True; false otherwise (an exception is dropped).
bool is_coroutine_function(nb::handle iscoroutinefunction, nb::handle method) {
  nb::object answer = nb::steal(PyObject_CallOneArg(iscoroutinefunction.ptr(), method.ptr()));
  if (!answer.is_valid()) PyErr_Clear();
  return answer.is_valid() && answer.ptr() == Py_True;
}

}  // namespace

std::shared_ptr<llm::LocalModel> wrap_python_local_model(nb::handle object, std::uint64_t fallback_estimate) {
  // An import failure is raised as it is.
  const nb::object iscoroutinefunction = nb::module_::import_("inspect").attr("iscoroutinefunction");
  struct Required {
    const char* name;
    const char* missing;
    const char* not_callable;
  };
  static constexpr Required kRequired[] = {
      {"load", "model object must have a callable `load` method (or be a CompletionModel with local model support)",
       "model.load must be callable"},
      {"unload", "model object must have a callable `unload` method", "model.unload must be callable"}};
  CoroutineMethods coroutines;
  bool* const required_flags[2] = {&coroutines.load, &coroutines.unload};
  for (int k = 0; k < 2; ++k) {
    const Required& required = kRequired[k];
    const nb::object method = nb::getattr(object, required.name, nb::handle());
    if (!method.is_valid()) bridge::raise_type_error(required.missing);
    if (!PyCallable_Check(method.ptr())) bridge::raise_type_error(required.not_callable);
    *required_flags[k] = is_coroutine_function(iscoroutinefunction, method);
  }

  const nb::object base = local_model_base();
  bool present[2] = {false, false};
  const char* const optional[2] = {"is_loaded", "vram_bytes"};
  bool* const optional_flags[2] = {&coroutines.is_loaded, &coroutines.vram_bytes};
  for (int k = 0; k < 2; ++k) {
    nb::object method = callable_attribute(object, optional[k]);
    present[k] = method.is_valid() && overrides_optional(object, base, optional[k], method);
    if (present[k]) *optional_flags[k] = is_coroutine_function(iscoroutinefunction, method);
  }
  return travik::models::hosted_local_model(std::make_shared<PyLocalModelHost>(object, coroutines),
                                            {"python_local_model", "PyLocalModelWrapper"},
                                            {present[0], present[1], fallback_estimate});
}

}  // namespace travik::python::models
