// Device, Quantization and the option classes of the local chat engines. The classes store what they are
// given, checking only each value's Python type; the engines check the rest.
#include "python/local/local_options.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "base/debug_text.h"
#include "python/bridge/arg_as.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace {

// Names are matched to enumerators by position, so the order must follow the C++ enum. The size is
// fixed as well: an extra name fails to compile, but a missing one compiles and leaves a null
// pointer at the end.
constexpr std::array<const char*, 5> kDeviceNames = {"Cpu", "Cuda", "Metal", "Vulkan", "Rocm"};
constexpr std::array<const char*, 13> kQuantizationNames = {
    "F32", "F16", "BF16", "Q8_0", "Q6K", "Q5KM", "Q5KS", "Q4KM", "Q4KS", "Q3KM", "Q2K", "Gptq4Bit", "Awq4Bit"};

const char* const kDeviceDoc = "Hardware device selection for compute backends: Cpu, Cuda, Metal, Vulkan, Rocm.";
const char* const kQuantizationDoc =
    "Model quantization format: the IEEE float formats (F32, F16, BF16), the GGUF block and k-quant levels "
    "(Q8_0 to Q2K) and the GPU schemes Gptq4Bit and Awq4Bit.";

// The lines before "--" form the signature Python shows for the class. They are plain text, so a
// new option has to be added both here and in the registration function.
const char* const kLlamaCppOptionsDoc =
    "LlamaCppOptions(*, model_path=None, device=None, quantization=None, context_length=None, n_gpu_layers=None, "
    "cache_dir=None)\n--\n\n"
    "Options of the local llama.cpp backend.\n\n"
    "    opts = LlamaCppOptions(model_path=\"/models/model-q4_k_m.gguf\")\n"
    "    provider = LlamaCppProvider(options=opts)";
const char* const kCandleLlmOptionsDoc =
    "CandleLlmOptions(*, model_id=None, device=None, quantization=None, revision=None, context_length=None, "
    "cache_dir=None)\n--\n\n"
    "Options of the local tensor-library backend.\n\n"
    "    opts = CandleLlmOptions(model_id=\"org/model-GGUF\")\n"
    "    provider = CandleLlmProvider(options=opts)";
const char* const kMistralRsOptionsDoc =
    "MistralRsOptions(model_id, *, quantization=None, device=None, context_length=None, max_batch_size=None, "
    "chat_template=None, cache_dir=None)\n--\n\n"
    "Options of the engine behind MistralRsProvider. `model_id` (a Hugging Face model id or the path of a local "
    "GGUF file) is required; everything else is optional.\n\n"
    "    opts = MistralRsOptions(\"org/model\")\n"
    "    model = CompletionModel.mistralrs(options=opts)";

// Registers either option enum: Field points at the wrapper's value member and so selects the
// class, while N is deduced from the name table, so the two tables may differ in length.
template <auto Field, std::size_t N>
void register_option_enum(nb::module_& m, const char* name, const char* doc, const std::array<const char*, N>& names) {
  bridge::EnumClass<Field> cls(m, name, doc, names);
  // Unlike the chat role class, which asks for both repr and str, these enums define only the
  // repr.
  cls.def_repr().def_int().def_equality(bridge::EnumEquality::kIndexLenient).def_no_hash().refuse_construction();
  bridge::refuse_pickle(cls);
  // The members are added after the class is finished, so anything new on the class itself belongs
  // above this step.
  bridge::finish_class(cls);
  cls.add_members();
}

