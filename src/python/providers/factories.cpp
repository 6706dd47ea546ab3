// The static provider factories of CompletionModel. Each copies its options, builds the native provider
// (defaults, key lookup and wire dialect are the provider's) and wraps it; none touches the network.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/debug_text.h"
#include "llm/custom/custom_provider_handle.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "llm/providers/azure/azure_provider.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "llm/providers/openai/openai_provider.h"
#include "llm/providers/openai_compat/openai_compat_presets.h"
#include "llm/providers/openai_compat/openai_compat_provider.h"
#include "net/url/url_parts.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/providers/completion_model.h"
#include "python/providers/openai_compat_config.h"
#include "python/providers/provider_options.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;

// What a provider's create made: a shared provider, or a provider value to share.
template <class Provider>
nb::object wrap_value(llm::LlmResult<Provider> created) {
  if (!created) bridge::raise_travik_error(created.error());
  if constexpr (requires { created->use_count(); }) {
    return create_remote_class_object(std::move(*created));
  } else {
    return create_remote_class_object(std::make_shared<Provider>(std::move(*created)));
  }
}

template <class Provider>
void def_preset(nb::class_<PyCompletionModel>& cls, const char* name, const char* summary) {
  // One instantiation per provider: the texts outlive the function objects that point at them.
  static const std::string doc =
      fmt::format("{}\n\nArgs:\n    options: Optional ProviderOptions (api_key, model, base_url).", summary);
  static const std::string sig = fmt::format("def {}(*, options=None)", name);
  cls.def_static(
      name, [](nb::handle options) { return wrap_value(Provider::create(provider_options_arg(options, "options"))); },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::sig(sig.c_str()), doc.c_str());
}

std::uint16_t port_arg(nb::handle value) {
  const std::uint64_t port = bridge::arg_u64(value, "port");
  if (port > 65535) {
    bridge::raise_out_of_range();
  }
  return static_cast<std::uint16_t>(port);
}

nb::object local_server(core_providers::LocalServer server, nb::handle host_arg, nb::handle port_arg_value,
                        nb::handle model_arg) {
  std::string host = bridge::arg_str(host_arg, "host");
  const std::uint16_t port = port_arg(port_arg_value);
  std::string model = bridge::arg_str(model_arg, "model");
  if (!net::url::is_url_host(host)) {
    bridge::raise_value_error(
        fmt::format("host must be a host name or an IP address (IPv6 in brackets), got {}", debug_quoted(host)));
  }
  return create_remote_class_object(std::make_shared<core_providers::OpenAiCompatProvider>(
      core_providers::local_server_config(server, std::move(model), std::move(host), port)));
}

void define_openai_compat_factory(nb::class_<PyCompletionModel>& cls) {
  cls.def_static(
      "openai_compat",
      [](nb::handle provider_id, nb::handle config) {
        std::string id = bridge::arg_str(provider_id, "provider_id");
        core_providers::OpenAiCompatConfig record = openai_compat_config_arg(config, "config");
        return create_remote_class_object(
            llm::custom::CustomProviderHandle::openai_protocol(std::move(id), std::move(record)));
      },
      nb::arg("provider_id").none(), nb::arg("config").none(), nb::sig("def openai_compat(provider_id, config)"),
      "Build a `CompletionModel` from an arbitrary OpenAI-compatible config.\n\nArgs:\n    provider_id: The id "
      "the provider reports.\n    config: An OpenAiCompatConfig (base URL, key, auth method, headers, ...).");
}

}  // namespace

void define_factories(nb::class_<PyCompletionModel>& cls) {
  def_preset<core_providers::OpenAiProvider>(cls, "openai", "Create an OpenAI provider.");
  def_preset<core_providers::AnthropicProvider>(cls, "anthropic", "Create an Anthropic provider.");
  def_preset<core_providers::GeminiProvider>(cls, "gemini", "Create a Google Gemini provider.");
  cls.def_static(
      "azure",
      [](nb::handle options) {
        return remote_class_object_or_raise(
            core_providers::AzureOpenAiProvider::create(azure_options_arg(options, "options")));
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
  cls.def_static(
      "bedrock",
      [](nb::handle options) {
        return wrap_value(core_providers::BedrockProvider::create(bedrock_options_arg(options, "options")));
      },
      nb::kw_only(), nb::arg("options").none(), nb::sig("def bedrock(*, options)"),
      "Create an AWS Bedrock provider.\n\nArgs:\n    options: BedrockOptions (region, api_key, model, base_url).");
  cls.def_static(
      "ollama",
      [](nb::handle host, nb::handle port, nb::handle model) {
        return local_server(core_providers::LocalServer::Ollama, host, port, model);
      },
      nb::arg("host").none(), nb::arg("port").none(), nb::arg("model").none(), nb::sig("def ollama(host, port, model)"),
      "Build a `CompletionModel` for an Ollama server.\n\nArgs:\n    host: Host name or IP address (IPv6 in "
      "brackets).\n    port: The server's port (Ollama listens on 11434 by default).\n    model: The model to use.");
  cls.def_static(
      "lm_studio",
      [](nb::handle host, nb::handle port, nb::handle model) {
        return local_server(core_providers::LocalServer::LmStudio, host, port, model);
      },
      nb::arg("host").none(), nb::arg("port").none(), nb::arg("model").none(),
      nb::sig("def lm_studio(host, port, model)"),
      "Build a `CompletionModel` for an LM Studio server.\n\nArgs:\n    host: Host name or IP address (IPv6 in "
      "brackets).\n    port: The server's port (LM Studio listens on 1234 by default).\n    model: The model to use.");
  define_openai_compat_factory(cls);
}

}  // namespace travik::python::providers
