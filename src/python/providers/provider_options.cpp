// The option classes of the provider factories. They check only the Python type of each value: emptiness,
// ranges and defaults not shown in a signature belong to the provider built from them.
#include "python/bridge/errors.h"
#include "python/providers/provider_options.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/instance.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

constexpr std::array<const char*, 5> kEndpointNames = {"OpenAiChat", "OpenAiResponses", "OpenAiEmbeddings",
                                                       "OpenRouter", "AnyLlm"};

nb::object opt_str_to_py(const std::optional<std::string>& value) {
  if (!value) return nb::none();
  return nb::str(value->data(), value->size());
}

// A read/write attribute over one field: `read(const Record&)` gives the Python value, `write(Record&,
// handle)` converts and stores (raising leaves the field as it was). The setter's argument is `value`.
template <class Py, class Read, class Write>
void def_field(nb::class_<Py>& cls, const char* name, Read read, Write write) {
  bridge::def_property(
      cls, name, [read](nb::handle self) -> nb::object { return read(bridge::self_instance<Py>(self).record); },
      [write](nb::handle self, nb::handle value) { write(bridge::self_instance<Py>(self).record, value); }, nullptr);
}

template <class Py, class Record>
void def_opt_str(nb::class_<Py>& cls, const char* name, std::optional<std::string> Record::*member) {
  def_field<Py>(
      cls, name, [member](const Record& r) { return opt_str_to_py(r.*member); },
      [member](Record& r, nb::handle value) { r.*member = bridge::arg_opt_str(value, "value"); });
}

template <class Py, class Record>
void def_str(nb::class_<Py>& cls, const char* name, std::string Record::*member) {
  def_field<Py>(
      cls, name, [member](const Record& r) -> nb::object { return nb::str((r.*member).data(), (r.*member).size()); },
      [member](Record& r, nb::handle value) { r.*member = bridge::arg_str(value, "value"); });
}

template <class Py, class Record>
void def_bool(nb::class_<Py>& cls, const char* name, bool Record::*member) {
  def_field<Py>(
      cls, name, [member](const Record& r) -> nb::object { return nb::bool_(r.*member); },
      [member](Record& r, nb::handle value) { r.*member = bridge::arg_bool(value, "value"); });
}

// Final, no __dict__; copy and pickle refused (no reduction of their own, so the interpreter's default
// fails with TypeError for objects without a usable __reduce__).
template <class Py>
void refuse_copy(nb::class_<Py>& cls) {
  cls.def("__reduce__", [](nb::handle self) -> nb::object {
    bridge::raise_type_error(fmt::format("cannot pickle '{}' object", Py_TYPE(self.ptr())->tp_name));
  });
}

const char* const kProviderOptionsDoc =
    "ProviderOptions(*, api_key=None, model=None, base_url=None)\n--\n\n"
    "Options shared by every remote provider: an API key, a model id and a base URL.\n\n"
    "A missing or empty `api_key` makes the provider read its environment variable.";

const char* const kAzureOptionsDoc =
    "AzureOptions(resource_name, deployment_name, *, api_key=None, model=None, base_url=None, api_version=None)\n"
    "--\n\n"
    "Options of Azure OpenAI: the resource and deployment the endpoint is built from.";

const char* const kBedrockOptionsDoc =
    "BedrockOptions(region, *, api_key=None, model=None, base_url=None)\n--\n\n"
    "Options of AWS Bedrock: the region its endpoint is built from.";

const char* const kFalOptionsDoc =
    "FalOptions(*, api_key=None, model=None, base_url=None, endpoint=None, enterprise=False, "
    "auto_route_modality=True)\n--\n\n"
    "Options of the fal provider. `endpoint` (a FalLlmEndpointKind) can be given only here.";

const char* const kFalEndpointDoc =
    "The simplified endpoint family of the fal service: OpenAiChat, OpenAiResponses, OpenAiEmbeddings, "
    "OpenRouter, AnyLlm.";

