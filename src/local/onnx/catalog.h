#pragma once
// The catalogue of ONNX sentence-embedding models both ONNX engines serve: name, hub repository, graph file,
// companion files, vector width and pooling, in the order names are searched.

#include <cstddef>
#include <span>
#include <string_view>

namespace travik::local::onnx {

struct EmbedModelSpec {
  std::string_view name;
  std::string_view repo_id;
  std::string_view onnx_file;
  std::span<const std::string_view> extra_files;
  std::size_t dim;
  bool cls_pooling;
};

inline constexpr std::string_view kDefaultModelName = "BGESmallENV15";

// All 44 rows, in catalogue order.
std::span<const EmbedModelSpec> embed_model_catalog();

// The first row whose name equals `name` once ASCII A-Z are folded to lower case on both sides (same
// length, no trimming, no other folding); null when none does.
const EmbedModelSpec* find_embed_model(std::string_view name);

}  // namespace travik::local::onnx
