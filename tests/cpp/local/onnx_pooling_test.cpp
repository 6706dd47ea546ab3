// The arithmetic of the ONNX embedding run: batch sizes, the input matrices, pooling over the attention mask
// (pads never count, nothing past the mask is read) and L2 normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "local/onnx/pooling.h"

namespace onnx = travik::local::onnx;
using TokenEncoding = travik::tokenizers::Encoding;  // named apart from the tiktoken one

namespace {

TokenEncoding encoding(std::vector<std::uint32_t> ids, std::vector<std::uint32_t> mask) {
  TokenEncoding e;
  for (std::size_t i = 0; i < ids.size(); ++i) e.push(ids[i], "t", {0, 0}, 0, false);
  e.attention_mask = std::move(mask);
  return e;
}

}  // namespace

TEST(OnnxPooling, BatchSizes) {
  struct Case {
    std::optional<std::uint64_t> max;
    std::size_t texts;
    std::size_t want;
  };
  const Case cases[] = {
      {std::nullopt, 3, 3},     {0, 3, 1}, {1, 3, 1}, {2, 3, 2}, {5, 3, 5}, {std::nullopt, 1, 1}, {std::nullopt, 0, 1},
      {UINT64_MAX, 2, SIZE_MAX}};
  for (const Case& c : cases) EXPECT_EQ(onnx::batch_size_for(c.max, c.texts), c.want);
}

TEST(OnnxPooling, InputMatricesAreZeroFilledAndCutAtMaxLength) {
  const std::vector<TokenEncoding> encodings = {encoding({5, 6, 7}, {1, 1, 1}), encoding({8, 0, 0}, {1, 0, 0}),
                                                encoding({9}, {1})};
  const auto inputs = onnx::make_batch_inputs(encodings, 2);
  EXPECT_EQ(inputs.rows, 3u);
  EXPECT_EQ(inputs.length, 2u);
  EXPECT_EQ(inputs.ids, (std::vector<std::int64_t>{5, 6, 8, 0, 9, 0}));
  EXPECT_EQ(inputs.mask, (std::vector<std::int64_t>{1, 1, 1, 0, 1, 0}));
  EXPECT_EQ(inputs.types, (std::vector<std::int64_t>(6, 0)));
  EXPECT_EQ(onnx::make_batch_inputs(std::vector<TokenEncoding>{encoding({}, {})}).length, 0u);
}