void register_provider_options_class(nb::module_& m) {
  using R = llm::providers::ProviderOptions;
  nb::class_<PyProviderOptions> cls(m, "ProviderOptions", nb::is_final(), kProviderOptionsDoc);
  cls.def(
      "__init__",
      [](PyProviderOptions* self, nb::handle api_key, nb::handle model, nb::handle base_url) {
        R record{bridge::arg_opt_str(api_key, "api_key"), bridge::arg_opt_str(model, "model"),
                 bridge::arg_opt_str(base_url, "base_url")};
        new (self) PyProviderOptions{std::move(record)};
      },
      nb::kw_only(), nb::arg("api_key").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("base_url").none() = nb::none());
  def_opt_str<PyProviderOptions, R>(cls, "api_key", &R::api_key);
  def_opt_str<PyProviderOptions, R>(cls, "model", &R::model);
  def_opt_str<PyProviderOptions, R>(cls, "base_url", &R::base_url);
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<PyProviderOptions>(self).record;
    return fmt::format("ProviderOptions(model={}, base_url={})", debug_optional(r.model), debug_optional(r.base_url));
  });
  refuse_copy(cls);
  bridge::finish_class(cls);
}

void register_azure_options(nb::module_& m) {
  using R = llm::providers::AzureOptions;
  nb::class_<PyAzureOptions> cls(m, "AzureOptions", nb::is_final(), kAzureOptionsDoc);
  cls.def(
      "__init__",
      [](PyAzureOptions* self, nb::handle resource, nb::handle deployment, nb::handle api_key, nb::handle model,
         nb::handle base_url, nb::handle api_version) {
        R record{bridge::arg_str(resource, "resource_name"), bridge::arg_str(deployment, "deployment_name"),
                 bridge::arg_opt_str(api_key, "api_key"),    bridge::arg_opt_str(model, "model"),
                 bridge::arg_opt_str(base_url, "base_url"),  bridge::arg_opt_str(api_version, "api_version")};
        new (self) PyAzureOptions{std::move(record)};
      },
      nb::arg("resource_name").none(), nb::arg("deployment_name").none(), nb::kw_only(),
      nb::arg("api_key").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("api_version").none() = nb::none());
  def_str<PyAzureOptions, R>(cls, "resource_name", &R::resource_name);
  def_str<PyAzureOptions, R>(cls, "deployment_name", &R::deployment_name);
  def_opt_str<PyAzureOptions, R>(cls, "api_key", &R::api_key);
  def_opt_str<PyAzureOptions, R>(cls, "model", &R::model);
  def_opt_str<PyAzureOptions, R>(cls, "base_url", &R::base_url);
  def_opt_str<PyAzureOptions, R>(cls, "api_version", &R::api_version);
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<PyAzureOptions>(self).record;
    return fmt::format("AzureOptions(resource_name={}, deployment_name={}, api_version={})",
                       debug_quoted(r.resource_name), debug_quoted(r.deployment_name), debug_optional(r.api_version));
  });
  refuse_copy(cls);
  bridge::finish_class(cls);
}

void register_bedrock_options(nb::module_& m) {
  using R = llm::providers::BedrockOptions;
  nb::class_<PyBedrockOptions> cls(m, "BedrockOptions", nb::is_final(), kBedrockOptionsDoc);
  cls.def(
      "__init__",
      [](PyBedrockOptions* self, nb::handle region, nb::handle api_key, nb::handle model, nb::handle base_url) {
        R record{bridge::arg_str(region, "region"), bridge::arg_opt_str(api_key, "api_key"),
                 bridge::arg_opt_str(model, "model"), bridge::arg_opt_str(base_url, "base_url")};
        new (self) PyBedrockOptions{std::move(record)};
      },
      nb::arg("region").none(), nb::kw_only(), nb::arg("api_key").none() = nb::none(),
      nb::arg("model").none() = nb::none(), nb::arg("base_url").none() = nb::none());
  def_str<PyBedrockOptions, R>(cls, "region", &R::region);
  def_opt_str<PyBedrockOptions, R>(cls, "api_key", &R::api_key);
  def_opt_str<PyBedrockOptions, R>(cls, "model", &R::model);
  def_opt_str<PyBedrockOptions, R>(cls, "base_url", &R::base_url);
  cls.def("__repr__", [](nb::handle self) {
    return fmt::format("BedrockOptions(region={})",
                       debug_quoted(bridge::self_instance<PyBedrockOptions>(self).record.region));
  });
  refuse_copy(cls);
  bridge::finish_class(cls);
}

