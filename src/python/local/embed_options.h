#pragma once
// The Python option classes of the local embedding engines: EmbedOptions, FastEmbedOptions and TractOptions
// (one record, three classes) and CandleEmbedOptions.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "local/onnx/options.h"

namespace travik::python::local {

struct PyEmbedOptions {
  travik::local::onnx::OnnxEmbedOptions record;
};
struct PyFastEmbedOptions {
  travik::local::onnx::OnnxEmbedOptions record;
};
struct PyTractOptions {
  travik::local::onnx::OnnxEmbedOptions record;
};

// The tensor-library engine's options as Python sets them.
struct CandleEmbedOptionsRecord {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::string> revision;
  std::optional<std::string> cache_dir;
};
struct PyCandleEmbedOptions {
  CandleEmbedOptionsRecord record;
};

// The record of an `options` argument that must be None or an instance of `Py` (TypeError naming `name`
// otherwise); None gives every field unset.
template <class Py>
auto options_arg(nanobind::handle value, const char* name) -> decltype(Py::record);

void register_embed_options(nanobind::module_& m);

}  // namespace travik::python::local
