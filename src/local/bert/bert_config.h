#pragma once
// The BERT configuration read from a model's config.json: twelve required keys, four optional ones, other
// keys ignored. A missing required key, a repeated key or a value of the wrong type fails the parse with a
// text naming the key.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik::local::bert {

enum class HiddenAct { Gelu, GeluApproximate, Relu };

struct BertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  HiddenAct hidden_act = HiddenAct::Gelu;
  double hidden_dropout_prob = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 0;
  double initializer_range = 0;
  double layer_norm_eps = 1e-12;
  std::size_t pad_token_id = 0;
  bool use_cache = false;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;

  [[nodiscard]] static Result<BertConfig, std::string> parse(std::string_view text);
};

}  // namespace travik::local::bert
