// JobStatus (five states, compared by value, never hashed), JobHandle (made by providers, read by attribute
// or key) and ComputeRequest (keyword construction; the input is converted once, at construction).
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/debug_text.h"
#include "base/time_text.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/compute/records.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::compute {

namespace {

using core_compute::JobStatus;

void register_job_status(nb::module_& m) {
  using Cls = bridge::RecordClass<PyJobStatus>;
  Cls cls(m, "JobStatus",
          "The state of a compute job: queued, running, completed, failed (with its error) or cancelled.");
  // Paired with kJobStatusKinds by index, so the two lists must keep the same order and this one
  // must have at least as many entries; a kind added to the library needs its name added here. The
  // first pass, for k = 0, sets JobStatus.QUEUED to the library's first kind.
  const char* const names[] = {"QUEUED", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"};
  for (std::size_t k = 0; k < core_compute::kJobStatusKinds.size(); ++k) {
    // The constants are text, not JobStatus objects. JobStatus.queued() == JobStatus.QUEUED is
    // therefore False; the constants are for comparing with text, such as `kind` or what a
    // provider's status() resolves to.
    cls.attr(names[k]) = bridge::py_str(core_compute::kJobStatusKinds[k]);
  }
  cls.def_static(
      "queued", [] { return PyJobStatus{JobStatus::queued()}; }, nb::sig("def queued()"), "A queued status.");
  cls.def_static(
      "running", [] { return PyJobStatus{JobStatus::running()}; }, nb::sig("def running()"), "A running status.");
  cls.def_static(
      "completed", [] { return PyJobStatus{JobStatus::completed()}; }, nb::sig("def completed()"),
      "A completed status.");
  cls.def_static(
      "failed", [](nb::handle error) { return PyJobStatus{JobStatus::failed(bridge::arg_str(error, "error"))}; },
      nb::arg("error").none(), nb::sig("def failed(error)"), "A failed status carrying `error`.");
  cls.def_static(
      "cancelled", [] { return PyJobStatus{JobStatus::cancelled()}; }, nb::sig("def cancelled()"),
      "A cancelled status.");
  cls.getter(
      "kind", [](const JobStatus& s) { return bridge::py_str(s.kind_name()); },
      "The state as text: \"queued\", \"running\", \"completed\", \"failed\" or \"cancelled\".");
  cls.getter(
      "error",
      [](const JobStatus& s) -> nb::object {
        // The kind is tested first so that error() is read only from a failed status, the one
        // state that carries a text.
        if (s.kind() != JobStatus::Kind::Failed) return nb::none();
        return bridge::py_str(s.error());
      },
      "The error text of a failed status; None otherwise.");
  // Another type answers NotImplemented, so a status never equals its kind string.
  cls.def(
      "__eq__",
      [](nb::handle self, nb::handle other) -> nb::object {
        const JobStatus& mine = Cls::of(self);
        // The type test must come before inst_ptr, which does not check what it is given. For
        // status == "failed", both operands decline, Python falls back to identity, and the answer
        // is False without an exception.
        if (!nb::isinstance<PyJobStatus>(other)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(mine == nb::inst_ptr<PyJobStatus>(other)->record);
      },
      nb::arg("other").none());
  // Set explicitly because `__eq__` is added after the type was created, too late for Python to
  // drop the inherited hash by itself. That hash goes by identity, so two equal statuses would
  // land in different places in a set or dict. With None, hash(status) raises TypeError.
  cls.attr("__hash__") = nb::none();
  cls.repr([](const JobStatus& s) {
    // A failed status shows its error in quoted form; the others read like the call that makes
    // them, without the parentheses, such as JobStatus.running.
    if (s.kind() == JobStatus::Kind::Failed) return fmt::format("JobStatus.failed({})", debug_quoted(s.error()));
    return fmt::format("JobStatus.{}", s.kind_name());
  });
}

// Used by both the `submitted_at` attribute and the "submitted_at" key, so the two ways of reading
// give identical text.
std::string submitted_text(const core_compute::JobHandle& job) {
  return format_rfc3339(job.submitted_at, FractionStyle::kAuto, /*offset_z=*/false);
}

void register_job_handle(nb::module_& m) {
  using R = core_compute::JobHandle;
  using Cls = bridge::RecordClass<PyJobHandle>;
  Cls cls(m, "JobHandle", "A submitted compute job, as its provider identifies it.");
  cls.field<&R::id>("id", "The provider's identifier of the job.")
      .field<&R::provider>("provider", "The name of the provider that runs the job.")
      .field<&R::model>("model", "The model or application that runs the job.")
      .getter(
          "submitted_at", [](const R& job) { return submitted_text(job); },
          "When the provider accepted the job, as RFC 3339 text in UTC.");
  cls.def(
      "__getitem__",
      [](nb::handle self, nb::handle key) -> nb::object {
        const R& job = Cls::of(self);
        // The key is converted to text before it is compared, so a key that is not a string is
        // dealt with by arg_str and does not reach the KeyError below.
        const std::string name = bridge::arg_str(key, "key");
        if (name == "id") return bridge::py_str(job.id);
        if (name == "model") return bridge::py_str(job.model);
        if (name == "provider") return bridge::py_str(job.provider);
        if (name == "submitted_at") return bridge::py_str(submitted_text(job));
        // Reached for a name that matches none of the four fields. The original key object is
        // passed, not the converted text. The call must not return, since the lambda has no value
        // to give after it. A field added to the class needs a line above to be readable by key.
        bridge::raise_key_error(key);
      },
      nb::arg("key").none(), nb::sig("def __getitem__(self, key)"));
  // Names the job without `submitted_at`, which stays available as attribute and key.
  cls.repr([](const R& job) {
    return fmt::format("JobHandle(id='{}', provider='{}', model='{}')", job.id, job.provider, job.model);
  });
}

void register_compute_request(nb::module_& m) {
  using R = core_compute::ComputeRequest;
  using Cls = bridge::RecordClass<PyComputeRequest>;
  Cls cls(m, "ComputeRequest",
          "ComputeRequest(*, model, input, webhook=None)\n--\n\n"
          "A raw compute job: the model or application to run, its input (any JSON value) and an optional webhook.");
  // The members are matched to the nb::arg entries by position, so model, input and webhook must
  // stand in the same order in both lists and in the signature line of the docstring. `webhook`
  // alone has a default; leaving out model or input is a TypeError.
  cls.init<&R::model, bridge::Later<&R::input>{}, &R::webhook>(
      nb::kw_only(), nb::arg("model").none(), nb::arg("input").none(), nb::arg("webhook").none() = nb::none());
  cls.field<&R::model>("model", "The model or application to run.")
      .field<&R::input>("input", "The job's input, a new Python value on each read.")
      .field<&R::webhook>("webhook", "The URL the service calls when the job ends, or None.");
  // The input is left out of the repr, as it may be large JSON.
  cls.repr([](const R& r) { return fmt::format("ComputeRequest(model='{}')", r.model); });
}

}  // namespace

// Must run while the module is being set up, before a method can return one of these records:
// nanobind cannot make a Python instance of a type that has not been registered.
void register_job_classes(nb::module_& m) {
  register_job_status(m);
  register_compute_request(m);
  register_job_handle(m);
}

}  // namespace travik::python::compute
