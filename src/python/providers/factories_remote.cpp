// The CompletionModel factories of the Anthropic and Gemini dialects and of any OpenAI-compatible
// configuration. None touches the network.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "llm/custom/custom_provider_handle.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "python/bridge/args.h"
#include "python/providers/completion_model.h"
#include "python/providers/openai_compat_config.h"
#include "python/providers/provider_options.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;

}  // namespace

// Binds the factories with plain def_static. The lambdas receive raw handles and call the
// converters themselves, passing the argument name explicitly for use in error messages.
void define_dialect_factories(nb::class_<PyCompletionModel>& cls) {
  cls.def_static(
      "anthropic",
      [](nb::handle options) {
        // The options are converted before create runs, so a wrong argument raises before any
        // provider is built. None, the default, is passed to provider_options_arg like any other
        // value. remote_class_object_or_raise takes the whole result, error included.
        return remote_class_object_or_raise(
            core_providers::AnthropicProvider::create(provider_options_arg(options, "options")));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::sig("def anthropic(*, options=None)"),
      "Create an Anthropic provider.\n\nArgs:\n    options: Optional ProviderOptions (api_key, model, base_url).");
  cls.def_static(
      "gemini",
      [](nb::handle options) {
        return remote_class_object_or_raise(
            core_providers::GeminiProvider::create(provider_options_arg(options, "options")));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::sig("def gemini(*, options=None)"),
      "Create a Google Gemini provider.\n\nArgs:\n    options: Optional ProviderOptions (api_key, model, base_url).");
}

// Both arguments are required but may be passed by position or by keyword. `.none()` leaves the
// refusal of None to the converters, which are given the argument's name.
void define_openai_compat_factory(nb::class_<PyCompletionModel>& cls) {
  cls.def_static(
      "openai_compat",
      [](nb::handle provider_id, nb::handle config) {
        // The id is read in a statement of its own before the config, so with both arguments wrong
        // the error is about `provider_id`. Nested inside the call below, the two conversions
        // could run in either order.
        std::string id = bridge::arg_str(provider_id, "provider_id");
        core_providers::OpenAiCompatConfig record = openai_compat_config_arg(config, "config");
        // Both values are local by now, so they can be moved into the handle without changing the
        // Python config object they were read from.
        return create_remote_class_object(
            llm::custom::CustomProviderHandle::openai_protocol(std::move(id), std::move(record)));
      },
      nb::arg("provider_id").none(), nb::arg("config").none(), nb::sig("def openai_compat(provider_id, config)"),
      "Build a `CompletionModel` from an arbitrary OpenAI-compatible config.\n\nArgs:\n    provider_id: The id "
      "the provider reports.\n    config: An OpenAiCompatConfig (base URL, key, auth method, headers, ...).");
}

}  // namespace travik::python::providers
