// The static provider factories of CompletionModel. Each copies its options, builds the native provider
// (defaults, key lookup and wire dialect are the provider's) and wraps it; none touches the network.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "llm/custom/custom_provider_handle.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "llm/providers/azure/azure_provider.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "llm/providers/openai/openai_provider.h"
#include "llm/providers/openai_compat/openai_compat_presets.h"
#include "llm/providers/openai_compat/openai_compat_provider.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/bridge/typed_call.h"
#include "python/providers/completion_model.h"
#include "python/providers/openai_compat_config.h"
#include "python/providers/provider_options.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;
using bridge::Via;

// What a provider's create made: a shared provider, or a provider value to share.
template <class Provider>
nb::object wrap_value(llm::LlmResult<Provider> created) {
  // A failed create becomes a Python exception here. The lines below dereference `created`, so
  // this check has to come first.
  if (!created) bridge::raise_travik_error(created.error());
  // The two shapes are told apart by whether the created value has a `use_count()` member. A
  // std::shared_ptr has one and is handed on as it is, so the object it owns is neither copied nor
  // wrapped a second time.
  if constexpr (requires { created->use_count(); }) {
    return create_remote_class_object(std::move(*created));
  } else {
    // A provider returned by value is moved into a new shared_ptr, because
    // create_remote_class_object is given a shared provider in both branches.
    return create_remote_class_object(std::make_shared<Provider>(std::move(*created)));
  }
}

// Binds one keyword-only factory taking an optional ProviderOptions. The static texts belong to
// the instantiation, not to the call: a second call with the same Provider but another name would
// reuse the signature and docstring formatted by the first, so each Python name needs a Provider
// type of its own.
template <class Provider>
void def_preset(nb::class_<PyCompletionModel>& cls, const char* name, const char* summary) {
  // One instantiation per provider: the texts outlive the function objects that point at them.
  static const std::string doc =
      fmt::format("{}\n\nArgs:\n    options: Optional ProviderOptions (api_key, model, base_url).", summary);
  static const std::string sig = fmt::format("def {}(*, options=None)", name);
  // Via runs provider_options_arg on the Python argument, and the lambda moves the converted value
  // into Provider::create. `.none()` lets an explicit None reach that converter, just as the
  // default does. wrap_value then either raises the error or builds the CompletionModel.
  bridge::def_function(
      cls, name, [](Via<&provider_options_arg> options) { return wrap_value(Provider::create(std::move(*options))); },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::sig(sig.c_str()), doc.c_str());
}

// Converter for the `port` argument of the local server factories, used through Via.
std::uint16_t port_arg(nb::handle value, const char* name) {
  const std::uint64_t port = bridge::arg_u64(value, name);
  // The number is read as 64 bits and bounded before it is narrowed: 65535 passes and 65536
  // raises. Without the check the cast would wrap, turning 65536 into 0 and 65537 into 1. Zero
  // itself passes this test.
  if (port > 65535) {
    bridge::raise_out_of_range();
  }
  return static_cast<std::uint16_t>(port);
}

// `name(host, port, model)`: a model served by a local server of kind `Server`.
template <core_providers::LocalServer Server>
void def_local_server(nb::class_<PyCompletionModel>& cls, const char* name, const char* sig, const char* doc) {
  // `Server` is a template parameter, so the lambda needs no captures and each server kind gets
  // its own function. All three arguments are positional and have no default, so Python must pass
  // host, port and model.
  bridge::def_function(
      cls, name,
      [](std::string host, Via<&port_arg> port, std::string model) {
        // The host is tested before it is moved into the configuration below. A fault is raised as
        // ValueError carrying the text that local_server_host_fault returned, and no provider is
        // built.
        if (auto fault = core_providers::local_server_host_fault(host)) bridge::raise_value_error(*fault);
        // local_server_config turns the server kind, model, host and port into the settings of an
        // ordinary OpenAiCompatProvider, so local servers have no provider class of their own. For
        // example, ollama("localhost", 11434, "m") gets here with port 11434 already narrowed to
        // 16 bits.
        return create_remote_class_object(std::make_shared<core_providers::OpenAiCompatProvider>(
            core_providers::local_server_config(Server, std::move(model), std::move(host), *port)));
      },
      nb::arg("host").none(), nb::arg("port").none(), nb::arg("model").none(), nb::sig(sig), doc);
}

