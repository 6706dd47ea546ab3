// The Python Transcription class: a speech-to-text provider, or the base class of Python ones, with the
// identity a subclass declares through the base __init__.
#include "python/compute/transcription.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "compute/fal/fal_provider.h"
#include "compute/results.h"
#include "compute/transcription.h"
#include "llm/provider_info.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/borrow.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/compute/records.h"
#include "python/families.h"
#include "python/providers/provider_info.h"
#include "python/providers/provider_options.h"

namespace nb = nanobind;
namespace core_compute = travik::compute;

namespace travik::python::compute {

namespace {

// Exposes speech-to-text providers to Python through one class that serves two kinds of object. An
// object around a library provider holds it in inner and has no config, while a Python subclass
// has a config, filled by __init__, and no inner. The identifier is looked up in that order, with
// an empty string when neither supplies one. transcribe runs the library provider as a coroutine
// and converts its outcome when it finishes; for a subclass the base method only raises.
std::string provider_id_of(const PyTranscription& state) {
  if (state.inner) return state.inner->provider_id();
  if (state.config && state.config->provider_id) return *state.config->provider_id;
  return {};
}

const char* const kTranscriptionDoc =
    "Transcription(*_args, **_kwargs)\n--\n\n"
    "A speech-to-text provider.\n\n"
    "Subclass it to write one in Python: call the base ``__init__`` with ``provider_id`` (and optionally\n"
    "``base_url``, ``pricing`` and ``vram_estimate_bytes``) and implement ``async def transcribe(self, request)``.";

// Both parameters are taken by value so that they live in the coroutine's frame. The provider and
// the request then stay valid until the work ends, even if Python drops its objects while it
// waits.
asio::awaitable<llm::LlmResult<core_compute::TranscriptionResult>> run_transcribe(
    std::shared_ptr<core_compute::Transcription> provider, core_compute::TranscriptionRequest request) {
  co_return co_await provider->transcribe(std::move(request));
}

}  // namespace

// Builds the object without running __init__: memory is allocated, the state is constructed in
// place, and only then is the instance marked ready. That order matters, because nanobind treats a
// ready instance as holding a live C++ object. config stays empty, which marks the object as a
// wrapper.
nb::object wrap_transcription(std::shared_ptr<core_compute::Transcription> provider) {
  nb::handle type = nb::type<PyTranscription>();
  nb::object made = nb::inst_alloc(type);
  new (nb::inst_ptr<PyTranscription>(made)) PyTranscription{.config = std::nullopt, .inner = std::move(provider)};
  nb::inst_mark_ready(made);
  return made;
}

void register_transcription(nb::module_& m) {
  bridge::RecordClass<PyTranscription> cls(m, "Transcription", kTranscriptionDoc, bridge::Subclassable{});
  cls.mutator(
      "__init__",
      [](PyTranscription& state, nb::handle provider_id, nb::handle base_url, nb::handle pricing,
         nb::handle vram_estimate_bytes) {
        // The arguments are converted before inner is looked at, so wrong ones raise even on an
        // object that wraps a library provider and would ignore them.
        llm::ProviderConfig config =
            providers::provider_identity_args(provider_id, base_url, pricing, vram_estimate_bytes);
        if (state.inner) return;  // a library provider keeps what it is
        // The whole identity is replaced, not merged: a second __init__ call without base_url
        // drops the one given earlier.
        state.config = std::move(config);
      },
      nb::kw_only(), nb::arg("provider_id").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none());
  cls.def_static(
      "fal",
      [](nb::handle options) {
        core_compute::fal::FalOptions record;
        // With options=None the default-constructed record is used, and from_options works from
        // that.
        if (!options.is_none()) record = providers::fal_options_arg(options, "options");
        auto provider = core_compute::fal::FalProvider::from_options(record);
        // The error is raised before the provider is dereferenced below, so a failed setup never
        // produces a Python object.
        if (!provider) bridge::raise_travik_error(provider.error());
        return wrap_transcription(std::make_shared<core_compute::fal::FalProvider>(std::move(*provider)));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::sig("def fal(*, options=None)"),
      "Speech-to-text on fal's hosted transcription application.\n\n"
      "``options`` is a ``FalOptions``; without one the key comes from ``FAL_KEY``.");
  cls.getter("provider_id", provider_id_of, "The provider's identifier (\"\" when none was given).");
  cls.def(
      "transcribe",
      [](nb::handle self, nb::handle request) -> nb::object {
        PyTranscription& state = bridge::receiver_of<PyTranscription>(self);
        // The call takes its own shared reference to the provider, which later moves into the
        // coroutine, so the awaitable does not depend on this Python object's state.
        std::shared_ptr<core_compute::Transcription> inner = bridge::shared_copy(state.borrow, state.inner);
        // The request is converted before the check for a provider, so a wrong request is reported
        // first, even on an object that has nothing to run.
        auto record = request_arg<core_compute::TranscriptionRequest>(request, "request");
        // Only a library provider has something to run; a subclass overrides this method.
        if (!inner) bridge::raise_not_implemented("subclass must override transcribe()");
        return bridge::to_python_awaitable(run_transcribe(std::move(inner), std::move(record)),
                                           [](llm::LlmResult<core_compute::TranscriptionResult> result) {
                                             // This runs once the work has finished, so a
                                             // provider's failure is raised where Python awaits
                                             // the result and not by the call to transcribe.
                                             if (!result) bridge::raise_travik_error(result.error());
                                             return into_py(std::move(*result));
                                           });
      },
      nb::arg("request").none(), nb::sig("def transcribe(self, request)"),
      "Transcribe audio: an awaitable resolving to a TranscriptionResult.");
  cls.repr([](const PyTranscription& state) {
    // An object without an identity prints as Transcription(provider_id='').
    return fmt::format("Transcription(provider_id='{}')", provider_id_of(state));
  });
}

}  // namespace travik::python::compute