// Members compare by value with each other and with integers; unordered and unhashable.
void register_fal_endpoint_kind(nb::module_& m) {
  bridge::EnumClass<&PyFalLlmEndpointKind::value> cls(m, "FalLlmEndpointKind", kFalEndpointDoc, kEndpointNames);
  cls.def_repr_and_str().def_int();
  auto equal = [](nb::handle self, nb::handle other) -> nb::object {
    const int value = static_cast<int>(bridge::self_instance<PyFalLlmEndpointKind>(self).value);
    if (nb::isinstance<PyFalLlmEndpointKind>(other)) {
      return nb::bool_(static_cast<int>(nb::inst_ptr<PyFalLlmEndpointKind>(other)->value) == value);
    }
    if (PyLong_Check(other.ptr()) || PyIndex_Check(other.ptr())) {
      nb::object index = nb::steal(PyNumber_Index(other.ptr()));
      if (!index.is_valid()) {
        PyErr_Clear();
        return nb::bool_(false);
      }
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return nb::bool_(false);
      }
      return nb::bool_(number == value);
    }
    return nb::bool_(false);
  };
  cls.def("__eq__", equal, nb::arg("other").none());
  cls.def(
      "__ne__", [equal](nb::handle self, nb::handle other) { return nb::bool_(!nb::cast<bool>(equal(self, other))); },
      nb::arg("other").none());
  cls.def_no_hash().refuse_construction();
  bridge::finish_class(cls);
  cls.add_members();
}

void register_fal_options(nb::module_& m) {
  using R = FalOptions;
  nb::class_<PyFalOptions> cls(m, "FalOptions", nb::is_final(), kFalOptionsDoc);
  cls.def(
      "__init__",
      [](PyFalOptions* self, nb::handle api_key, nb::handle model, nb::handle base_url, nb::handle endpoint,
         nb::handle enterprise, nb::handle auto_route) {
        R record;
        record.api_key = bridge::arg_opt_str(api_key, "api_key");
        record.model = bridge::arg_opt_str(model, "model");
        record.base_url = bridge::arg_opt_str(base_url, "base_url");
        if (!endpoint.is_none())
          record.endpoint = bridge::arg_instance<PyFalLlmEndpointKind>(endpoint, "endpoint").value;
        record.enterprise = bridge::arg_bool(enterprise, "enterprise");
        record.auto_route_modality = bridge::arg_bool(auto_route, "auto_route_modality");
        new (self) PyFalOptions{std::move(record)};
      },
      nb::kw_only(), nb::arg("api_key").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("endpoint").none() = nb::none(),
      nb::arg("enterprise").none() = false, nb::arg("auto_route_modality").none() = true);
  def_opt_str<PyFalOptions, R>(cls, "api_key", &R::api_key);
  def_opt_str<PyFalOptions, R>(cls, "model", &R::model);
  def_opt_str<PyFalOptions, R>(cls, "base_url", &R::base_url);
  def_bool<PyFalOptions, R>(cls, "enterprise", &R::enterprise);
  def_bool<PyFalOptions, R>(cls, "auto_route_modality", &R::auto_route_modality);
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<PyFalOptions>(self).record;
    return fmt::format("FalOptions(model={}, enterprise={})", debug_optional(r.model), debug_bool(r.enterprise));
  });
  refuse_copy(cls);
  bridge::finish_class(cls);
}

template <class Py>
auto copy_arg(nb::handle value, const char* name) {
  return bridge::arg_instance<Py>(value, name).record;
}

}  // namespace

llm::providers::ProviderOptions provider_options_arg(nb::handle value, const char* name) {
  if (value.is_none()) return {};
  return copy_arg<PyProviderOptions>(value, name);
}

llm::providers::AzureOptions azure_options_arg(nb::handle value, const char* name) {
  return copy_arg<PyAzureOptions>(value, name);
}

llm::providers::BedrockOptions bedrock_options_arg(nb::handle value, const char* name) {
  return copy_arg<PyBedrockOptions>(value, name);
}

FalOptions fal_options_arg(nb::handle value, const char* name) {
  if (value.is_none()) return {};
  return copy_arg<PyFalOptions>(value, name);
}

void register_provider_options(nb::module_& m) {
  register_provider_options_class(m);
  register_fal_endpoint_kind(m);
  register_fal_options(m);
  register_azure_options(m);
  register_bedrock_options(m);
}

}  // namespace travik::python::providers
