#pragma once
// ONNX Runtime, loaded at run time from a shared library (the onnxruntime wheel's, found by the Python layer,
// or the one TRAVIK_ONNXRUNTIME_LIB names), and sessions opened with it. Nothing links against the library,
// so any release that offers the API version we were built with works, and a machine without it fails with
// a message that says how to install it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace travik::local::onnx {

// Where the library is looked for when TRAVIK_ONNXRUNTIME_LIB is unset (the Python layer passes the wheel's
// library here). Only the first successful load counts: the process keeps that library for its life.
void set_runtime_library_hint(std::filesystem::path path);

// The loaded library's version text ("1.23.2"), or the message that says why it cannot be loaded.
[[nodiscard]] Result<std::string, std::string> runtime_version();

// One float tensor out of a run: its shape and its values in row-major order, read in place from the
// runtime's own buffer (a [texts, tokens, hidden] output is the largest buffer of a run), which `owner` keeps.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::span<const float> values;
  std::shared_ptr<void> owner;
};

// One int64 input: a [rows, cols] matrix in row-major order.
struct Int64Matrix {
  std::span<const std::int64_t> values;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

// An ONNX Runtime inference session over one model file. Run() may be called from any thread; the callers
// serialise runs themselves.
class InferenceSession {
 public:
  ~InferenceSession();
  InferenceSession(const InferenceSession&) = delete;
  InferenceSession& operator=(const InferenceSession&) = delete;

  // Opens the model (graph optimisation on, default CPU provider). Errors carry ONNX Runtime's message.
  [[nodiscard]] static Result<std::unique_ptr<InferenceSession>, std::string> open(const std::filesystem::path& model);

  std::size_t input_count() const { return input_names_.size(); }
  std::size_t output_count() const { return output_names_.size(); }

  // Feeds `inputs` to the graph's first inputs, by position, and returns its first output. The error says
  // which of: an input that could not become a tensor ("input {i}: ..."), a failed run, an output that is
  // not a float tensor ("output: ...").
  enum class RunStage { Input, Run, NoOutput, Output };
  struct RunError {
    RunStage stage;
    std::size_t input = 0;
    std::string text;
  };
  [[nodiscard]] Result<FloatTensor, RunError> run_first_output(std::span<const Int64Matrix> inputs) const;

 private:
  InferenceSession() = default;
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

}  // namespace travik::local::onnx
