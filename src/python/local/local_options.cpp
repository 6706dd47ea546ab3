// Device, Quantization and the option classes of the local chat engines. The classes store what they are
// given, checking only each value's Python type; the engines check the rest.
#include "python/local/local_options.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace {

constexpr std::array<const char*, 5> kDeviceNames = {"Cpu", "Cuda", "Metal", "Vulkan", "Rocm"};
constexpr std::array<const char*, 13> kQuantizationNames = {
    "F32", "F16", "BF16", "Q8_0", "Q6K", "Q5KM", "Q5KS", "Q4KM", "Q4KS", "Q3KM", "Q2K", "Gptq4Bit", "Awq4Bit"};

const char* const kDeviceDoc = "Hardware device selection for compute backends: Cpu, Cuda, Metal, Vulkan, Rocm.";
const char* const kQuantizationDoc =
    "Model quantization format: the IEEE float formats (F32, F16, BF16), the GGUF block and k-quant levels "
    "(Q8_0 to Q2K) and the GPU schemes Gptq4Bit and Awq4Bit.";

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

nb::object opt_str_to_py(const std::optional<std::string>& value) {
  if (!value) return nb::none();
  return nb::str(value->data(), value->size());
}

nb::object opt_path_to_py(const std::optional<std::filesystem::path>& value) {
  if (!value) return nb::none();
  const std::string& text = value->native();
  return nb::str(text.data(), text.size());
}

template <class T>
nb::object opt_int_to_py(const std::optional<T>& value) {
  if (!value) return nb::none();
  return nb::int_(*value);
}

std::optional<std::filesystem::path> arg_opt_path(nb::handle value, const char* name) {
  auto text = bridge::arg_opt_str(value, name);
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

// One read/write attribute per field; the setter converts first, so a refused value leaves the field as it was.
template <class Py, class T, class Record>
void def_field(nb::class_<Py>& cls, const char* name, T Record::*member,
               nb::object (*read)(const std::type_identity_t<T>&),
               std::type_identity_t<T> (*convert)(nb::handle, const char*)) {
  bridge::def_property(
      cls, name, [member, read](nb::handle self) { return read(bridge::self_instance<Py>(self).record.*member); },
      [member, convert](nb::handle self, nb::handle value) {
        T converted = convert(value, "value");
        bridge::self_instance<Py>(self).record.*member = std::move(converted);
      },
      nullptr);
}

template <class Py, class Record>
void def_opt_str(nb::class_<Py>& cls, const char* name, std::optional<std::string> Record::*member) {
  def_field<Py>(cls, name, member, &opt_str_to_py, &bridge::arg_opt_str);
}
template <class Py, class Record>
void def_opt_path(nb::class_<Py>& cls, const char* name, std::optional<std::filesystem::path> Record::*member) {
  def_field<Py>(cls, name, member, &opt_path_to_py, &arg_opt_path);
}
template <class Py, class Record>
void def_opt_u64(nb::class_<Py>& cls, const char* name, std::optional<std::uint64_t> Record::*member) {
  def_field<Py>(cls, name, member, &opt_int_to_py<std::uint64_t>, &bridge::arg_opt_u64);
}
template <class Py, class Record>
void def_opt_u32(nb::class_<Py>& cls, const char* name, std::optional<std::uint32_t> Record::*member) {
  def_field<Py>(cls, name, member, &opt_int_to_py<std::uint32_t>, &bridge::arg_opt_u32);
}

template <class Py>
void refuse_copy(nb::class_<Py>& cls) {
  cls.def("__reduce__", [](nb::handle self) -> nb::object {
    bridge::raise_type_error(fmt::format("cannot pickle '{}' object", Py_TYPE(self.ptr())->tp_name));
  });
}

template <auto Field, std::size_t N>
void register_option_enum(nb::module_& m, const char* name, const char* doc, const std::array<const char*, N>& names) {
  bridge::EnumClass<Field> cls(m, name, doc, names);
  cls.def_repr().def_int().def_equality(bridge::EnumEquality::kIndexLenient).def_no_hash().refuse_construction();
  refuse_copy(cls);
  bridge::finish_class(cls);
  cls.add_members();
}

void register_llamacpp_options(nb::module_& m) {
  using R = core_local::LlamaCppOptions;
  using Py = PyLlamaCppOptions;
  nb::class_<Py> cls(m, "LlamaCppOptions", nb::is_final(), kLlamaCppOptionsDoc);
  cls.def(
      "__init__",
      [](Py* self, nb::handle model_path, nb::handle device, nb::handle quantization, nb::handle context_length,
         nb::handle n_gpu_layers, nb::handle cache_dir) {
        R record;
        record.model_path = bridge::arg_opt_str(model_path, "model_path");
        record.device = bridge::arg_opt_str(device, "device");
        record.quantization = bridge::arg_opt_str(quantization, "quantization");
        record.context_length = bridge::arg_opt_u64(context_length, "context_length");
        record.n_gpu_layers = bridge::arg_opt_u32(n_gpu_layers, "n_gpu_layers");
        record.cache_dir = arg_opt_path(cache_dir, "cache_dir");
        new (self) Py{std::move(record)};
      },
      nb::kw_only(), nb::arg("model_path").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("quantization").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("n_gpu_layers").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  def_opt_str<Py, R>(cls, "model_path", &R::model_path);
  def_opt_str<Py, R>(cls, "device", &R::device);
  def_opt_str<Py, R>(cls, "quantization", &R::quantization);
  def_opt_u64<Py, R>(cls, "context_length", &R::context_length);
  def_opt_u32<Py, R>(cls, "n_gpu_layers", &R::n_gpu_layers);
  def_opt_path<Py, R>(cls, "cache_dir", &R::cache_dir);
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<Py>(self).record;
    return fmt::format("LlamaCppOptions(model_path={}, device={})", debug_optional(r.model_path),
                       debug_optional(r.device));
  });
  refuse_copy(cls);
  bridge::finish_class(cls);
}

