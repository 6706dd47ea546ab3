#pragma once
// The Python option classes of the local chat engines (LlamaCppOptions, CandleLlmOptions, MistralRsOptions)
// and the option enums Device and Quantization; the engine classes copy a record out with the *_arg helpers.

#include <nanobind/nanobind.h>

#include "local/device.h"
#include "local/llm_options.h"

namespace travik::python::local {

namespace core_local = travik::local;

struct PyDevice {
  core_local::Device::Kind value;
};
struct PyQuantization {
  core_local::Quantization value;
};
struct PyLlamaCppOptions {
  core_local::LlamaCppOptions record;
};
struct PyCandleLlmOptions {
  core_local::CandleLlmOptions record;
};
struct PyMistralRsOptions {
  core_local::MistralRsOptions record;
};

// A copy of the record of `value`: None gives the empty record, anything but an instance of the class raises
// TypeError naming `name`.
core_local::LlamaCppOptions llamacpp_options_arg(nanobind::handle value, const char* name);
core_local::CandleLlmOptions candle_llm_options_arg(nanobind::handle value, const char* name);

void register_local_options(nanobind::module_& m);

}  // namespace travik::python::local
