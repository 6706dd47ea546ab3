// The standalone chat provider classes (AnthropicProvider, GeminiProvider, AzureOpenAiProvider,
// BedrockProvider, the nine OpenAI-compatible presets and OpenAiCompatProvider). One template gives them
// their shared face: complete, stream, with_retry_config, http_client, model_id and the repr; each class
// keeps its own name, signature, docstrings and provider.
//
// A retry configuration set with with_retry_config governs the calls made through the object: complete and
// stream run the provider behind the retry decorator of its own configuration (decorators::with_own_retry).
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/debug_text.h"
#include "llm/completion.h"
#include "llm/decorators/retry.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "llm/providers/azure/azure_provider.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "llm/providers/openai_compat/openai_compat_embedding_model.h"
#include "llm/providers/openai_compat/openai_compat_presets.h"
#include "llm/providers/openai_compat/openai_compat_provider.h"
#include "llm/stream_chunk.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/new_instance.h"
#include "python/bridge/typed_call.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/providers/completion_options.h"
#include "python/providers/completion_stream.h"
#include "python/providers/embedding_model.h"
#include "python/providers/http_client_handle.h"
#include "python/providers/openai_compat_config.h"
#include "python/providers/provider_options.h"
#include "python/providers/remote_chat_docs_internal.h"
#include "python/providers/remote_families.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;

// One Python class: its provider and, for the three presets that build embedding models, the options it was
// built from.
template <class Provider>
struct PyRemoteChat {
  std::shared_ptr<const Provider> provider;
  std::optional<core_providers::ProviderOptions> options;
};

template <class Provider>
std::shared_ptr<const Provider> share(std::shared_ptr<Provider> provider) {
  return provider;
}
template <class Provider>
std::shared_ptr<const Provider> share(Provider provider) {
  return std::make_shared<const Provider>(std::move(provider));
}

template <class Provider>
std::shared_ptr<const Provider> created_or_raise(auto created) {
  if (!created) bridge::raise_travik_error(created.error());
  return share(std::move(*created));
}

// The model the calls go through: the provider, behind the retry decorator when it carries a policy.
std::shared_ptr<llm::CompletionModel> call_model(std::shared_ptr<const llm::CompletionModel> provider) {
  // The interface's calls are non-const; providers are immutable, so sharing one as mutable is sound.
  return llm::decorators::with_own_retry(std::const_pointer_cast<llm::CompletionModel>(std::move(provider)));
}

// What differs between the classes.
struct ClassTexts {
  const char* name;
  const char* doc;                // signature line, "--", summary and further paragraphs
  const char* complete_doc = "";  // after the signature; empty for all but AnthropicProvider
  const char* stream_doc = "";    // likewise
  const char* with_retry_doc = "Set the provider-level default retry config.";
  const char* http_client_doc = "Return an opaque handle to the underlying HTTP client.";
  const char* model_id_doc = nullptr;
};

template <class Provider>
using Class = nb::class_<PyRemoteChat<Provider>>;

template <class Provider>
const PyRemoteChat<Provider>& remote_chat_self_of(nb::handle self) {
  return bridge::self_instance<PyRemoteChat<Provider>>(self);
}

