#pragma once
// The options record of the ONNX embedding engines (the library form of EmbedOptions, FastEmbedOptions and
// TractOptions).

#include <cstdint>
#include <optional>
#include <string>

namespace travik::local::onnx {

struct OnnxEmbedOptions {
  std::optional<std::uint64_t> max_batch_size;
  std::optional<std::string> model_name;
  std::optional<std::string> cache_dir;
  std::optional<bool> show_download_progress;
};

}  // namespace travik::local::onnx
