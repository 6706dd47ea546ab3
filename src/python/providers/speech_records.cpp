// SpeechRequest (keyword-only construction, read-only attributes) and AudioResult (read-only, made natively).
#include "python/providers/speech_records.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <utility>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/new_instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/providers/remote_families.h"
#include "python/types/media.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::providers {

// Gives Python the request and the result of a text-to-speech call as two classes that each wrap
// one native record. A SpeechRequest built in Python is checked by type here and its record copied
// out for native code, while an AudioResult travels the other way, moved into a new Python object.
// Both classes have to be registered before either conversion can work.
llm::SpeechRequest speech_request_arg(nb::handle value, const char* name) {
  return bridge::arg_instance<PySpeechRequest>(value, name).record;
}

nb::object audio_result_to_py(llm::AudioResult record) {
  return bridge::new_instance(PyAudioResult{std::move(record)});
}

void register_speech_records(nb::module_& m) {
  {
    using R = llm::SpeechRequest;
    using Cls = bridge::RecordClass<PySpeechRequest>;
    Cls cls(m, "SpeechRequest",
            "SpeechRequest(*, text, voice=None, voice_url=None, language=None, speed=None, model=None, "
            "parameters=None)\n--\n\nTyped wrapper for a text-to-speech request.");
    // The member list and the argument list run in the same order. Only text lacks a default and
    // so must be given; .none() lets None past nanobind's own check, leaving the verdict to the
    // record's converters.
    cls.init<&R::text, &R::voice, &R::voice_url, &R::language, &R::speed, &R::model, &R::parameters>(
        nb::kw_only(), nb::arg("text").none(), nb::arg("voice").none() = nb::none(),
        nb::arg("voice_url").none() = nb::none(), nb::arg("language").none() = nb::none(),
        nb::arg("speed").none() = nb::none(), nb::arg("model").none() = nb::none(),
        nb::arg("parameters").none() = nb::none());
    // These calls add the readable attributes. There is none for parameters, which is taken by the
    // constructor only.
    cls.field<&R::text>("text")
        .field<&R::voice>("voice")
        .field<&R::voice_url>("voice_url")
        .field<&R::language>("language")
        .field<&R::speed>("speed")
        .field<&R::model>("model");
    // Only the text is shown, so a request with a voice and a speed prints the same as one
    // without.
    cls.repr([](const R& r) { return fmt::format("SpeechRequest(text={})", debug_quoted(r.text)); });
  }
  {
    using R = llm::AudioResult;
    using Cls = bridge::RecordClass<PyAudioResult>;
    Cls cls(m, "AudioResult", "The audio clips of a speech, music or sound-effect call.");
    // Metadata comes from a provider or a Python host: plain data, markers left as the dicts they are.
    cls.field<&R::audio>("audio").field<&R::timing>("timing").field<&R::cost>("cost").getter(
        "metadata", [](const R& r) { return convert::json_to_plain_py(r.metadata.get()); });
    // A fixed text keeps the clips out of logs and tracebacks.
    cls.repr([](const R&) { return std::string("AudioResult(...)"); });
  }
}

}  // namespace travik::python::providers
