#pragma once
// A bounds-checked walk over an ONNX model file's protobuf encoding that finds every tensor kept in an
// external data file and checks where that data would be read from: the location must be a relative path
// under the model's own directory (no absolute path, no ".." component), the file must exist there, and
// the offset and length it names must lie inside that file. A truncated or malformed file is an error,
// never a read past the end.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik::local::onnx {

// Checks the model file at `model`; the error text says what is wrong and where.
[[nodiscard]] Result<void, std::string> check_onnx_file(const std::filesystem::path& model);

// The same over bytes already read; `model_dir` is the directory external locations resolve under.
[[nodiscard]] Result<void, std::string> check_onnx_bytes(std::string_view bytes,
                                                         const std::filesystem::path& model_dir);

}  // namespace travik::local::onnx