void register_llamacpp_options(nb::module_& m) {
  using R = core_local::LlamaCppOptions;
  bridge::RecordClass<PyLlamaCppOptions> cls(m, "LlamaCppOptions", kLlamaCppOptionsDoc);
  // Members and nb::arg entries pair up by position: the fifth member, n_gpu_layers, takes the
  // fifth argument. A new option must go into the same place in both lists. Each argument defaults
  // to None, so an options object can be built with nothing set.
  cls.init_rw<&R::model_path, &R::device, &R::quantization, &R::context_length, &R::n_gpu_layers, &R::cache_dir>(
      nb::kw_only(), nb::arg("model_path").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("quantization").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("n_gpu_layers").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  cls.repr([](const R& r) {
    // Shows just the model path and the device; the other options do not appear even when they are
    // set.
    return fmt::format("LlamaCppOptions(model_path={}, device={})", debug_optional(r.model_path),
                       debug_optional(r.device));
  });
  cls.refuse_pickle();
}

void register_candle_llm_options(nb::module_& m) {
  using R = core_local::CandleLlmOptions;
  bridge::RecordClass<PyCandleLlmOptions> cls(m, "CandleLlmOptions", kCandleLlmOptionsDoc);
  // The order differs from the llama.cpp options: revision comes fourth, before context_length,
  // and there is no GPU layer count. As there, each member must line up with its argument.
  cls.init_rw<&R::model_id, &R::device, &R::quantization, &R::revision, &R::context_length, &R::cache_dir>(
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("quantization").none() = nb::none(), nb::arg("revision").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  cls.repr([](const R& r) {
    return fmt::format("CandleLlmOptions(model_id={}, device={})", debug_optional(r.model_id),
                       debug_optional(r.device));
  });
  cls.refuse_pickle();
}

// The enums become the text forms the engine reads; the members themselves are not kept.
std::optional<std::string> quantization_text(nb::handle value, const char* name) {
  // None means the option was not given and stays absent in the record, so the engine can tell it
  // apart from a chosen format.
  if (value.is_none()) return std::nullopt;
  // Copied into a std::string because the record keeps the text, not the Python member it came
  // from.
  return std::string(core_local::text_form(bridge::arg_instance<PyQuantization>(value, name).value));
}
std::optional<std::string> device_text(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  // The Python member supplies only the first part of the engine's Device, and the second is fixed
  // at 0 here, so a Device member cannot select another value for it.
  return core_local::Device{bridge::arg_instance<PyDevice>(value, name).value, 0}.engine_string();
}

void register_mistralrs_options(nb::module_& m) {
  using R = core_local::MistralRsOptions;
  using Py = PyMistralRsOptions;
  bridge::RecordClass<Py> cls(m, "MistralRsOptions", kMistralRsOptionsDoc);
  // Here model_id is positional and has no default, while everything after it is keyword-only.
  // Quantization and device pass through converters, so the constructor takes enum members but the
  // record holds text.
  cls.init<&R::model_id, bridge::Converted<&R::quantization, &quantization_text>{},
           bridge::Converted<&R::device, &device_text>{}, &R::context_length, &R::max_batch_size, &R::chat_template,
           &R::cache_dir>(nb::arg("model_id").none(), nb::kw_only(), nb::arg("quantization").none() = nb::none(),
                          nb::arg("device").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
                          nb::arg("max_batch_size").none() = nb::none(), nb::arg("chat_template").none() = nb::none(),
                          nb::arg("cache_dir").none() = nb::none());
  // Declared apart from the constructor, because these attributes expose the stored fields
  // directly. Reading quantization or device gives the text form and not the enum member that was
  // passed in, and assigning to them does not go through the two converters.
  cls.field_rw<&R::model_id>("model_id")
      .field_rw<&R::quantization>("quantization")
      .field_rw<&R::device>("device")
      .field_rw<&R::context_length>("context_length")
      .field_rw<&R::max_batch_size>("max_batch_size")
      .field_rw<&R::chat_template>("chat_template")
      .field_rw<&R::cache_dir>("cache_dir");
  cls.repr([](const R& r) {
    // The model id is required and is quoted directly, while the other two may be absent and go
    // through debug_optional.
    return fmt::format("MistralRsOptions(model_id={}, quantization={}, device={})", debug_quoted(r.model_id),
                       debug_optional(r.quantization), debug_optional(r.device));
  });
  cls.refuse_pickle();
}

}  // namespace

// None gives a default record, so callers need no separate case for missing options. The record is
// returned by value: changing the Python options object afterwards does not alter a provider
// already built from it.
core_local::LlamaCppOptions llamacpp_options_arg(nb::handle value, const char* name) {
  if (value.is_none()) return {};
  return bridge::arg_instance<PyLlamaCppOptions>(value, name).record;
}

// Follows the same rule as llamacpp_options_arg: None gives defaults, another value must be a
// CandleLlmOptions, and the caller gets a record of its own.
core_local::CandleLlmOptions candle_llm_options_arg(nb::handle value, const char* name) {
  if (value.is_none()) return {};
  return bridge::arg_instance<PyCandleLlmOptions>(value, name).record;
}

void register_local_options(nb::module_& m) {
  // The member pointer decides which wrapper class is registered, so it must be paired with the
  // name table of the same enum.
  register_option_enum<&PyDevice::value>(m, "Device", kDeviceDoc, kDeviceNames);
  register_option_enum<&PyQuantization::value>(m, "Quantization", kQuantizationDoc, kQuantizationNames);
  register_mistralrs_options(m);
  register_llamacpp_options(m);
  register_candle_llm_options(m);
}

}  // namespace travik::python::local
