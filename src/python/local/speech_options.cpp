// WhisperModel, WhisperOptions and PiperOptions: value holders that check only the Python type of each value;
// the providers built from them check the values.
#include "python/bridge/errors.h"
#include "python/local/shell_options.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>

#include "base/debug_text.h"
#include "python/bridge/arg_as.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/record_class.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace core_shells = travik::local::shells;

namespace {

// Binds the speech engines' settings to Python: an enum of model sizes and two option records
// whose members are named as template arguments and matched to keywords by order. Values are
// converted on their way into the native record, and providers later copy that record out. The
// model size goes through a converter of its own, which replaces None with a definite size. The
// names below carry no enum values, so their order alone ties each one to its native member.
constexpr std::array<const char*, 5> kWhisperModelNames = {"Tiny", "Base", "Small", "Medium", "LargeV3"};

const char* const kWhisperModelDoc =
    "Size of the whisper.cpp speech-to-text model. Larger models are more accurate but slower and need more "
    "memory.\n\n"
    "- Tiny: 39 million parameters, about 1 GB of memory\n"
    "- Base: 74 million, about 1 GB\n"
    "- Small: 244 million, about 2 GB (the default)\n"
    "- Medium: 769 million, about 5 GB\n"
    "- LargeV3: 1.5 billion, about 10 GB";

const char* const kWhisperOptionsDoc =
    "WhisperOptions(*, model=None, device=None, language=None, diarize=None, cache_dir=None)\n--\n\n"
    "Options of the local whisper.cpp transcription engine. `model` (a WhisperModel, Small when not given) can be "
    "set only here; `language` is an ISO 639-1 code, None to detect it; `device` such as \"cpu\", \"cuda:0\" or "
    "\"metal\", None for the engine's default (the CPU).";

const char* const kPiperOptionsDoc =
    "PiperOptions(*, model_id=None, speaker_id=None, sample_rate=None, cache_dir=None)\n--\n\n"
    "Options of the local Piper text-to-speech engine: the voice model id (for example \"en_US-amy-medium\"), "
    "the speaker of a multi-speaker voice, the output sample rate in Hz and the directory for downloaded voices.";

// None is the constructor's default and becomes Small at once, so the record holds a definite size
// and the repr shows Small when nothing was given.
core_shells::WhisperModel arg_whisper_model(nb::handle value, const char* name) {
  if (value.is_none()) return core_shells::WhisperModel::Small;
  return bridge::arg_instance<PyWhisperModel>(value, name).value;
}

void register_whisper_model(nb::module_& m) {
  bridge::EnumClass<&PyWhisperModel::value> cls(m, "WhisperModel", kWhisperModelDoc, kWhisperModelNames);
  // With construction refused, scripts work with the members added at the end and cannot make
  // further instances.
  cls.def_standard(bridge::EnumEquality::kIndexLenient).refuse_construction();
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
  cls.add_members();
}

void register_whisper_options(nb::module_& m) {
  using R = core_shells::WhisperOptions;
  bridge::RecordClass<PyWhisperOptions> cls(m, "WhisperOptions", kWhisperOptionsDoc);
  // The template arguments and the keywords below must stay in the same order: the second keyword,
  // device, fills the second member. Reordering just one list would put values into the wrong
  // members.
  cls.init<bridge::Converted<&R::model, &arg_whisper_model>{}, &R::device, &R::language, &R::diarize, &R::cache_dir>(
      nb::kw_only(), nb::arg("model").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("language").none() = nb::none(), nb::arg("diarize").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none());
  // model is missing here on purpose of the class contract: it gets no attribute and is set
  // through the constructor alone.
  cls.field_rw<&R::device>("device")
      .field_rw<&R::language>("language")
      .field_rw<&R::diarize>("diarize")
      .field_rw<&R::cache_dir>("cache_dir");
  // Shows three of the five options; diarize and cache_dir do not appear, so two objects with the
  // same text can still differ.
  auto text = [](const R& r) {
    return fmt::format("WhisperOptions(model={}, device={}, language={})", core_shells::display_name(r.model),
                       debug_optional(r.device), debug_optional(r.language));
  };
  cls.repr(text).str(text);
  cls.refuse_pickle();
}

void register_piper_options(nb::module_& m) {
  using R = core_shells::PiperOptions;
  bridge::RecordClass<PyPiperOptions> cls(m, "PiperOptions", kPiperOptionsDoc);
  // No member needs a converter of its own here, but the list must still follow the keyword order
  // below.
  cls.init_rw<&R::model_id, &R::speaker_id, &R::sample_rate, &R::cache_dir>(
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("speaker_id").none() = nb::none(),
      nb::arg("sample_rate").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  auto text = [](const R& r) {
    // The test is for presence, not for a nonzero number: speaker 0 prints Some(0), while an unset
    // speaker prints None.
    return fmt::format("PiperOptions(model_id={}, speaker_id={})", debug_optional(r.model_id),
                       r.speaker_id ? fmt::format("Some({})", *r.speaker_id) : std::string("None"));
  };
  cls.repr(text).str(text);
  cls.refuse_pickle();
}

}  // namespace

void register_speech_options(nb::module_& m) {
  register_whisper_model(m);
  register_whisper_options(m);
  register_piper_options(m);
}

}  // namespace travik::python::local
