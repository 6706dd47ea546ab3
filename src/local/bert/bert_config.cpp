/*
 * Turns the text of a config.json into a checked BertConfig, or into one message naming what was
 * wrong. The text is parsed without exceptions while a callback watches for repeated top-level
 * keys; required keys are then read one by one, optional ones after them, and a last check ties
 * hidden_size to num_attention_heads. The first problem met ends the parse, so a caller never sees
 * a half-filled config.
 */
#include "local/bert/bert_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace travik::local::bert {

namespace {

using Json = nlohmann::json;

std::unexpected<std::string> wrong_type(std::string_view key, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type for `{}`: expected {}", key, expected));
}

// Accepts whole numbers from 0 up. The JSON library stores 768 as unsigned, so it passes at once;
// -1 is stored signed and fails the sign test. 12.0 and 1e3 are stored as floating point and are
// refused although their values are whole.
Result<std::size_t, std::string> read_size(const Json& value, std::string_view key) {
  const bool non_negative = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!non_negative) return wrong_type(key, "a non-negative integer");
  return static_cast<std::size_t>(value.get<std::uint64_t>());
}

// Integers pass as well, so a dropout written as 0 reads as 0.0.
Result<double, std::string> read_double(const Json& value, std::string_view key) {
  if (!value.is_number()) return wrong_type(key, "a number");
  return value.get<double>();
}

}  // namespace

Result<BertConfig, std::string> BertConfig::parse(std::string_view text) {
  // Keys of the top-level object seen so far: a repeated one fails the parse.
  std::set<std::string> seen;
  std::string repeated;
  // The parsed object keeps one value per key, so a repetition has to be caught while parsing. A
  // key event at depth 1 belongs to the outermost object; names repeated inside nested objects are
  // not reported.
  Json::parser_callback_t watch = [&seen, &repeated](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second &&
        repeated.empty()) {
      repeated = parsed.get<std::string>();
    }
    // True keeps the value in the result: the callback observes and filters nothing out.
    return true;
  };
  Json root = Json::parse(text, watch, false);
  if (root.is_discarded()) return std::unexpected(std::string("config.json is not valid JSON"));
  if (!root.is_object()) return std::unexpected(std::string("config.json is not a JSON object"));
  if (!repeated.empty()) return std::unexpected(fmt::format("duplicate field `{}`", repeated));

  BertConfig config;
  // Hands out a pointer into root, which stays valid because root is not modified after parsing.
  auto required = [&root](std::string_view key) -> Result<const Json*, std::string> {
    auto it = root.find(std::string(key));
    if (it == root.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return &*it;
  };
// The argument is both the JSON key and the member name, so the two must be spelled alike.
#define TRAVIK_BERT_SIZE(name)                                      \
  {                                                                 \
    auto value = required(#name);                                   \
    if (!value) return std::unexpected(std::move(value.error()));   \
    auto number = read_size(**value, #name);                        \
    if (!number) return std::unexpected(std::move(number.error())); \
    config.name = *number;                                          \
  }
#define TRAVIK_BERT_DOUBLE(name)                                    \
  {                                                                 \
    auto value = required(#name);                                   \
    if (!value) return std::unexpected(std::move(value.error()));   \
    auto number = read_double(**value, #name);                      \
    if (!number) return std::unexpected(std::move(number.error())); \
    config.name = *number;                                          \
  }
  TRAVIK_BERT_SIZE(vocab_size)
  TRAVIK_BERT_SIZE(hidden_size)
  TRAVIK_BERT_SIZE(num_hidden_layers)
  TRAVIK_BERT_SIZE(num_attention_heads)
  TRAVIK_BERT_SIZE(intermediate_size) {
    auto value = required("hidden_act");
    if (!value) return std::unexpected(std::move(value.error()));
    if (!(*value)->is_string()) return wrong_type("hidden_act", "a string");
    const std::string act = (*value)->get<std::string>();
    if (act == "gelu") config.hidden_act = HiddenAct::Gelu;
    else if (act == "gelu_approximate" || act == "gelu_new" || act == "gelu_pytorch_tanh")
      config.hidden_act = HiddenAct::GeluApproximate;
    else if (act == "relu") config.hidden_act = HiddenAct::Relu;
    else return std::unexpected(fmt::format("unknown variant `{}` for `hidden_act`", act));
  }
  TRAVIK_BERT_DOUBLE(hidden_dropout_prob)
  TRAVIK_BERT_SIZE(max_position_embeddings)
  TRAVIK_BERT_SIZE(type_vocab_size)
  TRAVIK_BERT_DOUBLE(initializer_range)
  TRAVIK_BERT_DOUBLE(layer_norm_eps)
  TRAVIK_BERT_SIZE(pad_token_id)
#undef TRAVIK_BERT_SIZE
#undef TRAVIK_BERT_DOUBLE

  if (auto it = root.find("position_embedding_type"); it != root.end()) {
    // A null fails here, unlike for classifier_dropout and model_type below, where it counts as
    // absent.
    if (!it->is_string()) return wrong_type("position_embedding_type", "a string");
    if (it->get<std::string>() != "absolute") {
      return std::unexpected(
          fmt::format("unsupported `position_embedding_type` {}: only absolute positions", it->get<std::string>()));
    }
  }
  if (auto it = root.find("use_cache"); it != root.end()) {
    if (!it->is_boolean()) return wrong_type("use_cache", "a boolean");
    config.use_cache = it->get<bool>();
  }
  if (auto it = root.find("classifier_dropout"); it != root.end() && !it->is_null()) {
    if (!it->is_number()) return wrong_type("classifier_dropout", "a number or null");
    config.classifier_dropout = it->get<double>();
  }
  if (auto it = root.find("model_type"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) return wrong_type("model_type", "a string or null");
    config.model_type = it->get<std::string>();
  }
  // Attention gives each head hidden_size / num_attention_heads columns, so the division must be
  // exact: 768 over 12 gives 64, while 770 leaves 2 and is refused. The zero tests come first so
  // that the modulo never divides by zero.
  if (config.hidden_size == 0 || config.num_attention_heads == 0 ||
      config.hidden_size % config.num_attention_heads != 0) {
    return std::unexpected(fmt::format("hidden_size {} is not a positive multiple of num_attention_heads {}",
                                       config.hidden_size, config.num_attention_heads));
  }
  return config;
}

}  // namespace travik::local::bert
