#pragma once
// The arithmetic of an embedding run, free of any engine: batch sizes, the integer input matrices made from
// a batch's encodings, pooling of the graph's output into one vector per text, and L2 normalisation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "tokenizers/tokenizer.h"

namespace travik::local::onnx {

inline constexpr std::size_t kMaxLength = 512;

// Texts per batch: `max_batch_size` when given, else all `text_count`; below 2 it is 1.
std::size_t batch_size_for(std::optional<std::uint64_t> max_batch_size, std::size_t text_count);

// ids, attention mask and token type ids, [rows, length] each, zero where an encoding has no token.
struct BatchInputs {
  std::size_t rows = 0;
  std::size_t length = 0;  // the longest encoding less its trailing pads, at most max_length
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> mask;
  std::vector<std::int64_t> types;
};

// An encoding's length less its trailing pads (the positions whose mask is 0; a missing mask entry is 1).
std::size_t used_length(const tokenizers::Encoding& encoding);

// Splits texts sorted by ascending used length into runs that each pad only to their own longest member: the
// ends of the runs, in order. A text starts a new run when taking it would make pads more than a third of the
// run's positions and at least kMinRunPads of them, since a graph run of its own costs about that much.
inline constexpr std::size_t kMinRunPads = 256;
std::vector<std::size_t> length_runs(std::span<const std::size_t> sorted_lengths);

BatchInputs make_batch_inputs(std::span<const tokenizers::Encoding> encodings, std::size_t max_length = kMaxLength);

// One vector per row of the output (`shape` [rows, width] already pooled, or [rows, tokens, hidden]). Mean
// pooling weighs token j of row i by mask (i, j) and never reads a mask position the batch does not have:
// output tokens past the batch length, and output rows past the batch rows, count as padding. The error is
// the failure's text ("model output hidden size {} != expected dim {}", "unexpected output rank {}, ...").
[[nodiscard]] Result<std::vector<std::vector<float>>, std::string> pool_output(std::span<const std::int64_t> shape,
                                                                               std::span<const float> values,
                                                                               const BatchInputs& inputs,
                                                                               std::size_t dim, bool cls_pooling);

// Divides by the Euclidean length floored at 1e-12, so a zero vector stays zero.
void l2_normalize(std::vector<float>& vector);

}  // namespace travik::local::onnx
