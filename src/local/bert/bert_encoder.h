#pragma once
// A BERT encoder on Eigen, in 32-bit floats on the CPU: absolute position and token-type embeddings,
// post-LayerNorm transformer layers, then mean pooling over the attention mask and L2 normalisation.
//
// Each sequence is run over its own real tokens only (mask 1), keeping their positions: masked keys take no
// part in attention, so a pad never changes a real token's state and a text gives the same vector alone or
// in a batch. The dense layers run over the real tokens of many rows at once; a large batch is split into
// chunks of rows run on their own threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "local/bert/bert_config.h"
#include "local/bert/safetensors.h"

namespace travik::local::bert {

// One row of a batch: ids, type ids and the mask, all of one length.
struct EncoderRow {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint32_t> type_ids;
  std::span<const std::uint32_t> mask;
};

class BertEncoder {
 public:
  // The weights, read out as F32 (F16 and BF16 widened); names with or without the "bert." (or
  // model_type) prefix. Shapes are checked against the configuration.
  [[nodiscard]] static Result<BertEncoder, std::string> build(const BertConfig& config, const SafetensorsFile& weights);

  std::size_t hidden_size() const;

  // One unit-length (or all-zero) vector of hidden_size floats per row, in row order. Fails on an id or
  // position outside the tables, or rows whose lists differ in length.
  [[nodiscard]] Result<std::vector<std::vector<float>>, std::string> embed(std::span<const EncoderRow> rows) const;

  struct Weights;  // public so the run's helpers can take it

 private:
  explicit BertEncoder(std::shared_ptr<const Weights> weights) : weights_(std::move(weights)) {}
  std::shared_ptr<const Weights> weights_;
};

}  // namespace travik::local::bert
