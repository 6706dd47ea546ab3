// ModelInfo: what a provider offers of one model (id, provider, name, context window, prices, capability
// flags), built from Python and handed to the pricing registry. Immutable once built.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/debug_text.h"
#include "llm/pricing/registry.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/providers/model_prices.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// These strings are the dictionary keys looked up by capabilities_arg, and a name's position is
// the index of its flag. Adding a name also enlarges both flag arrays through `size()`, but the
// declared count of 12 must be raised with it.
constexpr std::array<const char*, 12> kCapabilities = {
    "chat",       "streaming",        "tool_use",       "structured_output", "vision",           "image_generation",
    "embeddings", "video_generation", "text_to_speech", "speech_to_text",    "audio_generation", "three_d_generation"};

struct PyModelInfo {
  std::string id;
  std::string provider;
  std::optional<std::string> name;
  std::optional<std::uint64_t> context_length;
  std::optional<ModelPrices> pricing;
  std::array<bool, kCapabilities.size()> capabilities{};  // stored; nothing reads them yet
};

// Turns the optional `capabilities` dict into one flag per known name. None gives all false. With
// {"chat": True, "vision": False, "other": 1}, flag 0 becomes true, flag 4 stays false and "other"
// goes unnoticed, because the loop looks up the known names and never walks the dict.
std::array<bool, kCapabilities.size()> capabilities_arg(nb::handle value, const char* name) {
  std::array<bool, kCapabilities.size()> flags{};
  if (value.is_none()) return flags;
  if (!PyDict_Check(value.ptr())) bridge::raise_not_instance(value, "PyDict", name);
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    // The result is a borrowed reference, so it must not be released. A null pointer can mean a
    // missing key or an error, hence the check below; a missing key leaves its flag false.
    PyObject* flag = PyDict_GetItemString(value.ptr(), kCapabilities[i]);
    if (flag == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      continue;
    }
    // Only real bools pass: 1, 0 or None as a value raises instead of being read by its truth.
    if (!PyBool_Check(flag)) bridge::raise_not_instance(flag, "PyBool", nullptr);
    // True and False are singletons, so the pointer comparison gives the value once the type has
    // been checked.
    flags[i] = flag == Py_True;
  }
  return flags;
}

const char* const kModelInfoDoc =
    "ModelInfo(*, id, provider, name=None, context_length=None, pricing=None, capabilities=None)\n--\n\n"
    "Information about a model offered by a provider.\n\n"
    "Mirrors the model-side ModelInfo record; `register_from_model_info` uses it to register a model's pricing\n"
    "without going through `register_pricing`.";

}  // namespace

void register_model_info(nb::module_& m) {
  bridge::RecordClass<PyModelInfo> cls(m, "ModelInfo", kModelInfoDoc);
  using R = PyModelInfo;
  // The members are listed in the same order as the nb::arg names after them, and the two lists
  // must be kept paired when a field is added. Pricing and capabilities need converters: one reads
  // a Python ModelPricing object, the other a dict.
  cls.init<&R::id, &R::provider, &R::name, &R::context_length, bridge::Converted<&R::pricing, &model_prices_arg>{},
           bridge::Converted<&R::capabilities, &capabilities_arg>{}>(
      nb::kw_only(), nb::arg("id").none(), nb::arg("provider").none(), nb::arg("name").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("pricing").none() = nb::none(),
      nb::arg("capabilities").none() = nb::none());
  // `capabilities` gets no property, so Python can pass the flags in but cannot read them back
  // from the object.
  cls.field<&PyModelInfo::id>("id")
      .field<&PyModelInfo::name>("name")
      .field<&PyModelInfo::provider>("provider")
      .field<&PyModelInfo::context_length>("context_length")
      .getter("pricing",
              [](const PyModelInfo& info) -> nb::object {
                // The native prices are turned into a new ModelPricing object on each read, so
                // `info.pricing is info.pricing` is false.
                return info.pricing ? model_prices_to_py(*info.pricing) : nb::none();
              })
      .repr([](const PyModelInfo& info) {
        // Leaves out the name, the pricing and the capabilities, so two infos that differ only in
        // those have the same repr.
        return fmt::format("ModelInfo(id={}, provider={}, context_length={})", debug_quoted(info.id),
                           debug_quoted(info.provider),
                           debug_optional(info.context_length, [](std::uint64_t n) { return std::to_string(n); }));
      });

  m.def(
      "register_from_model_info",
      [](nb::handle info_object) {
        const PyModelInfo& info = bridge::arg_instance<PyModelInfo>(info_object, "info");
        // Having no pricing is not an error: the function returns and the registry stays as it
        // was.
        if (!info.pricing) return;
        // pricing_of_listed returns an optional, and an empty one means there is nothing to
        // register. This covers a ModelPricing object that exists but lists no price, a case the
        // check above lets through.
        if (auto pricing = llm::pricing::pricing_of_listed(*info.pricing)) {
          // The model id alone is the key handed to the registry; the provider is not part of it,
          // so infos from two providers with the same id register under the same name.
          llm::pricing::register_pricing(info.id, *pricing);
        }
      },
      nb::arg("info").none(), nb::sig("def register_from_model_info(info)"),
      "Registers the prices of a ModelInfo in the process-wide pricing registry, under its id.\n"
      "Does nothing when the info has no pricing or no price at all; missing token prices count as 0.0.");
}

}  // namespace travik::python::providers
