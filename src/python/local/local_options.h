#pragma once
// The Python option classes of the local chat engines (LlamaCppOptions, CandleLlmOptions, MistralRsOptions)
// and the option enums Device and Quantization; the engine classes copy a record out with the *_arg helpers.

#include <nanobind/nanobind.h>

#include "llm/local_device.h"
#include "llm/local_llm_options.h"

namespace travik::python::local {

struct PyDevice {
  llm::Device::Kind value;
};
struct PyQuantization {
  llm::Quantization value;
};
struct PyLlamaCppOptions {
  llm::LlamaCppOptions record;
};
struct PyCandleLlmOptions {
  llm::CandleLlmOptions record;
};
struct PyMistralRsOptions {
  llm::MistralRsOptions record;
};

// A copy of the record of `value`: None gives the empty record, anything but an instance of the class raises
// TypeError naming `name`.
llm::LlamaCppOptions llamacpp_options_arg(nanobind::handle value, const char* name);
llm::CandleLlmOptions candle_llm_options_arg(nanobind::handle value, const char* name);

void register_local_options(nanobind::module_& m);

}  // namespace travik::python::local