void define_openai_compat_factory(nb::class_<PyCompletionModel>& cls) {
  bridge::def_function(
      cls, "openai_compat",
      [](std::string provider_id, Via<&openai_compat_config_arg> config) {
        // openai_compat_config_arg returns its record by value, so moving from it leaves the
        // caller's OpenAiCompatConfig intact and usable for further models. The provider id is
        // passed separately from the `provider_name` held in that record.
        return create_remote_class_object(
            llm::custom::CustomProviderHandle::openai_protocol(std::move(provider_id), std::move(*config)));
      },
      nb::arg("provider_id").none(), nb::arg("config").none(), nb::sig("def openai_compat(provider_id, config)"),
      "Build a `CompletionModel` from an arbitrary OpenAI-compatible config.\n\nArgs:\n    provider_id: The id "
      "the provider reports.\n    config: An OpenAiCompatConfig (base URL, key, auth method, headers, ...).");
}

}  // namespace

// Adds the factories to an already created CompletionModel class. Providers configured by a plain
// ProviderOptions go through def_preset, while Azure, Bedrock, the local servers and openai_compat
// take other arguments and are bound separately.
void define_factories(nb::class_<PyCompletionModel>& cls) {
  def_preset<core_providers::OpenAiProvider>(cls, "openai", "Create an OpenAI provider.");
  def_preset<core_providers::AnthropicProvider>(cls, "anthropic", "Create an Anthropic provider.");
  def_preset<core_providers::GeminiProvider>(cls, "gemini", "Create a Google Gemini provider.");
  // `options` is keyword-only and has no default here, unlike in the presets, so calling azure()
  // without it is a TypeError. An explicit None still reaches azure_options_arg because of
  // `.none()`.
  bridge::def_function(
      cls, "azure",
      [](Via<&azure_options_arg> options) {
        return remote_class_object_or_raise(core_providers::AzureOpenAiProvider::create(std::move(*options)));
      },
      nb::kw_only(), nb::arg("options").none(), nb::sig("def azure(*, options)"),
      "Create an Azure OpenAI provider.\n\nArgs:\n    options: AzureOptions (resource_name, deployment_name, ...).");
  def_preset<core_providers::OpenRouterProvider>(cls, "openrouter", "Create an OpenRouter provider.");
  def_preset<core_providers::GroqProvider>(cls, "groq", "Create a Groq provider.");
  def_preset<core_providers::TogetherProvider>(cls, "together", "Create a Together AI provider.");
  def_preset<core_providers::MistralProvider>(cls, "mistral", "Create a Mistral provider.");
  def_preset<core_providers::DeepSeekProvider>(cls, "deepseek", "Create a DeepSeek provider.");
  def_preset<core_providers::FireworksProvider>(cls, "fireworks", "Create a Fireworks AI provider.");
  def_preset<core_providers::PerplexityProvider>(cls, "perplexity", "Create a Perplexity provider.");
  def_preset<core_providers::XaiProvider>(cls, "xai", "Create an xAI (Grok) provider.");
  def_preset<core_providers::CohereProvider>(cls, "cohere", "Create a Cohere provider.");
  // Needs its own binding because it converts with bedrock_options_arg and requires `options`. The
  // result still goes through wrap_value, so errors are raised as they are for the presets.
  bridge::def_function(
      cls, "bedrock",
      [](Via<&bedrock_options_arg> options) {
        return wrap_value(core_providers::BedrockProvider::create(std::move(*options)));
      },
      nb::kw_only(), nb::arg("options").none(), nb::sig("def bedrock(*, options)"),
      "Create an AWS Bedrock provider.\n\nArgs:\n    options: BedrockOptions (region, api_key, model, base_url).");
  // The signature text is written out by hand and has to agree with the argument names bound in
  // def_local_server (host, port, model), since help() shows this text and not the real binding.
  def_local_server<core_providers::LocalServer::Ollama>(
      cls, "ollama", "def ollama(host, port, model)",
      "Build a `CompletionModel` for an Ollama server.\n\nArgs:\n    host: Host name or IP address (IPv6 in "
      "brackets).\n    port: The server's port (Ollama listens on 11434 by default).\n    model: The model to use.");
  def_local_server<core_providers::LocalServer::LmStudio>(
      cls, "lm_studio", "def lm_studio(host, port, model)",
      "Build a `CompletionModel` for an LM Studio server.\n\nArgs:\n    host: Host name or IP address (IPv6 in "
      "brackets).\n    port: The server's port (LM Studio listens on 1234 by default).\n    model: The model to use.");
  define_openai_compat_factory(cls);
}

}  // namespace travik::python::providers
