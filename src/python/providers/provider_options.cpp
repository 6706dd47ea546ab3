// The option classes of the provider factories. They check only the Python type of each value: emptiness,
// ranges and defaults not shown in a signature belong to the provider built from them.
#include "python/bridge/errors.h"
#include "python/providers/provider_options.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>

#include "base/debug_text.h"
#include "net/url/redacted_url.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// Names are matched to FalLlmEndpointKind by position, so this order has to follow the enum's. The
// list in kFalEndpointDoc repeats it and changes with it.
constexpr std::array<const char*, 5> kEndpointNames = {"OpenAiChat", "OpenAiResponses", "OpenAiEmbeddings",
                                                       "OpenRouter", "AnyLlm"};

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
  bridge::RecordClass<PyProviderOptions> cls(m, "ProviderOptions", kProviderOptionsDoc);
  // All three are keyword-only and default to None, so ProviderOptions() is valid and leaves every
  // choice to the provider.
  cls.init_rw<&R::api_key, &R::model, &R::base_url>(nb::kw_only(), nb::arg("api_key").none() = nb::none(),
                                                    nb::arg("model").none() = nb::none(),
                                                    nb::arg("base_url").none() = nb::none());
  cls.repr([](const R& r) {
    // The base URL as every text shows a URL: no query value or user-info key.
    std::optional<std::string> shown = r.base_url ? std::optional(net::url::redacted_url(*r.base_url)) : std::nullopt;
    // The API key is left out of the text altogether, and the URL printed is the redacted copy
    // made above, not the stored one. Keep both true when adding fields, since a repr easily ends
    // up in logs.
    return fmt::format("ProviderOptions(model={}, base_url={})", debug_optional(r.model), debug_optional(shown));
  });
  // The record can hold an API key, which pickling would otherwise write out with the rest of the
  // object.
  cls.refuse_pickle();
}

void register_azure_options(nb::module_& m) {
  using R = llm::providers::AzureOptions;
  bridge::RecordClass<PyAzureOptions> cls(m, "AzureOptions", kAzureOptionsDoc);
  // The resource and deployment names come before kw_only and have no default, so they must be
  // given and may be positional. The other four are optional keywords.
  cls.init_rw<&R::resource_name, &R::deployment_name, &R::api_key, &R::model, &R::base_url, &R::api_version>(
      nb::arg("resource_name").none(), nb::arg("deployment_name").none(), nb::kw_only(),
      nb::arg("api_key").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("api_version").none() = nb::none());
  cls.repr([](const R& r) {
    // Shows what identifies the endpoint; api_key, model and base_url are not printed, so setting
    // one of them does not change the text.
    return fmt::format("AzureOptions(resource_name={}, deployment_name={}, api_version={})",
                       debug_quoted(r.resource_name), debug_quoted(r.deployment_name), debug_optional(r.api_version));
  });
  cls.refuse_pickle();
}

void register_bedrock_options(nb::module_& m) {
  using R = llm::providers::BedrockOptions;
  bridge::RecordClass<PyBedrockOptions> cls(m, "BedrockOptions", kBedrockOptionsDoc);
  cls.init_rw<&R::region, &R::api_key, &R::model, &R::base_url>(
      nb::arg("region").none(), nb::kw_only(), nb::arg("api_key").none() = nb::none(),
      nb::arg("model").none() = nb::none(), nb::arg("base_url").none() = nb::none());
  cls.repr([](const R& r) { return fmt::format("BedrockOptions(region={})", debug_quoted(r.region)); });
  cls.refuse_pickle();
}

