// The context variable that holds the span current for Python code.
#include "python/bridge/call_span.h"

#include "base/diag/diagnostics.h"

namespace travik::python::bridge {
namespace {

// The interpreter state dict's key of the variable, and the capsule name of its values.
constexpr const char* kVariableSlot = "travik._travik_span";
constexpr const char* kCapsuleName = "travik.span";

// Made once per process and kept for its life.
PyObject* g_variable = nullptr;

void free_value(PyObject* capsule) noexcept {
  delete static_cast<std::shared_ptr<diag::SpanRecord>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace

nb::handle span_context_var() {
  if (g_variable == nullptr) {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) throw nb::python_error();
    nb::dict state = nb::borrow<nb::dict>(shared);
    if (!state.contains(kVariableSlot)) {
      state[kVariableSlot] = nb::module_::import_("contextvars").attr("ContextVar")("_travik_span");
    }
    g_variable = nb::object(state[kVariableSlot]).release().ptr();
  }
  return g_variable;
}

nb::object span_value(const std::shared_ptr<diag::SpanRecord>& span) {
  if (!span) return nb::none();
  auto held = std::make_unique<std::shared_ptr<diag::SpanRecord>>(span);
  nb::object capsule = nb::steal(PyCapsule_New(held.get(), kCapsuleName, free_value));
  if (!capsule.is_valid()) throw nb::python_error();
  held.release();
  return capsule;
}

nb::object context_under(nb::handle context, const std::shared_ptr<diag::SpanRecord>& span) {
  if (!span && g_variable == nullptr) return nb::borrow(context);
  nb::object value = span_value(span);
  nb::handle variable = span_context_var();
  nb::object copy = nb::steal(PyContext_Copy(context.ptr()));
  if (!copy.is_valid() || PyContext_Enter(copy.ptr()) != 0) throw nb::python_error();
  PyObject* token = PyContextVar_Set(variable.ptr(), value.ptr());
  // Left even when setting failed, so the error that follows is raised in the caller's own context.
  if (PyContext_Exit(copy.ptr()) != 0) {
    Py_XDECREF(token);
    throw nb::python_error();
  }
  if (token == nullptr) throw nb::python_error();
  Py_DECREF(token);
  return copy;
}

std::shared_ptr<diag::SpanRecord> calling_span() noexcept {
  // Nobody has set it yet: no step has run with a span, so no call has one to hang under.
  if (g_variable == nullptr) return nullptr;
  PyObject* value = nullptr;
  if (PyContextVar_Get(g_variable, nullptr, &value) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  if (value == nullptr) return nullptr;
  std::shared_ptr<diag::SpanRecord> span;
  if (PyCapsule_IsValid(value, kCapsuleName)) {
    span = *static_cast<std::shared_ptr<diag::SpanRecord>*>(PyCapsule_GetPointer(value, kCapsuleName));
  }
  Py_DECREF(value);
  return span;
}

CurrentSpanScope::CurrentSpanScope(const std::shared_ptr<diag::SpanRecord>& span) {
  if (!span) return;
  nb::object value = span_value(span);
  token_ = nb::steal(PyContextVar_Set(span_context_var().ptr(), value.ptr()));
  if (!token_.is_valid()) throw nb::python_error();
}

CurrentSpanScope::~CurrentSpanScope() {
  if (!token_.is_valid()) return;
  // A failed reset is dropped: the call's own outcome stands.
  PyObject *type, *error, *trace;
  PyErr_Fetch(&type, &error, &trace);
  if (PyContextVar_Reset(g_variable, token_.ptr()) != 0) PyErr_Clear();
  PyErr_Restore(type, error, trace);
}

}  // namespace travik::python::bridge
