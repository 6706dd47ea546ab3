// Module functions about providers: key variables and key resolution, context windows, provider HTTP error tails.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "llm/counting/context_window.h"
#include "llm/error.h"
#include "llm/providers/common/provider_keys.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python {

// Binds four stateless helpers for provider errors, API keys and context windows. Most arguments
// arrive as raw handles marked `.none()`, so that the bridge's arg_* helpers check them and can
// name the bad one. The C++ library then does the work, and the lambdas map its outcome to a
// Python value, None or an exception.
void register_provider_functions(nb::module_& m) {
  m.def(
      "format_provider_http_tail",
      [](nb::handle raw_body, nb::handle detail, nb::handle request_id) {
        // Converted one by one: the first bad argument in order is the one reported.
        auto body = bridge::arg_str(raw_body, "raw_body");
        auto detail_text = bridge::arg_opt_str(detail, "detail");
        auto id = bridge::arg_opt_str(request_id, "request_id");
        // An omitted detail or request id is passed on as an empty optional, which lets the
        // formatter tell it from a given text.
        return llm::format_provider_http_tail(body, detail_text, id);
      },
      nb::arg("raw_body").none(), nb::kw_only(), nb::arg("detail").none() = nb::none(),
      nb::arg("request_id").none() = nb::none(),
      nb::sig("def format_provider_http_tail(raw_body, *, detail=None, request_id=None)"),
      "The tail of a provider HTTP error's message: `detail` when given, else the first 200 characters\n"
      "of `raw_body`, followed by \" (request-id=...)\" when `request_id` is given.");

  m.def(
      "env_var_for_provider",
      [](nb::handle provider) -> nb::object {
        // A provider without a variable gives None, not an exception; resolve_api_key is the
        // function that raises.
        auto variable = llm::providers::env_var_for_provider(bridge::arg_str(provider, "provider"));
        if (!variable) return nb::none();
        // The Python string is built from pointer and length, so the text need not end in a null
        // character.
        return nb::str(variable->data(), variable->size());
      },
      nb::arg("provider").none(), nb::sig("def env_var_for_provider(provider)"),
      "The environment variable that holds a provider's API key, or None when the provider has none.\n\n"
      "The name must match exactly (lower case, no aliases), e.g. \"openai\" -> \"OPENAI_API_KEY\".\n"
      "PROVIDER_ENV_VARS lists every pair.");

  m.def(
      "resolve_api_key",
      [](nb::handle provider, nb::handle explicit_key) {
        // The provider is converted before the key, so a bad provider is reported first.
        auto name = bridge::arg_str(provider, "provider");
        auto key = bridge::arg_opt_str(explicit_key, "explicit");
        auto resolved = llm::providers::resolve_api_key(name, key);
        // The error is raised before the result is read; the move below needs a key to be present.
        if (!resolved) bridge::raise_travik_error(resolved.error());
        return std::move(*resolved);
      },
      nb::arg("provider").none(), nb::kw_only(), nb::arg("explicit").none() = nb::none(),
      nb::sig("def resolve_api_key(provider, *, explicit=None)"),
      "The API key for a provider: `explicit` when it is a non-empty string, else the provider's\n"
      "environment variable (see env_var_for_provider) when it is set and non-empty.\n\n"
      "Raises AuthError when neither gives a key.");

  m.def(
      "get_context_window",
      [](nb::handle model) { return llm::counting::get_context_window(bridge::arg_str(model, "model")); },
      nb::arg("model").none(), nb::sig("def get_context_window(model)"),
      "Best-effort context window size for a model id.\n\n"
      "Known model families are recognised by substrings of the id (case-sensitive); falls back to\n"
      "128 000 tokens when the model string matches no known pattern.");
}

}  // namespace travik::python
