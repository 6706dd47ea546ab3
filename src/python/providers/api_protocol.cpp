// ApiProtocol: two class methods, two read-only attributes and a repr that never shows the key.
#include "python/providers/api_protocol.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "net/url/redacted_url.h"
#include "python/bridge/instance.h"
#include "python/bridge/new_instance.h"
#include "python/bridge/record_class.h"
#include "python/providers/openai_compat_config.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// Lets Python choose how a custom provider reaches its backend. The choice is held in one optional
// config: present means the OpenAI protocol, empty means host dispatch. The two static
// constructors set that state, and the attributes and the repr derive their answers from it.
const char* const kApiProtocolDoc =
    "Selects how a [`CustomProvider`] talks to its backend for completion\ncalls.\n\n"
    "Example::\n\n"
    "    from travik import ApiProtocol, OpenAiCompatConfig\n\n"
    "    config = OpenAiCompatConfig(provider_name=\"local\", base_url=\"http://localhost:8000/v1\",\n"
    "                                api_key=\"\", default_model=\"llama-3.1-8b\")\n"
    "    protocol = ApiProtocol.openai(config)\n"
    "    assert protocol.kind == \"openai\"\n\n"
    "    host_dispatch = ApiProtocol.custom()";

}  // namespace

// The reference points into the Python object, so it is valid only while `value` is alive; copy
// the record to keep it longer.
const PyApiProtocol& api_protocol_arg(nb::handle value, const char* name) {
  return bridge::arg_instance<PyApiProtocol>(value, name);
}

void register_api_protocol(nb::module_& m) {
  bridge::RecordClass<PyApiProtocol> cls(m, "ApiProtocol", kApiProtocolDoc);
  // No constructor is bound on this class; the static methods are the way to make an instance from
  // Python. The config is stored by value inside the new object.
  cls.def_static(
      "openai",
      [](nb::handle config) { return bridge::new_instance(PyApiProtocol{openai_compat_config_arg(config, "config")}); },
      nb::arg("config").none(), nb::sig("def openai(config)"),
      "Build an OpenAI-protocol selector wrapping the supplied config.");
  // The empty record is the whole meaning of "custom"; there is no separate tag that could
  // disagree with the config.
  cls.def_static(
      "custom", []() { return bridge::new_instance(PyApiProtocol{}); }, nb::sig("def custom()"),
      "Build a host-dispatch (user-defined) protocol selector.");
  cls.getter(
         "kind", [](const PyApiProtocol& protocol) { return protocol.openai ? "openai" : "custom"; },
         "String discriminator: \"openai\" or \"custom\".")
      .getter(
          "config",
          [](const PyApiProtocol& protocol) -> nb::object {
            // The Python config is made from the embedded one at each read, and the custom variant
            // has nothing to convert.
            return protocol.openai ? make_openai_compat_config(*protocol.openai) : nb::none();
          },
          "The embedded [`OpenAiCompatConfig`] for the openai variant, or None for the custom variant.")
      .repr([](const PyApiProtocol& protocol) {
        // This test must precede the dereferences below. The key is not among the printed fields,
        // and the base URL goes through redacted_url before it is quoted.
        if (!protocol.openai) return std::string("ApiProtocol.custom()");
        return fmt::format("ApiProtocol.openai(provider_name={}, base_url={})",
                           debug_quoted(protocol.openai->provider_name),
                           debug_quoted(net::url::redacted_url(protocol.openai->base_url)));
      });
}

}  // namespace travik::python::providers