void register_candle_llm_options(nb::module_& m) {
  using R = core_local::CandleLlmOptions;
  using Py = PyCandleLlmOptions;
  nb::class_<Py> cls(m, "CandleLlmOptions", nb::is_final(), kCandleLlmOptionsDoc);
  cls.def(
      "__init__",
      [](Py* self, nb::handle model_id, nb::handle device, nb::handle quantization, nb::handle revision,
         nb::handle context_length, nb::handle cache_dir) {
        R record;
        record.model_id = bridge::arg_opt_str(model_id, "model_id");
        record.device = bridge::arg_opt_str(device, "device");
        record.quantization = bridge::arg_opt_str(quantization, "quantization");
        record.revision = bridge::arg_opt_str(revision, "revision");
        record.context_length = bridge::arg_opt_u64(context_length, "context_length");
        record.cache_dir = arg_opt_path(cache_dir, "cache_dir");
        new (self) Py{std::move(record)};
      },
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("quantization").none() = nb::none(), nb::arg("revision").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  def_opt_str<Py, R>(cls, "model_id", &R::model_id);
  def_opt_str<Py, R>(cls, "device", &R::device);
  def_opt_str<Py, R>(cls, "quantization", &R::quantization);
  def_opt_str<Py, R>(cls, "revision", &R::revision);
  def_opt_u64<Py, R>(cls, "context_length", &R::context_length);
  def_opt_path<Py, R>(cls, "cache_dir", &R::cache_dir);
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<Py>(self).record;
    return fmt::format("CandleLlmOptions(model_id={}, device={})", debug_optional(r.model_id),
                       debug_optional(r.device));
  });
  refuse_copy(cls);
  bridge::finish_class(cls);
}

void register_mistralrs_options(nb::module_& m) {
  using R = core_local::MistralRsOptions;
  using Py = PyMistralRsOptions;
  nb::class_<Py> cls(m, "MistralRsOptions", nb::is_final(), kMistralRsOptionsDoc);
  cls.def(
      "__init__",
      [](Py* self, nb::handle model_id, nb::handle quantization, nb::handle device, nb::handle context_length,
         nb::handle max_batch_size, nb::handle chat_template, nb::handle cache_dir) {
        R record;
        record.model_id = bridge::arg_str(model_id, "model_id");
        // The enums become the text forms the engine reads; the members themselves are not kept.
        if (!quantization.is_none()) {
          record.quantization = std::string(
              core_local::text_form(bridge::arg_instance<PyQuantization>(quantization, "quantization").value));
        }
        if (!device.is_none()) {
          const auto kind = bridge::arg_instance<PyDevice>(device, "device").value;
          record.device = core_local::Device{kind, 0}.engine_string();
        }
        record.context_length = bridge::arg_opt_u64(context_length, "context_length");
        record.max_batch_size = bridge::arg_opt_u64(max_batch_size, "max_batch_size");
        record.chat_template = bridge::arg_opt_str(chat_template, "chat_template");
        record.cache_dir = arg_opt_path(cache_dir, "cache_dir");
        new (self) Py{std::move(record)};
      },
      nb::arg("model_id").none(), nb::kw_only(), nb::arg("quantization").none() = nb::none(),
      nb::arg("device").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("max_batch_size").none() = nb::none(), nb::arg("chat_template").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none());
  def_field<Py>(
      cls, "model_id", &R::model_id, [](const std::string& v) -> nb::object { return nb::str(v.data(), v.size()); },
      &bridge::arg_str);
  def_opt_str<Py, R>(cls, "quantization", &R::quantization);
  def_opt_str<Py, R>(cls, "device", &R::device);
  def_opt_u64<Py, R>(cls, "context_length", &R::context_length);
  def_opt_u64<Py, R>(cls, "max_batch_size", &R::max_batch_size);
  def_opt_str<Py, R>(cls, "chat_template", &R::chat_template);
  def_opt_path<Py, R>(cls, "cache_dir", &R::cache_dir);
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<Py>(self).record;
    return fmt::format("MistralRsOptions(model_id={}, quantization={}, device={})", debug_quoted(r.model_id),
                       debug_optional(r.quantization), debug_optional(r.device));
  });
  refuse_copy(cls);
  bridge::finish_class(cls);
}

}  // namespace

core_local::LlamaCppOptions llamacpp_options_arg(nb::handle value, const char* name) {
  if (value.is_none()) return {};
  return bridge::arg_instance<PyLlamaCppOptions>(value, name).record;
}

core_local::CandleLlmOptions candle_llm_options_arg(nb::handle value, const char* name) {
  if (value.is_none()) return {};
  return bridge::arg_instance<PyCandleLlmOptions>(value, name).record;
}

void register_local_options(nb::module_& m) {
  register_option_enum<&PyDevice::value>(m, "Device", kDeviceDoc, kDeviceNames);
  register_option_enum<&PyQuantization::value>(m, "Quantization", kQuantizationDoc, kQuantizationNames);
  register_mistralrs_options(m);
  register_llamacpp_options(m);
  register_candle_llm_options(m);
}

}  // namespace travik::python::local