// complete, stream, [extra methods], with_retry_config, http_client, model_id; `define_extra` adds the
// methods that sit between stream and with_retry_config in the class's table.
template <class Provider, class DefineExtra, class Repr>
void define_chat_face(Class<Provider>& cls, const ClassTexts& texts, DefineExtra define_extra, Repr repr) {
  using Py = PyRemoteChat<Provider>;
  auto reach = [](nb::handle self, const auto& f) -> nb::object { return f(remote_chat_self_of<Provider>(self)); };
  bridge::def_declared(
      cls, "complete", reach,
      [](const Py& state, MessagesParam messages, OptionsParam options) {
        llm::CompletionRequest request = build_request(std::move(*messages), *options);
        return bridge::to_python_awaitable(run_complete(call_model(state.provider), std::move(request)),
                                           [](llm::LlmResult<llm::CompletionResponse> result) -> nb::object {
                                             if (!result) bridge::raise_travik_error(result.error());
                                             return types::completion_response_to_py(std::move(*result));
                                           });
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def complete(self, messages, options=None)"), texts.complete_doc);
  bridge::def_declared(
      cls, "stream", reach,
      [](const Py& state, MessagesParam messages, OptionsParam options) {
        llm::CompletionRequest request = build_request(std::move(*messages), *options);
        return make_completion_stream(call_model(state.provider), std::move(request));
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def stream(self, messages, options=None)"), texts.stream_doc);
  define_extra(cls);
  bridge::def_declared(
      cls, "with_retry_config", reach,
      [](const Py& state, bridge::Via<&decorators::retry_config_required> config) {
        return bridge::new_instance(Py{share(state.provider->with_retry_config(*config)), state.options});
      },
      nb::arg("config").none(), nb::sig("def with_retry_config(self, config)"), texts.with_retry_doc);
  cls.def(
      "http_client",
      [](nb::handle self) {
        return make_http_client_handle(remote_chat_self_of<Provider>(self).provider->http_client());
      },
      nb::sig("def http_client(self)"), texts.http_client_doc);
  bridge::def_getter(
      cls, "model_id", [](nb::handle self) { return remote_chat_self_of<Provider>(self).provider->model_id(); },
      texts.model_id_doc);
  cls.def("__repr__", [repr](nb::handle self) { return repr(remote_chat_self_of<Provider>(self)); });
  bridge::finish_class(cls);
}

template <class Provider>
auto model_id_repr(const char* name) {
  return [name](const PyRemoteChat<Provider>& state) {
    return fmt::format("{}(model_id='{}')", name, state.provider->model_id());
  };
}

constexpr auto kNoExtra = [](auto&) {};

// Classes built from ProviderOptions (or None).
template <class Provider>
void register_options_class(nb::module_& m, const ClassTexts& texts, auto create, auto define_extra,
                            bool keep_options) {
  Class<Provider> cls(m, texts.name, nb::is_final(), texts.doc);
  cls.def(
      "__init__",
      [create, keep_options](PyRemoteChat<Provider>* self, nb::handle options) {
        core_providers::ProviderOptions record = provider_options_arg(options, "options");
        std::optional<core_providers::ProviderOptions> kept;
        if (keep_options) kept = record;
        auto provider = created_or_raise<Provider>(create(std::move(record)));
        new (self) PyRemoteChat<Provider>{std::move(provider), std::move(kept)};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  define_chat_face<Provider>(cls, texts, define_extra, model_id_repr<Provider>(texts.name));
}

// Classes built from their service's own options, which are required (AzureOptions, BedrockOptions).
template <class Provider, auto kOptionsArg>
void register_service_options_class(nb::module_& m, const char* name, const char* doc) {
  const ClassTexts texts{.name = name, .doc = doc};
  Class<Provider> cls(m, texts.name, nb::is_final(), texts.doc);
  cls.def(
      "__init__",
      [](PyRemoteChat<Provider>* self, nb::handle options) {
        auto provider = created_or_raise<Provider>(Provider::create(kOptionsArg(options, "options")));
        new (self) PyRemoteChat<Provider>{std::move(provider), std::nullopt};
      },
      nb::kw_only(), nb::arg("options").none());
  define_chat_face<Provider>(cls, texts, kNoExtra, model_id_repr<Provider>(texts.name));
}

// The three presets with an embedding model of their service.
template <class Provider>
auto preset_embedding_method(const char* service, const char* doc) {
  return [service, doc](Class<Provider>& cls) {
    cls.def(
        "embedding_model",
        [service](nb::handle self) {
          const PyRemoteChat<Provider>& state = remote_chat_self_of<Provider>(self);
          auto model = core_providers::OpenAiCompatEmbeddingModel::from_preset(
              service, state.options.value_or(core_providers::ProviderOptions{}));
          if (!model) bridge::raise_travik_error(model.error());
          return create_embedding_model_object(std::move(*model));
        },
        nb::sig("def embedding_model(self)"), doc);
  };
}

// A preset's class; with `service`, one whose embedding_model() builds that service's embedding model.
template <core_providers::ChatPreset P>
void register_preset(nb::module_& m, const char* name, const char* doc, const char* service = nullptr,
                     const char* embedding_doc = nullptr) {
  using Provider = core_providers::ChatPresetProvider<P>;
  auto create = [](core_providers::ProviderOptions options) { return Provider::create(options); };
  const ClassTexts texts{.name = name, .doc = doc};
  if (service == nullptr) return register_options_class<Provider>(m, texts, create, kNoExtra, false);
  register_options_class<Provider>(m, texts, create, preset_embedding_method<Provider>(service, embedding_doc), true);
}

void register_compat_provider(nb::module_& m) {
  using Provider = core_providers::OpenAiCompatProvider;
  ClassTexts texts{.name = "OpenAiCompatProvider", .doc = kCompatProviderDoc};
  Class<Provider> cls(m, texts.name, nb::is_final(), texts.doc);
  cls.def(
      "__init__",
      [](PyRemoteChat<Provider>* self, nb::handle config) {
        core_providers::OpenAiCompatConfig record = openai_compat_config_arg(config, "config");
        new (self) PyRemoteChat<Provider>{std::make_shared<const Provider>(std::move(record)), std::nullopt};
      },
      nb::kw_only(), nb::arg("config").none());
  auto embedding = [](Class<Provider>& c) {
    bridge::def_declared(
        c, "embedding_model",
        [](nb::handle self, const auto& f) -> nb::object { return f(remote_chat_self_of<Provider>(self)); },
        [](const PyRemoteChat<Provider>& state, std::string model, std::uint64_t dimensions) {
          return create_embedding_model_object(core_providers::OpenAiCompatEmbeddingModel::create(
              state.provider->config(), std::move(model), dimensions));
        },
        nb::kw_only(), nb::arg("model").none(), nb::arg("dimensions").none(),
        nb::sig("def embedding_model(self, *, model, dimensions)"), kCompatEmbeddingDoc);
  };
  define_chat_face<Provider>(cls, texts, embedding, [](const PyRemoteChat<Provider>& state) {
    return fmt::format("OpenAiCompatProvider(provider_name={}, model_id='{}')",
                       debug_quoted(state.provider->config().provider_name), state.provider->model_id());
  });
}

}  // namespace

void register_remote_chat_classes(nb::module_& m) {
  ClassTexts anthropic{.name = "AnthropicProvider",
                       .doc = kAnthropicDoc,
                       .complete_doc = kAnthropicCompleteDoc,
                       .stream_doc = kAnthropicStreamDoc,
                       .with_retry_doc = kAnthropicRetryDoc,
                       .http_client_doc = kAnthropicHttpDoc,
                       .model_id_doc = "Get the model ID."};
  register_options_class<core_providers::AnthropicProvider>(
      m, anthropic,
      [](core_providers::ProviderOptions options) {
        return core_providers::AnthropicProvider::create(std::move(options));
      },
      kNoExtra, false);
  register_options_class<core_providers::GeminiProvider>(
      m, ClassTexts{.name = "GeminiProvider", .doc = kGeminiDoc},
      [](core_providers::ProviderOptions options) {
        return core_providers::GeminiProvider::create(std::move(options));
      },
      kNoExtra, false);

  register_service_options_class<core_providers::AzureOpenAiProvider, &azure_options_arg>(m, "AzureOpenAiProvider",
                                                                                          kAzureDoc);

  register_preset<core_providers::ChatPreset::OpenRouter>(
      m, "OpenRouterProvider",
      PRESET_DOC("OpenRouterProvider", "An OpenRouter provider — gives unified access to 400+ models.", "openrouter"));
  register_preset<core_providers::ChatPreset::Groq>(
      m, "GroqProvider",
      PRESET_DOC("GroqProvider", "A Groq provider — ultra-fast LPU inference for popular open models.", "groq"));
  register_preset<core_providers::ChatPreset::Together>(
      m, "TogetherProvider",
      PRESET_DOC("TogetherProvider", "A Together AI provider for chat completions and embeddings.", "together"),
      "together",
      "Build a Together AI [`EmbeddingModel`] sharing this provider's API key.\n\nDefault model: "
      "togethercomputer/m2-bert-80M-8k-retrieval (768 dimensions).");
  register_preset<core_providers::ChatPreset::Mistral>(
      m, "MistralProvider", PRESET_DOC("MistralProvider", "A Mistral AI provider.", "mistral"));
  register_preset<core_providers::ChatPreset::DeepSeek>(
      m, "DeepSeekProvider", PRESET_DOC("DeepSeekProvider", "A DeepSeek provider.", "deepseek"));
  register_preset<core_providers::ChatPreset::Fireworks>(
      m, "FireworksProvider",
      PRESET_DOC("FireworksProvider", "A Fireworks AI provider for chat completions and embeddings.", "fireworks"),
      "fireworks",
      "Build a Fireworks AI [`EmbeddingModel`] sharing this provider's API key.\n\nDefault model: "
      "nomic-ai/nomic-embed-text-v1.5 (768 dimensions).");
  register_preset<core_providers::ChatPreset::Perplexity>(
      m, "PerplexityProvider",
      PRESET_DOC("PerplexityProvider", "A Perplexity provider — web-grounded chat with citations.", "perplexity"));
  register_preset<core_providers::ChatPreset::Xai>(m, "XaiProvider",
                                                   PRESET_DOC("XaiProvider", "An xAI (Grok) provider.", "xai"));
  register_preset<core_providers::ChatPreset::Cohere>(
      m, "CohereProvider",
      PRESET_DOC("CohereProvider", "A Cohere provider for chat completions and embeddings.", "cohere"), "cohere",
      "Build a Cohere [`EmbeddingModel`] sharing this provider's API key.\n\nDefault model: embed-v4.0 (1024 "
      "dimensions).");

  register_service_options_class<core_providers::BedrockProvider, &bedrock_options_arg>(m, "BedrockProvider",
                                                                                        kBedrockDoc);
  register_compat_provider(m);
}

}  // namespace travik::python::providers
