// The Compute facade: submit, status, cancel and await_completion of raw jobs over any library compute
// provider; built only from a FalProvider, whose library provider it shares.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

#include "compute/job.h"
#include "compute/compute_provider.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/compute/fal_provider.h"
#include "python/compute/records.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::compute {

namespace {

using Provider = std::shared_ptr<core_compute::ComputeProvider>;

// Holds a share of a library provider through its base interface, so the Python FalProvider it was
// built from may be collected while this object goes on working. The library provider itself is
// not copied: a job submitted through one of the two objects is known to the other's provider as
// well.
struct PyCompute {
  Provider provider;
};

// The parameters are taken by value so that they live in the coroutine frame. The Python call
// returns while the operation is still pending, and a reference to its arguments would dangle when
// the coroutine resumes. The three functions below follow the same rule.
asio::awaitable<llm::LlmResult<core_compute::JobHandle>> do_submit(Provider provider,
                                                                   core_compute::ComputeRequest request) {
  co_return co_await provider->submit(std::move(request));
}
asio::awaitable<llm::LlmResult<core_compute::JobStatus>> do_status(Provider provider, core_compute::JobHandle job) {
  co_return co_await provider->status(job);
}
asio::awaitable<llm::LlmResult<void>> do_cancel(Provider provider, core_compute::JobHandle job) {
  co_return co_await provider->cancel(job);
}
asio::awaitable<llm::LlmResult<core_compute::ComputeResult>> do_await(Provider provider, core_compute::JobHandle job) {
  co_return co_await provider->await_completion(std::move(job));
}

const char* const kComputeDoc =
    "The life of a raw compute job over any compute provider: submit a ComputeRequest, ask its status, await its\n"
    "ComputeResult or cancel it. Built with ``Compute.from_fal(provider)``; job handles work with the FalProvider\n"
    "it was built from, and the reverse.";

}  // namespace

void register_compute_facade(nb::module_& m) {
  bridge::HandleClass<&PyCompute::provider> cls(m, "Compute", kComputeDoc);
  // The shared pointer to the fal provider converts here to one of the base type. `.none()` lets
  // None past nanobind's own check, so fal_provider_arg decides about it and has the argument's
  // name for the error.
  cls.def_static(
      "from_fal", [](nb::handle provider) { return PyCompute{fal_provider_arg(provider, "provider")}; },
      nb::arg("provider").none(), nb::sig("def from_fal(provider)"), "A Compute over the fal provider's job queue.");
  // Generic because submit yields a JobHandle and await_completion a ComputeResult; into_py is
  // chosen by the record's type. The error test has to come first, since a failed result has no
  // value to read.
  auto record_or_raise = [](auto result) -> nb::object {
    if (!result) bridge::raise_travik_error(result.error());
    return into_py(std::move(*result));
  };
  // Captured by copy in the lambdas below, which outlive this function once they are bound to the
  // class.
  auto job = [](nb::handle value) { return request_arg<core_compute::JobHandle>(value, "job"); };
  cls.awaitable(
         "submit",
         [](const Provider& provider, nb::handle request) {
           return do_submit(provider, request_arg<core_compute::ComputeRequest>(request, "request"));
         },
         record_or_raise, nb::arg("request").none(), nb::sig("def submit(self, request)"),
         "Submit a job; resolves to its JobHandle.")
      .awaitable(
          "status", [job](const Provider& provider, nb::handle value) { return do_status(provider, job(value)); },
          [](llm::LlmResult<core_compute::JobStatus> result) -> nb::object {
            if (!result) bridge::raise_travik_error(result.error());
            // The length is passed along because a string_view need not end in a null character.
            const std::string_view kind = result->kind_name();
            return nb::str(kind.data(), kind.size());
          },
          nb::arg("job").none(), nb::sig("def status(self, job)"),
          "One status query; resolves to \"queued\", \"running\", \"completed\", \"failed\" or \"cancelled\".")
      .awaitable(
          "cancel", [job](const Provider& provider, nb::handle value) { return do_cancel(provider, job(value)); },
          [](llm::LlmResult<void> result) -> nb::object {
            // A successful cancel carries no value, so record_or_raise, which reads `*result`,
            // cannot serve here.
            if (!result) bridge::raise_travik_error(result.error());
            return nb::none();
          },
          nb::arg("job").none(), nb::sig("def cancel(self, job)"),
          "Ask the provider to drop the job; resolves to None.")
      .awaitable(
          "await_completion",
          [job](const Provider& provider, nb::handle value) { return do_await(provider, job(value)); }, record_or_raise,
          nb::arg("job").none(), nb::sig("def await_completion(self, job)"),
          "Wait for the job to end; resolves to its ComputeResult.");
}

}  // namespace travik::python::compute
