// OpenAiProvider: OpenAI's non-completion face (speech), with with_retry_config and http_client. Chat
// completions with OpenAI go through CompletionModel.openai.
#include <nanobind/stl/string.h>

#include <functional>
#include <memory>
#include <utility>

#include "llm/decorators/retry.h"
#include "llm/providers/openai/openai_provider.h"
#include "llm/speech.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/providers/provider_face.h"
#include "python/providers/provider_options.h"
#include "python/providers/remote_families.h"
#include "python/providers/speech_records.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;

// The Python object holds only a shared pointer to a const core provider. Each speech call copies
// that pointer, so the core provider stays alive until the call ends even if Python drops its
// object first.
struct PyOpenAiProvider {
  std::shared_ptr<const core_providers::OpenAiProvider> provider;
};

// One speech call, retried under the provider's own retry configuration when it carries one.
asio::awaitable<llm::LlmResult<llm::AudioResult>> run_speech(
    std::shared_ptr<const core_providers::OpenAiProvider> provider, llm::SpeechRequest request) {
  // Read once per call, from the provider the call was made on. An object made by
  // with_retry_config carries its own core provider, so calls on the earlier object keep the
  // earlier policy.
  auto policy = provider->retry_config();
  // Built outside the co_await expression: g++ 12 mishandles lambda temporaries inside one.
  std::function<asio::awaitable<llm::LlmResult<llm::AudioResult>>()> attempt =
      [provider, request = std::move(request)] { return provider->text_to_speech(request); };
  // The attempt can run several times: its lambda owns the request and is not mutable, so each run
  // passes the same unchanged request to text_to_speech.
  co_return co_await llm::decorators::retry_speech(std::move(policy), std::move(attempt));
}

const char* const kTextToSpeechDoc =
    "Synthesize speech from text.\n\nArgs:\n    request: A [`SpeechRequest`] with text and optional voice/model.\n\n"
    "Returns:\n    An [`AudioResult`] with audio clips, timing, cost, and metadata.";

const char* const kOpenAiProviderDoc =
    "OpenAiProvider(*, options=None)\n--\n\n"
    "An OpenAI provider for text-to-speech and other compute capabilities.\n\n"
    "Chat completions go through ``CompletionModel.openai``; this class exposes the provider's other\n"
    "capabilities.\n\n"
    "Example::\n\n"
    "    from travik import OpenAiProvider, ProviderOptions, SpeechRequest\n\n"
    "    provider = OpenAiProvider(options=ProviderOptions(api_key=\"sk-...\"))\n"
    "    audio = await provider.text_to_speech(SpeechRequest(text=\"Hello!\"))\n\n"
    "Setting ``base_url`` on the options targets an OpenAI-compatible speech service::\n\n"
    "    provider = OpenAiProvider(options=ProviderOptions(api_key=\"...\", base_url=\"http://localhost:8880/v1\"))";

}  // namespace

void register_openai_provider_class(nb::module_& m) {
  using Provider = std::shared_ptr<const core_providers::OpenAiProvider>;
  bridge::HandleClass<&PyOpenAiProvider::provider> cls(m, "OpenAiProvider", kOpenAiProviderDoc);
  cls.init(
         [](nb::handle options) {
           // With options=None, provider_options_arg yields default options, and it is left to
           // create to accept or refuse them.
           auto created = core_providers::OpenAiProvider::create(provider_options_arg(options, "options"));
           // The dereference below relies on this raise leaving the function, since a failed
           // result holds no provider to move out.
           if (!created) bridge::raise_travik_error(created.error());
           return std::move(*created);
         },
         nb::kw_only(), nb::arg("options").none() = nb::none())
      .awaitable(
          "text_to_speech",
          [](const Provider& provider, nb::handle request) {
            // The Python request becomes a C++ record before the coroutine is created. From then
            // on run_speech works on values it owns and touches no Python object.
            return run_speech(provider, speech_request_arg(request, "request"));
          },
          [](llm::LlmResult<llm::AudioResult> result) -> nb::object {
            // Failures travel through the coroutine as values and become Python exceptions only
            // here, where the result is turned into a Python object.
            if (!result) bridge::raise_travik_error(result.error());
            return audio_result_to_py(std::move(*result));
          },
          nb::arg("request").none(), nb::sig("def text_to_speech(self, request)"), kTextToSpeechDoc);
  define_retry_and_client(cls);
}

}  // namespace travik::python::providers
