// ApiProtocol: two class methods, two read-only attributes and a repr that never shows the key.
#include "python/providers/api_protocol.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/providers/openai_compat_config.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

const char* const kApiProtocolDoc =
    "Selects how a [`CustomProvider`] talks to its backend for completion\ncalls.\n\n"
    "Example::\n\n"
    "    from travik import ApiProtocol, OpenAiCompatConfig\n\n"
    "    config = OpenAiCompatConfig(provider_name=\"local\", base_url=\"http://localhost:8000/v1\",\n"
    "                                api_key=\"\", default_model=\"llama-3.1-8b\")\n"
    "    protocol = ApiProtocol.openai(config)\n"
    "    assert protocol.kind == \"openai\"\n\n"
    "    host_dispatch = ApiProtocol.custom()";

nb::object make_protocol(PyApiProtocol value) {
  nb::object object = nb::inst_alloc(nb::type<PyApiProtocol>());
  new (nb::inst_ptr<PyApiProtocol>(object)) PyApiProtocol(std::move(value));
  nb::inst_mark_ready(object);
  return object;
}

}  // namespace

const PyApiProtocol& api_protocol_arg(nb::handle value, const char* name) {
  return bridge::arg_instance<PyApiProtocol>(value, name);
}

void register_api_protocol(nb::module_& m) {
  nb::class_<PyApiProtocol> cls(m, "ApiProtocol", nb::is_final(), kApiProtocolDoc);
  cls.def_static(
      "openai",
      [](nb::handle config) { return make_protocol(PyApiProtocol{openai_compat_config_arg(config, "config")}); },
      nb::arg("config").none(), nb::sig("def openai(config)"),
      "Build an OpenAI-protocol selector wrapping the supplied config.");
  cls.def_static(
      "custom", []() { return make_protocol(PyApiProtocol{}); }, nb::sig("def custom()"),
      "Build a host-dispatch (user-defined) protocol selector.");
  bridge::def_getter(
      cls, "kind",
      [](nb::handle self) { return bridge::self_instance<PyApiProtocol>(self).openai ? "openai" : "custom"; },
      "String discriminator: \"openai\" or \"custom\".");
  bridge::def_getter(
      cls, "config",
      [](nb::handle self) -> nb::object {
        const PyApiProtocol& protocol = bridge::self_instance<PyApiProtocol>(self);
        if (!protocol.openai) return nb::none();
        return make_openai_compat_config(*protocol.openai);
      },
      "The embedded [`OpenAiCompatConfig`] for the openai variant, or None for the custom variant.");
  cls.def("__repr__", [](nb::handle self) {
    const PyApiProtocol& protocol = bridge::self_instance<PyApiProtocol>(self);
    if (!protocol.openai) return std::string("ApiProtocol.custom()");
    return fmt::format("ApiProtocol.openai(provider_name={}, base_url={})",
                       debug_quoted(protocol.openai->provider_name), debug_quoted(protocol.openai->base_url));
  });
  bridge::finish_class(cls);
}

}  // namespace travik::python::providers
