#pragma once
// The Python classes of the ONNX embedding engines, and what EmbeddingModel.local shares with them.

#include <nanobind/nanobind.h>

#include <memory>

#include "base/result.h"
#include "local/onnx/fast_embed_model.h"
#include "local/onnx/options.h"
#include "local/onnx/tract_embed_model.h"

namespace travik::python::local {

// What the Python objects hold.
struct PyTractEmbedModel {
  std::shared_ptr<travik::local::onnx::TractEmbedModel> model;
};
struct PyFastEmbedModel {
  std::shared_ptr<travik::local::onnx::FastEmbedModel> model;
};

// Points the engines at the onnxruntime wheel's library (found through the import system, not imported),
// once per process. Interpreter lock held.
void prepare_onnx_runtime();

// FastEmbedModel::from_options with the interpreter lock released while it waits; called with it held.
[[nodiscard]] Result<std::shared_ptr<travik::local::onnx::FastEmbedModel>, travik::local::onnx::FastEmbedError>
build_fast_embed_model(travik::local::onnx::OnnxEmbedOptions options);

void register_onnx_models(nanobind::module_& m);

}  // namespace travik::python::local
