// Python classes that describe providers: ProviderId, ProviderCapabilities, ModelCapabilities, ProviderConfig
// and the ProviderInfo base class.
#include "python/providers/provider_info.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/base_class.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// ---- ProviderId ----

constexpr std::array<const char*, 7> kProviderIdMembers = {"OpenAi", "OpenAiCompat", "Azure", "Anthropic",
                                                           "Gemini", "Responses",    "Fal"};
// Entry i belongs to entry i of kProviderIdMembers: index 1 pairs OpenAiCompat with openai_compat.
// A new provider needs an entry at the same position in both arrays, or repr shows another
// member's name.
constexpr std::array<const char*, 7> kProviderIdWireNames = {"openai", "openai_compat", "azure", "anthropic",
                                                             "gemini", "responses",     "fal"};

const char* const kProviderIdDoc =
    "Identifies the underlying provider for `LlmPayload.provider_raw(...)`\n"
    "targeting and other provider-specific routing decisions.";

using ProviderIdClass = bridge::EnumClass<&PyProviderId::value>;

// The string is built from pointer and length because a string_view need not end in a null
// character.
nb::str wire_name_of(llm::ProviderId id) {
  const std::string_view name = llm::provider_id_name(id);
  return nb::str(name.data(), name.size());
}

void register_provider_id(nb::module_& m) {
  // The Python attribute names come from kProviderIdMembers, while the repr uses
  // kProviderIdWireNames. The member is therefore reached as ProviderId.OpenAiCompat but prints as
  // ProviderId.openai_compat.
  ProviderIdClass cls(m, "ProviderId", kProviderIdDoc, kProviderIdMembers);
  // Repr and str spell the wire name: ProviderId.openai_compat.
  cls.def_int().def_repr(kProviderIdWireNames);
  // This text comes from llm::provider_id_name, not from the array given to def_repr. The array
  // and that function have to agree for repr and str to show the same name.
  cls.def("__str__", [](nb::handle self) {
    return fmt::format("ProviderId.{}", llm::provider_id_name(bridge::self_instance<PyProviderId>(self).value));
  });
  // Equality is defined without a hash, so a member cannot be a dictionary key or a set element.
  // Python code cannot construct a ProviderId either; it uses the class's members or from_str.
  cls.def_equality(bridge::EnumEquality::kIndexLenient).def_no_hash().refuse_construction();
  bridge::def_getter(
      cls, "name_str", [](nb::handle self) { return wire_name_of(bridge::self_instance<PyProviderId>(self).value); },
      "The canonical wire name (lowercase).");
  // The inverse of name_str: from_str("openai_compat") gives the member whose name_str is
  // "openai_compat". It takes wire names, not Python attribute names such as OpenAiCompat.
  cls.def_static(
      "from_str",
      [](nb::handle value) {
        // The none() annotation on the argument lets None get past nanobind's own check, so
        // arg_str is what judges it, under the argument name "value".
        const std::string text = bridge::arg_str(value, "value");
        auto id = llm::provider_id_from_name(text);
        // An unknown name ends here with an error quoting the text. The dereference of id below
        // depends on the raise not returning.
        if (!id)
          bridge::raise_binding_error(
              bridge::BindingError::invalid_argument(fmt::format("unknown provider id: '{}'", text)));
        return ProviderIdClass::member(*id);
      },
      nb::arg("value").none(), nb::sig("def from_str(value)"), "Parse a provider id from its canonical wire name.");
  bridge::finish_class(cls);
  // Members are added last, after every method and property of the class has been defined.
  cls.add_members();
}

// ---- ProviderCapabilities, ModelCapabilities ----

void register_provider_capabilities(nb::module_& m) {
  using R = llm::ProviderCapabilities;
  bridge::RecordClass<PyProviderCapabilities> cls(
      m, "ProviderCapabilities",
      "ProviderCapabilities(*, streaming=False, tool_calling=False, structured_output=False, vision=False, "
      "model_listing=False, embeddings=False)\n--\n\n"
      "Capabilities advertised by a provider as a whole.");
  // Field pointers and nb::arg entries are paired by position. All six are flags, so swapping two
  // entries on one side would still compile and would store a keyword's value in the wrong field.
  // A new flag goes at the same place in both lists and in the signature text above.
  cls.init<&R::streaming, &R::tool_calling, &R::structured_output, &R::vision, &R::model_listing, &R::embeddings>(
      nb::kw_only(), nb::arg("streaming").none() = false, nb::arg("tool_calling").none() = false,
      nb::arg("structured_output").none() = false, nb::arg("vision").none() = false,
      nb::arg("model_listing").none() = false, nb::arg("embeddings").none() = false);
  cls.cast_field<&R::streaming>("streaming", "Whether the provider streams responses.")
      .cast_field<&R::tool_calling>("tool_calling", "Whether the provider supports tool calling.")
      .cast_field<&R::structured_output>("structured_output", "Whether the provider supports structured output.")
      .cast_field<&R::vision>("vision", "Whether the provider accepts image inputs.")
      .cast_field<&R::model_listing>("model_listing", "Whether the provider can list its models.")
      .cast_field<&R::embeddings>("embeddings", "Whether the provider offers embeddings.")
      .repr([](const R& c) {
        // Four of the six flags are printed; structured_output and model_listing are left out. Two
        // objects with the same repr can therefore still differ, so the text is no substitute for
        // comparing fields.
        return fmt::format("ProviderCapabilities(streaming={}, tool_calling={}, vision={}, embeddings={})",
                           debug_bool(c.streaming), debug_bool(c.tool_calling), debug_bool(c.vision),
                           debug_bool(c.embeddings));
      });
}

