// Batching, input matrices, pooling and normalisation of the ONNX embedding run.
#include "local/onnx/pooling.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace travik::local::onnx {

// Trailing pads are dropped: the model attends to no pad and no pooling counts one, while the tokens before
// them keep their positions.
std::size_t used_length(const tokenizers::Encoding& e) {
  // Walks back from the end, so only the trailing zeros go: mask {1,0,1,0} gives 3, with the inner
  // zero kept. A position beyond the end of a short mask counts as attended and stops the walk at
  // once. An empty or fully masked encoding gives 0.
  for (std::size_t n = e.size(); n > 0; --n) {
    if (n > e.attention_mask.size() || e.attention_mask[n - 1] != 0) return n;
  }
  return 0;
}

std::vector<std::size_t> length_runs(std::span<const std::size_t> sorted_lengths) {
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  std::size_t real = 0;  // the tokens of the run so far
  for (std::size_t i = 0; i < sorted_lengths.size(); ++i) {
    const std::size_t length = sorted_lengths[i];
    // Lengths ascend, so text i would be the longest of the run and each row would pad to it. The
    // subtraction cannot go below zero for the same reason; unsorted input would break that.
    const std::size_t pads = (i - start + 1) * length - (real + length);
    // Twice the pads exceeding the real tokens is the one-third rule without a division. Ten texts
    // of 10 tokens followed by one of 100 give 11 * 100 - 200 = 900 pads, and 1800 > 200, so the
    // long text starts a new run.
    if (i > start && pads >= kMinRunPads && 2 * pads > real + length) {
      ends.push_back(i);
      start = i;
      real = 0;
    }
    real += length;
  }
  // Ends are exclusive indices, so the last run closes at the text count; empty input gives no
  // runs at all.
  if (!sorted_lengths.empty()) ends.push_back(sorted_lengths.size());
  return ends;
}

std::size_t batch_size_for(std::optional<std::uint64_t> max_batch_size, std::size_t text_count) {
  const std::uint64_t wanted = max_batch_size.value_or(text_count);
  // A given size of 0 and an empty text list both become 1, so the result can serve as a loop
  // step. The cap matters only where size_t is narrower than 64 bits.
  return wanted < 2 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(wanted, SIZE_MAX));
}

BatchInputs make_batch_inputs(std::span<const tokenizers::Encoding> encodings, std::size_t max_length) {
  BatchInputs inputs;
  inputs.rows = encodings.size();
  for (const auto& encoding : encodings) inputs.length = std::max(inputs.length, used_length(encoding));
  inputs.length = std::min(inputs.length, max_length);
  const std::size_t cells = inputs.rows * inputs.length;
  inputs.ids.assign(cells, 0);
  inputs.mask.assign(cells, 0);
  inputs.types.assign(cells, 0);
  for (std::size_t i = 0; i < inputs.rows; ++i) {
    const auto& e = encodings[i];
    // An encoding longer than the batch length loses its tail; a shorter one leaves the rest of
    // its row at the zeros assigned above.
    const std::size_t n = std::min(inputs.length, e.size());
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t at = i * inputs.length + j;
      inputs.ids[at] = e.ids[j];
      // A missing mask entry reads as 1 here as in used_length; the two must agree, or tokens
      // counted into the length would be masked out.
      inputs.mask[at] = j < e.attention_mask.size() ? e.attention_mask[j] : 1;
      inputs.types[at] = j < e.type_ids.size() ? e.type_ids[j] : 0;
    }
  }
  return inputs;
}

Result<std::vector<std::vector<float>>, std::string> pool_output(std::span<const std::int64_t> shape,
                                                                 std::span<const float> values,
                                                                 const BatchInputs& inputs, std::size_t dim,
                                                                 bool cls_pooling) {
  // Must come before the casts to size_t, which would turn -1 into a huge count.
  for (std::int64_t d : shape) {
    if (d < 0) return fail(fmt::format("model output has a negative dimension {}", d));
  }
  std::size_t expected = 1;
  for (std::int64_t d : shape) expected *= static_cast<std::size_t>(d);
  // The copies below index by shape alone, so the shape has to match the buffer first.
  if (expected != values.size()) {
    return fail(fmt::format("model output holds {} values for its shape of {}", values.size(), expected));
  }
  std::vector<std::vector<float>> vectors;
  if (shape.size() == 2) {
    const auto rows = static_cast<std::size_t>(shape[0]);
    const auto width = static_cast<std::size_t>(shape[1]);
    for (std::size_t i = 0; i < rows; ++i) {
      vectors.emplace_back(values.begin() + i * width, values.begin() + (i + 1) * width);
    }
    return vectors;
  }
  if (shape.size() != 3) return fail(fmt::format("unexpected output rank {}, expected 2 or 3", shape.size()));
  const auto rows = static_cast<std::size_t>(shape[0]);
  const auto tokens = static_cast<std::size_t>(shape[1]);
  const auto hidden = static_cast<std::size_t>(shape[2]);
  if (hidden != dim) return fail(fmt::format("model output hidden size {} != expected dim {}", hidden, dim));
  vectors.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const float* row = values.data() + i * tokens * hidden;
    if (cls_pooling) {
      // With no tokens there is no first vector to copy, so the row becomes zeros of the expected
      // width.
      if (tokens == 0) {
        vectors.emplace_back(dim, 0.0f);
      } else {
        vectors.emplace_back(row, row + hidden);
      }
      continue;
    }
    std::vector<float> sum(dim, 0.0f);
    float count = 0.0f;
    // Bounds j by both the output's tokens and the mask's columns. A row the batch does not have
    // gets 0 and ends as a zero vector.
    const std::size_t seen = i < inputs.rows ? std::min(tokens, inputs.length) : 0;
    for (std::size_t j = 0; j < seen; ++j) {
      const std::int64_t m = inputs.mask[i * inputs.length + j];
      if (m == 0) continue;
      const auto weight = static_cast<float>(m);
      count += weight;
      const float* token = row + j * hidden;
      for (std::size_t k = 0; k < dim; ++k) sum[k] += token[k] * weight;
    }
    // Token values 2, 4, 9 under mask 1, 1, 0 give 6 / 2 = 3. A fully masked row divides zeros by
    // the floor, which yields zeros instead of NaN.
    const float divisor = std::max(count, 1e-12f);
    for (float& x : sum) x /= divisor;
    vectors.push_back(std::move(sum));
  }
  return vectors;
}

void l2_normalize(std::vector<float>& vector) {
  if (vector.empty()) return;
  // Summed in double because the square of a large float, such as 1e20, overflows float. For {3,
  // 4} the sum is 25, the norm 5 and the result {0.6, 0.8}.
  double squares = 0.0;
  for (float x : vector) squares += static_cast<double>(x) * x;
  const auto norm = static_cast<float>(std::sqrt(squares));
  const float divisor = std::max(norm, 1e-12f);
  for (float& x : vector) x /= divisor;
}

}  // namespace travik::local::onnx
