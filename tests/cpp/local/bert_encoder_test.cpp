// The Eigen BERT encoder on a tiny model built in memory: rows whose lists disagree, ids outside the tables
// and sequences longer than the positions are errors; a row without real tokens gives an all-zero vector;
// pads (mask 0) never change a row's vector.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "local/bert/bert_config.h"
#include "local/bert/bert_encoder.h"
#include "local/bert/safetensors.h"

namespace travik::local::bert {
namespace {

// Builds a one-layer encoder entirely in memory and checks what embed returns for bad and good
// rows. tiny_weights writes tensors as safetensors bytes, tiny_encoder pairs them with a JSON
// config, and both tests start from that encoder. The sizes here feed both the weights and the
// config, so the two agree when one is changed. The error texts expected below spell out some of
// these sizes as literals and must be changed with them.
constexpr std::size_t kD = 4, kInner = 6, kVocab = 5, kPositions = 8, kTypes = 2;

// Every tensor the encoder reads, filled with a small deterministic pattern (LayerNorm weights 1).
SafetensorsFile tiny_weights() {
  // List order matters: it fixes each tensor's byte offsets and, through the running seed, its
  // values.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> shapes = {
      {"embeddings.word_embeddings.weight", {kVocab, kD}},
      {"embeddings.position_embeddings.weight", {kPositions, kD}},
      {"embeddings.token_type_embeddings.weight", {kTypes, kD}},
      {"embeddings.LayerNorm.weight", {kD}},
      {"embeddings.LayerNorm.bias", {kD}}};
  for (const char* name :
       {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
    shapes.push_back({fmt::format("encoder.layer.0.{}.weight", name), {kD, kD}});
    shapes.push_back({fmt::format("encoder.layer.0.{}.bias", name), {kD}});
  }
  // Weights are shaped output by input, so the widening layer is 6x4 and the narrowing one 4x6.
  shapes.push_back({"encoder.layer.0.intermediate.dense.weight", {kInner, kD}});
  shapes.push_back({"encoder.layer.0.intermediate.dense.bias", {kInner}});
  shapes.push_back({"encoder.layer.0.output.dense.weight", {kD, kInner}});
  shapes.push_back({"encoder.layer.0.output.dense.bias", {kD}});
  for (const char* name : {"attention.output.LayerNorm", "output.LayerNorm"}) {
    shapes.push_back({fmt::format("encoder.layer.0.{}.weight", name), {kD}});
    shapes.push_back({fmt::format("encoder.layer.0.{}.bias", name), {kD}});
  }
  std::string header = "{";
  std::string data;
  int seed = 1;
  for (const auto& [name, shape] : shapes) {
    std::size_t count = 1;
    for (std::size_t extent : shape) count *= extent;
    const bool norm_weight = name.find("LayerNorm.weight") != std::string::npos;
    for (std::size_t i = 0; i < count; ++i) {
      // 37 leaves remainder 18 modulo 19, so values step down by 0.1 and repeat every 19: seed 1
      // gives 0.9, seed 2 gives 0.8, seed 19 gives -0.9. LayerNorm weights do not advance the
      // seed.
      const float value = norm_weight ? 1.0F : static_cast<float>((seed++ * 37) % 19 - 9) / 10.0F;
      data.append(reinterpret_cast<const char*>(&value), 4);
    }
    // A size above 1 means an entry already follows the opening brace, so the first entry gets no
    // comma.
    if (header.size() > 1) header += ",";
    // Offsets count from the start of the data section, not of the file. The 5x4 word table takes
    // 80 bytes, so it gets [0,80] and the 8x4 position table [80,208]. Doubled braces are fmt's
    // escape for literal ones.
    header += fmt::format(R"("{}":{{"dtype":"F32","shape":[{}],"data_offsets":[{},{}]}})", name, fmt::join(shape, ","),
                          data.size() - count * 4, data.size());
  }
  header += "}";
  // A safetensors file opens with the header length as 8 little-endian bytes, then the JSON, then
  // the data; memcpy relies on the host having that byte order.
  std::vector<std::byte> bytes(8);
  const std::uint64_t length = header.size();
  std::memcpy(bytes.data(), &length, 8);
  for (char c : header + data) bytes.push_back(static_cast<std::byte>(c));
  return *SafetensorsFile::from_bytes(std::move(bytes));
}

BertEncoder tiny_encoder() {
  // Two heads split the hidden size of 4 evenly, 2 values each.
  auto config = BertConfig::parse(fmt::format(
      R"({{"vocab_size":{},"hidden_size":{},"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":{},)"
      R"("hidden_act":"gelu","hidden_dropout_prob":0.1,"max_position_embeddings":{},"type_vocab_size":{},)"
      R"("initializer_range":0.02,"layer_norm_eps":1e-12,"pad_token_id":0}})",
      kVocab, kD, kInner, kPositions, kTypes));
  EXPECT_TRUE(config.has_value());
  auto encoder = BertEncoder::build(*config, tiny_weights());
  // The streamed error() is evaluated only when the check fails. ASSERT_TRUE would not compile
  // here, since it needs a function returning void.
  EXPECT_TRUE(encoder.has_value()) << encoder.error();
  return std::move(*encoder);
}

TEST(BertEncoderRun, RefusesRowsItCannotRead) {
  const BertEncoder encoder = tiny_encoder();
  const std::vector<std::uint32_t> ids = {1, 2, 3}, types = {0, 0, 0}, mask = {1, 1, 1}, short_mask = {1, 1};
  // Type 2 is the first value past a table of 2, which pins the exact boundary.
  const std::vector<std::uint32_t> far_id = {1, 9, 3}, far_type = {0, 2, 0};
  // One token more than the 8 positions, with ids and types in range, so that length is the only
  // thing wrong.
  const std::vector<std::uint32_t> long_ids(kPositions + 1, 1), long_types(kPositions + 1, 0),
      long_mask(kPositions + 1, 1);
  struct Case {
    EncoderRow row;
    const char* error;
  };
  const Case cases[] = {
      {{ids, types, short_mask}, "row 0 has 3 ids, 3 type ids and 2 mask values"},
      {{ids, std::span<const std::uint32_t>(types).first(1), mask}, "row 0 has 3 ids, 1 type ids and 3 mask values"},
      {{far_id, types, mask}, "token id 9 is outside the vocabulary of 5"},
      {{ids, far_type, mask}, "token type id 2 is outside the 2 token types"},
      {{long_ids, long_types, long_mask}, "sequence of 9 tokens is longer than the 8 positions of the model"},
  };
  for (const Case& c : cases) {
    // Each case goes in as a batch of one, hence "row 0" in the messages.
    auto out = encoder.embed(std::span<const EncoderRow>(&c.row, 1));
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(BertEncoderRun, PadsNeverCountAndEmptyRowsStayZero) {
  const BertEncoder encoder = tiny_encoder();
  const std::vector<std::uint32_t> ids = {1, 2, 3}, types = {0, 0, 1}, mask = {1, 1, 1};
  // The same tokens followed by pads whose ids and types are arbitrary: their mask is 0.
  const std::vector<std::uint32_t> padded_ids = {1, 2, 3, 4, 4, 9}, padded_types = {0, 0, 1, 1, 7, 0},
                                   padded_mask = {1, 1, 1, 0, 0, 0};
  const std::vector<std::uint32_t> none_mask = {0, 0, 0};
  const EncoderRow rows[] = {{ids, types, mask}, {padded_ids, padded_types, padded_mask}, {ids, types, none_mask}};
  auto out = encoder.embed(rows);
  // Success is itself a check: masked id 9 and type 7 lie outside the tables of 5 and 2, yet must
  // not be refused.
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 3U);
  double norm = 0;
  for (std::size_t i = 0; i < kD; ++i) {
    EXPECT_NEAR((*out)[0][i], (*out)[1][i], 1e-6);
    EXPECT_EQ((*out)[2][i], 0.0F);
    norm += (*out)[0][i] * (*out)[0][i];
  }
  // Real rows come out with unit length. This also keeps the comparison above from passing on two
  // all-zero vectors.
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  auto alone = encoder.embed(std::span<const EncoderRow>(rows, 1));
  ASSERT_TRUE(alone.has_value());
  // Exact equality, unlike the 1e-6 above: sharing a batch with a longer row must not change a
  // single value.
  EXPECT_EQ((*alone)[0], (*out)[0]);
}

}  // namespace
}  // namespace travik::local::bert
