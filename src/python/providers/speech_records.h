#pragma once
// The Python SpeechRequest and AudioResult: the request of a text-to-speech call and its audio, each holding
// one record. Operations copy a SpeechRequest out (speech_request_arg) and move an AudioResult in.

#include <nanobind/nanobind.h>

#include "llm/speech.h"
#include "python/bridge/py_of.h"

namespace travik::python::providers {

struct PySpeechRequest {
  llm::SpeechRequest record;
};

struct PyAudioResult {
  llm::AudioResult record;
};

// A deep copy of the record of the SpeechRequest argument `name` (TypeError naming it otherwise).
llm::SpeechRequest speech_request_arg(nanobind::handle value, const char* name);

nanobind::object audio_result_to_py(llm::AudioResult record);

void register_speech_records(nanobind::module_& m);

}  // namespace travik::python::providers

namespace travik::python::bridge {
template <>
struct PyOf<llm::SpeechRequest> {
  using type = providers::PySpeechRequest;
};
template <>
struct PyOf<llm::AudioResult> {
  using type = providers::PyAudioResult;
};
}  // namespace travik::python::bridge