void register_model_capabilities(nb::module_& m) {
  using R = llm::ModelCapabilities;
  bridge::RecordClass<PyModelCapabilities> cls(
      m, "ModelCapabilities",
      "ModelCapabilities(*, chat=False, streaming=False, tool_use=False, structured_output=False, vision=False, "
      "image_generation=False, embeddings=False, video_generation=False, text_to_speech=False, "
      "speech_to_text=False, audio_generation=False, three_d_generation=False)\n--\n\n"
      "What a single model can do.");
  // The twelve pointers follow the same order as the twelve nb::arg entries, from chat to
  // three_d_generation. As in ProviderCapabilities, a mismatch between flags would compile and
  // silently fill the wrong one. Each default is False, so a model advertises only what the caller
  // names.
  cls.init<&R::chat, &R::streaming, &R::tool_use, &R::structured_output, &R::vision, &R::image_generation,
           &R::embeddings, &R::video_generation, &R::text_to_speech, &R::speech_to_text, &R::audio_generation,
           &R::three_d_generation>(nb::kw_only(), nb::arg("chat").none() = false, nb::arg("streaming").none() = false,
                                   nb::arg("tool_use").none() = false, nb::arg("structured_output").none() = false,
                                   nb::arg("vision").none() = false, nb::arg("image_generation").none() = false,
                                   nb::arg("embeddings").none() = false, nb::arg("video_generation").none() = false,
                                   nb::arg("text_to_speech").none() = false, nb::arg("speech_to_text").none() = false,
                                   nb::arg("audio_generation").none() = false,
                                   nb::arg("three_d_generation").none() = false);
  cls.cast_field<&R::chat>("chat", "Chat completion.")
      .cast_field<&R::streaming>("streaming", "Streamed responses.")
      .cast_field<&R::tool_use>("tool_use", "Tool calling.")
      .cast_field<&R::structured_output>("structured_output", "Structured (JSON-schema) output.")
      .cast_field<&R::vision>("vision", "Image inputs.")
      .cast_field<&R::image_generation>("image_generation", "Image generation.")
      .cast_field<&R::embeddings>("embeddings", "Text embeddings.")
      .cast_field<&R::video_generation>("video_generation", "Video generation.")
      .cast_field<&R::text_to_speech>("text_to_speech", "Text to speech.")
      .cast_field<&R::speech_to_text>("speech_to_text", "Speech to text.")
      .cast_field<&R::audio_generation>("audio_generation", "Music and sound generation.")
      .cast_field<&R::three_d_generation>("three_d_generation", "3-D model generation.")
      .repr([](const R& c) {
        // Only chat, streaming, tool_use and vision appear. A model built with embeddings=True
        // alone prints four false values, just like one built with no arguments.
        return fmt::format("ModelCapabilities(chat={}, streaming={}, tool_use={}, vision={})", debug_bool(c.chat),
                           debug_bool(c.streaming), debug_bool(c.tool_use), debug_bool(c.vision));
      });
}

// ---- ProviderConfig ----

const char* const kProviderConfigDoc =
    "ProviderConfig(*, name=None, model_id=None, provider_id=None, base_url=None, context_length=None, "
    "max_output_tokens=None, vram_estimate_bytes=None, pricing=None, capabilities=None)\n--\n\n"
    "Configuration metadata for a provider instance.\n\n"
    "Every field is optional; `pricing` and `capabilities` are copied when the config is built.";

