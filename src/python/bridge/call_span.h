#pragma once
// The span a call made from Python hangs under. The span current for Python code is kept in a context
// variable rather than in the thread's span stack: it then follows the code across awaits, into the tasks it
// creates and into the executors it hands a copy of its context, where the thread's stack knows nothing of it.
// The engine sets it for a step's code; a call reads it as it starts and opens its spans under it.

#include <nanobind/nanobind.h>

#include <memory>

namespace travik::diag {
struct SpanRecord;
}  // namespace travik::diag

namespace travik::python::bridge {

namespace nb = nanobind;

// Lock held. The context variable (one per interpreter, shared by every extension of the process).
nb::handle span_context_var();

// Lock held. `span` as a value of that variable; None for a null span.
nb::object span_value(const std::shared_ptr<diag::SpanRecord>& span);

// Lock held. A copy of the contextvars context `context` with the variable set to `span` (None for null), or
// `context` itself when the variable was never made and `span` is null. Raises what copying or setting raises.
nb::object context_under(nb::handle context, const std::shared_ptr<diag::SpanRecord>& span);

// Lock held. The span the variable holds in the current context, or null. Never raises.
std::shared_ptr<diag::SpanRecord> calling_span() noexcept;

// Lock held. Sets the variable to `span` in the current context while it lives (nothing for a null span),
// for a call into Python code run right here (a plain step function). Raises what setting it raises.
class CurrentSpanScope {
 public:
  explicit CurrentSpanScope(const std::shared_ptr<diag::SpanRecord>& span);
  ~CurrentSpanScope();
  CurrentSpanScope(const CurrentSpanScope&) = delete;
  CurrentSpanScope& operator=(const CurrentSpanScope&) = delete;

 private:
  nb::object token_;
};

}  // namespace travik::python::bridge
