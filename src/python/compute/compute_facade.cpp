// The Compute facade: submit, status, cancel and await_completion of raw jobs over any library compute
// provider; built only from a FalProvider, whose library provider it shares.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

#include "compute/job.h"
#include "compute/compute_provider.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/compute/fal_provider.h"
#include "python/compute/records.h"

namespace nb = nanobind;

namespace travik::python::compute {

namespace {

using Provider = std::shared_ptr<core_compute::ComputeProvider>;

struct PyCompute {
  Provider provider;
};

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

nb::object record_or_raise(auto result) {
  if (!result) bridge::raise_travik_error(result.error());
  return into_py(std::move(*result));
}

const char* const kComputeDoc =
    "The life of a raw compute job over any compute provider: submit a ComputeRequest, ask its status, await its\n"
    "ComputeResult or cancel it. Built with ``Compute.from_fal(provider)``; job handles work with the FalProvider\n"
    "it was built from, and the reverse.";

}  // namespace

void register_compute_facade(nb::module_& m) {
  nb::class_<PyCompute> cls(m, "Compute", nb::is_final(), kComputeDoc);
  cls.def_static(
      "from_fal",
      [](nb::handle provider) {
        Provider shared = fal_provider_arg(provider, "provider");
        return PyCompute{std::move(shared)};
      },
      nb::arg("provider").none(), nb::sig("def from_fal(provider)"), "A Compute over the fal provider's job queue.");
  cls.def(
      "submit",
      [](nb::handle self, nb::handle request) {
        Provider provider = bridge::self_instance<PyCompute>(self).provider;
        auto record = request_arg<core_compute::ComputeRequest>(request, "request");
        return bridge::to_python_awaitable(do_submit(std::move(provider), std::move(record)),
                                           [](auto result) { return record_or_raise(std::move(result)); });
      },
      nb::arg("request").none(), nb::sig("def submit(self, request)"), "Submit a job; resolves to its JobHandle.");
  cls.def(
      "status",
      [](nb::handle self, nb::handle job) {
        Provider provider = bridge::self_instance<PyCompute>(self).provider;
        auto record = request_arg<core_compute::JobHandle>(job, "job");
        return bridge::to_python_awaitable(do_status(std::move(provider), std::move(record)),
                                           [](llm::LlmResult<core_compute::JobStatus> result) -> nb::object {
                                             if (!result) bridge::raise_travik_error(result.error());
                                             const std::string_view kind = result->kind_name();
                                             return nb::str(kind.data(), kind.size());
                                           });
      },
      nb::arg("job").none(), nb::sig("def status(self, job)"),
      "One status query; resolves to \"queued\", \"running\", \"completed\", \"failed\" or \"cancelled\".");
  cls.def(
      "cancel",
      [](nb::handle self, nb::handle job) {
        Provider provider = bridge::self_instance<PyCompute>(self).provider;
        auto record = request_arg<core_compute::JobHandle>(job, "job");
        return bridge::to_python_awaitable(do_cancel(std::move(provider), std::move(record)),
                                           [](llm::LlmResult<void> result) -> nb::object {
                                             if (!result) bridge::raise_travik_error(result.error());
                                             return nb::none();
                                           });
      },
      nb::arg("job").none(), nb::sig("def cancel(self, job)"), "Ask the provider to drop the job; resolves to None.");
  cls.def(
      "await_completion",
      [](nb::handle self, nb::handle job) {
        Provider provider = bridge::self_instance<PyCompute>(self).provider;
        auto record = request_arg<core_compute::JobHandle>(job, "job");
        return bridge::to_python_awaitable(do_await(std::move(provider), std::move(record)),
                                           [](auto result) { return record_or_raise(std::move(result)); });
      },
      nb::arg("job").none(), nb::sig("def await_completion(self, job)"),
      "Wait for the job to end; resolves to its ComputeResult.");
  bridge::finish_class(cls);
}

}  // namespace travik::python::compute