void register_provider_config(nb::module_& m) {
  using R = llm::ProviderConfig;
  bridge::RecordClass<PyProviderConfig> cls(m, "ProviderConfig", kProviderConfigDoc);
  // Nine fields are matched by position with the nine keywords below. Pricing is the exception in
  // how it is converted: Converted routes it through model_prices_arg, the same function
  // provider_identity_args uses, so both entry points accept the same forms of price.
  cls.init<&R::name, &R::model_id, &R::provider_id, &R::base_url, &R::context_length, &R::max_output_tokens,
           &R::vram_estimate_bytes, bridge::Converted<&R::pricing, &model_prices_arg>{}, &R::capabilities>(
      nb::kw_only(), nb::arg("name").none() = nb::none(), nb::arg("model_id").none() = nb::none(),
      nb::arg("provider_id").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("max_output_tokens").none() = nb::none(),
      nb::arg("vram_estimate_bytes").none() = nb::none(), nb::arg("pricing").none() = nb::none(),
      nb::arg("capabilities").none() = nb::none());
  // Pricing needs a getter of its own because the record stores the core price type:
  // model_prices_to_py builds the Python object on each read, and an unset price reads as None.
  // Changing the object that was read leaves the config as it was.
  cls.cast_field<&R::name>("name", "Display name of the provider instance.")
      .cast_field<&R::model_id>("model_id", "Model identifier.")
      .cast_field<&R::provider_id>("provider_id", "Provider identifier.")
      .cast_field<&R::base_url>("base_url", "Base URL of the provider's API.")
      .cast_field<&R::context_length>("context_length", "Context window in tokens.")
      .cast_field<&R::max_output_tokens>("max_output_tokens", "Output limit in tokens.")
      .cast_field<&R::vram_estimate_bytes>("vram_estimate_bytes", "Memory estimate of a local model in bytes.")
      .getter(
          "pricing", [](const R& c) -> nb::object { return c.pricing ? model_prices_to_py(*c.pricing) : nb::none(); },
          "A copy of the configured prices, or None.")
      .field<&R::capabilities>("capabilities", "A copy of the configured capability flags, or None.")
      .repr([](const R& c) {
        // The text gives just the three identifying fields. The base URL, limits, prices and
        // capabilities do not show, so configs that differ only in those print alike.
        return fmt::format("ProviderConfig(name={}, provider_id={}, model_id={})", debug_optional(c.name),
                           debug_optional(c.provider_id), debug_optional(c.model_id));
      });
}

// ---- ProviderInfo ----

struct PyProviderInfo {};

const char* const kProviderInfoDoc =
    "ProviderInfo()\n--\n\n"
    "Base class describing a custom provider.\n\n"
    "Mirrors the library's ProviderInfo interface. Subclasses override `provider_name`, `base_url` and\n"
    "`capabilities`; the defaults raise `NotImplementedError`.";

void register_provider_info_base(nb::module_& m) {
  // The C++ struct behind this class is empty: the base contributes three method names and no
  // state. What a subclass returns from them is its own Python code, and a method it leaves out
  // falls back to the raising default.
  bridge::BaseClass<PyProviderInfo>(m, "ProviderInfo", kProviderInfoDoc)
      .abstract("provider_name", nb::sig("def provider_name(self)"),
                "The provider's canonical name (e.g. `\"openai\"`, `\"anthropic\"`).")
      .abstract("base_url", nb::sig("def base_url(self)"), "The provider's base API URL.")
      .abstract("capabilities", nb::sig("def capabilities(self)"),
                "The provider's capability flags as a [`ProviderCapabilities`] object.");
}

}  // namespace

// Starts from a default ProviderConfig and fills four fields. The name, model_id, context_length,
// max_output_tokens and capabilities stay at their defaults, so a caller that needs them must set
// them on the returned record.
llm::ProviderConfig provider_identity_args(nb::handle provider_id, nb::handle base_url, nb::handle pricing,
                                           nb::handle vram_estimate_bytes) {
  llm::ProviderConfig config;
  // The conversions run one statement at a time, so when several arguments are bad the first in
  // this order is the one reported. Reordering the lines would change which error a Python caller
  // sees. The provider id is read as an optional string, not as a ProviderId member.
  config.provider_id = bridge::arg_opt_str(provider_id, "provider_id");
  config.base_url = bridge::arg_opt_str(base_url, "base_url");
  config.pricing = model_prices_arg(pricing, "pricing");
  config.vram_estimate_bytes = bridge::arg_opt_u64(vram_estimate_bytes, "vram_estimate_bytes");
  return config;
}

// ProviderCapabilities is registered before ProviderConfig, whose capabilities field holds one.
// Keep a class ahead of those that use it when adding to this list.
void register_provider_info(nb::module_& m) {
  register_provider_id(m);
  register_provider_capabilities(m);
  register_model_capabilities(m);
  register_provider_config(m);
  register_provider_info_base(m);
}

}  // namespace travik::python::providers