TEST(OnnxPooling, TrailingPadsNeverReachTheGraph) {
  // A file's fixed padding: every encoding comes padded to 6; the matrices stop at the longest real text.
  const std::vector<TokenEncoding> fixed = {encoding({5, 6, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}),
                                            encoding({7, 8, 9, 0, 0, 0}, {1, 1, 1, 0, 0, 0})};
  const auto inputs = onnx::make_batch_inputs(fixed);
  EXPECT_EQ(inputs.length, 3u);
  EXPECT_EQ(inputs.ids, (std::vector<std::int64_t>{5, 6, 0, 7, 8, 9}));
  EXPECT_EQ(inputs.mask, (std::vector<std::int64_t>{1, 1, 0, 1, 1, 1}));

  struct Case {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> mask;
    std::size_t used;
  };
  const Case cases[] = {
      {{1, 2, 0, 0}, {1, 1, 0, 0}, 2},
      {{0, 0, 1, 2}, {0, 0, 1, 1}, 4},  // left padding: the real tokens keep their positions
      {{1, 0, 2, 0}, {1, 0, 1, 0}, 3},  // a masked token between real ones stays
      {{0, 0}, {0, 0}, 0},
      {{1, 2, 3}, {1}, 3},  // missing mask entries keep their tokens
      {{}, {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(onnx::used_length(encoding(c.ids, c.mask)), c.used);
}

TEST(OnnxPooling, LengthRunsPadEachRunOnlyToItsLongest) {
  auto repeat = [](std::size_t count, std::size_t length) { return std::vector<std::size_t>(count, length); };
  auto join = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::size_t> smooth;
  for (std::size_t i = 0; i < 256; ++i) smooth.push_back(5 + i / 2);
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> ends;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one text", {7}, {1}},
      {"all alike", repeat(256, 12), {256}},
      {"short then long", join(repeat(50, 10), repeat(50, 120)), {50, 100}},
      // Too few pads to pay for a second graph run.
      {"a few long ones", join(repeat(3, 4), repeat(2, 40)), {5}},
      {"empty ones first", join(repeat(4, 0), repeat(4, 30)), {8}},
  };
  for (const Case& c : cases) EXPECT_EQ(onnx::length_runs(c.lengths), c.ends) << c.name;
  // A smooth spread of lengths: a few runs, none of them more than a third pads.
  const auto ends = onnx::length_runs(smooth);
  EXPECT_GT(ends.size(), 1u);
  EXPECT_LT(ends.size(), 6u);
  std::size_t start = 0;
  for (std::size_t end : ends) {
    std::size_t real = 0;
    for (std::size_t i = start; i < end; ++i) real += smooth[i];
    const std::size_t cells = (end - start) * smooth[end - 1];
    EXPECT_LE(3 * (cells - real), cells + 3 * onnx::kMinRunPads) << "run ending at " << end;
    start = end;
  }
  EXPECT_EQ(ends.back(), smooth.size());
}

TEST(OnnxPooling, MeanCountsOnlyMaskedTokensAndReadsNothingPastTheMask) {
  // Two rows of three tokens, width 2; row 1 has one real token and two pads with large states.
  const std::vector<TokenEncoding> encodings = {encoding({1, 2, 3}, {1, 1, 1}), encoding({4, 0, 0}, {1, 0, 0})};
  const auto inputs = onnx::make_batch_inputs(encodings);
  const std::vector<float> states = {1, 0, 2, 0, 3, 0, /* row 1 */ 0, 4, 100, 100, 100, 100};
  auto pooled = onnx::pool_output(std::vector<std::int64_t>{2, 3, 2}, states, inputs, 2, false);
  ASSERT_TRUE(pooled);
  EXPECT_EQ((*pooled)[0], (std::vector<float>{2, 0}));
  EXPECT_EQ((*pooled)[1], (std::vector<float>{0, 4}));
  // An output with more tokens and more rows than the batch: the extra positions count as padding.
  std::vector<float> wide(3 * 4 * 2, 50.0f);
  wide[0] = 1;
  wide[1] = 1;
  auto extra = onnx::pool_output(std::vector<std::int64_t>{3, 4, 2}, wide, inputs, 2, false);
  ASSERT_TRUE(extra);
  ASSERT_EQ(extra->size(), 3u);
  EXPECT_EQ((*extra)[2], (std::vector<float>{0, 0}));
  EXPECT_FLOAT_EQ((*extra)[0][0], (1 + 50 + 50) / 3.0f);
  // CLS takes token 0 whatever the mask.
  auto cls = onnx::pool_output(std::vector<std::int64_t>{2, 3, 2}, states, inputs, 2, true);
  EXPECT_EQ((*cls)[1], (std::vector<float>{0, 4}));
}

TEST(OnnxPooling, OutputShapesAndTheirTexts) {
  const auto inputs = onnx::make_batch_inputs(std::vector<TokenEncoding>{encoding({1}, {1})});
  struct Case {
    std::vector<std::int64_t> shape;
    std::size_t values;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{1, 5}, 5, nullptr},  // already pooled: its width is not compared with dim
      {{1, 1, 3}, 3, "model output hidden size 3 != expected dim 2"},
      {{1}, 1, "unexpected output rank 1, expected 2 or 3"},
      {{1, 1, 1, 2}, 2, "unexpected output rank 4, expected 2 or 3"},
      {{1, 1, 2}, 3, "model output holds 3 values for its shape of 2"},
      {{1, -1, 2}, 0, "model output has a negative dimension -1"},
  };
  for (const Case& c : cases) {
    const std::vector<float> values(c.values, 1.0f);
    auto pooled = onnx::pool_output(c.shape, values, inputs, 2, false);
    if (c.error == nullptr) {
      EXPECT_TRUE(pooled);
    } else {
      ASSERT_FALSE(pooled);
      EXPECT_EQ(pooled.error(), c.error);
    }
  }
}

TEST(OnnxPooling, L2Normalisation) {
  std::vector<float> v = {3, 4};
  onnx::l2_normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  std::vector<float> zero = {0, 0, 0};
  onnx::l2_normalize(zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0, 0}));
  std::vector<float> empty;
  onnx::l2_normalize(empty);
  EXPECT_TRUE(empty.empty());
}