// Members compare by value with each other and with integers; unordered and unhashable.
void register_fal_endpoint_kind(nb::module_& m) {
  bridge::EnumClass<&PyFalLlmEndpointKind::value> cls(m, "FalLlmEndpointKind", kFalEndpointDoc, kEndpointNames);
  cls.def_repr_and_str().def_int();
  auto equal = [](nb::handle self, nb::handle other) -> nb::object {
    // Both sides are reduced to integers before comparing, so members and plain numbers follow one
    // rule.
    const int value = static_cast<int>(bridge::self_instance<PyFalLlmEndpointKind>(self).value);
    if (nb::isinstance<PyFalLlmEndpointKind>(other)) {
      return nb::bool_(static_cast<int>(nb::inst_ptr<PyFalLlmEndpointKind>(other)->value) == value);
    }
    // Accepts integers and whatever implements __index__. True counts as 1 and equals the member
    // of value 1, while 1.0 has no __index__ and falls through to False.
    if (PyLong_Check(other.ptr()) || PyIndex_Check(other.ptr())) {
      nb::object index = nb::steal(PyNumber_Index(other.ptr()));
      // A failing __index__ means "not equal". The Python error must be cleared first, because
      // returning a value with an error still set makes the interpreter raise SystemError.
      if (!index.is_valid()) {
        PyErr_Clear();
        return nb::bool_(false);
      }
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      // A number too large for long long, such as 2**63, sets overflow and returns -1 without an
      // error. A result of -1 can also be a genuine -1, so PyErr_Occurred tells that case from a
      // failure.
      if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return nb::bool_(false);
      }
      return nb::bool_(number == value);
    }
    // Other types, None included, get False and not NotImplemented, so Python does not go on to
    // ask the other operand.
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

// The constructor's `endpoint`: None for none, else a FalLlmEndpointKind.
std::optional<FalLlmEndpointKind> endpoint_arg(nb::handle value, const char* name) {
  // None leaves the endpoint unset, which stays distinct from every member, including one whose
  // value is 0.
  if (value.is_none()) return std::nullopt;
  return bridge::arg_instance<PyFalLlmEndpointKind>(value, name).value;
}

void register_fal_options(nb::module_& m) {
  using R = FalOptions;
  bridge::RecordClass<PyFalOptions> cls(m, "FalOptions", kFalOptionsDoc);
  cls.init<&R::api_key, &R::model, &R::base_url, bridge::Converted<&R::endpoint, &endpoint_arg>{}, &R::enterprise,
           &R::auto_route_modality>(nb::kw_only(), nb::arg("api_key").none() = nb::none(),
                                    nb::arg("model").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
                                    nb::arg("endpoint").none() = nb::none(), nb::arg("enterprise").none() = false,
                                    nb::arg("auto_route_modality").none() = true);
  // Endpoint is missing from these attributes on purpose of the interface: it is accepted by the
  // constructor, through endpoint_arg, and cannot be read or replaced on the object afterwards.
  cls.field_rw<&R::api_key>("api_key")
      .field_rw<&R::model>("model")
      .field_rw<&R::base_url>("base_url")
      .field_rw<&R::enterprise>("enterprise")
      .field_rw<&R::auto_route_modality>("auto_route_modality");
  cls.repr([](const R& r) {
    return fmt::format("FalOptions(model={}, enterprise={})", debug_optional(r.model), debug_bool(r.enterprise));
  });
  cls.refuse_pickle();
}

// The plain auto return type makes this a copy of the record. The option objects are writable, so
// without the copy a later assignment in Python could change options already handed to a provider.
template <class Py>
auto copy_arg(nb::handle value, const char* name) {
  return bridge::arg_instance<Py>(value, name).record;
}

}  // namespace

llm::providers::ProviderOptions provider_options_arg(nb::handle value, const char* name) {
  // None and ProviderOptions() both end up as options with nothing set.
  if (value.is_none()) return {};
  return copy_arg<PyProviderOptions>(value, name);
}

// There is no None shortcut here or for Bedrock: the resource, deployment and region have no
// default to fall back on.
llm::providers::AzureOptions azure_options_arg(nb::handle value, const char* name) {
  return copy_arg<PyAzureOptions>(value, name);
}

llm::providers::BedrockOptions bedrock_options_arg(nb::handle value, const char* name) {
  return copy_arg<PyBedrockOptions>(value, name);
}

FalOptions fal_options_arg(nb::handle value, const char* name) {
  // These defaults come from the FalOptions struct itself, not from the constructor signature. The
  // two sets must agree, auto_route_modality in particular, for None and FalOptions() to mean the
  // same.
  if (value.is_none()) return {};
  return copy_arg<PyFalOptions>(value, name);
}

// The endpoint enum is registered before FalOptions, whose constructor takes one of its members.
void register_provider_options(nb::module_& m) {
  register_provider_options_class(m);
  register_fal_endpoint_kind(m);
  register_fal_options(m);
  register_azure_options(m);
  register_bedrock_options(m);
}

}  // namespace travik::python::providers
