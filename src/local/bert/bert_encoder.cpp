/*
 * Loads BERT weights into Eigen matrices and turns rows of token ids into unit-length vectors.
 * Building resolves tensor names and checks shapes once, so the forward pass can index the tables
 * after checking just the ids and positions of its input. An embed call splits its rows into
 * chunks; a chunk flattens its unmasked tokens into one matrix, runs the layers over it with
 * attention kept inside each row, then pools per row. The weights are shared and constant after
 * building, which lets the chunk threads read them without a lock.
 */
#include "local/bert/bert_encoder.h"

#include "base/runtime/usable_cores.h"

#include <Eigen/Core>
#include <pthread.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace travik::local::bert {

namespace {

// Below this many tokens per thread a split costs more than it saves.
constexpr std::size_t kTokensPerThread = 128;

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::Matrix<float, 1, Eigen::Dynamic, Eigen::RowMajor>;

struct Linear {
  Matrix weight;  // [out, in], as stored
  Vector bias;    // [out]
};

struct LayerNorm {
  Vector weight;
  Vector bias;
};

struct Layer {
  Linear query, key, value, attention_out;
  LayerNorm attention_norm;
  Linear intermediate, output;
  LayerNorm output_norm;
};

// Normalises each token's row on its own, in place. Once the mean is subtracted, squaredNorm over
// the width is the variance: [1, 3] becomes [-1, 1] with variance 2 / 2 = 1, and then takes the
// learned scale and shift.
void apply_layer_norm(Matrix& x, const LayerNorm& norm, float eps) {
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    auto row = x.row(r);
    const float mean = row.mean();
    row.array() -= mean;
    const float variance = row.squaredNorm() / static_cast<float>(row.size());
    // eps sits inside the root, so a row of equal values, with variance 0, does not divide by
    // zero.
    row *= 1.0F / std::sqrt(variance + eps);
    row.array() = row.array() * norm.weight.array() + norm.bias.array();
  }
}

// Tokens are rows here, so the stored [out, in] weight is transposed: [n, in] times [in, out]
// gives [n, out]. noalias skips a temporary, which is allowed because y is fresh and shares no
// memory with x.
Matrix apply_linear(const Matrix& x, const Linear& linear) {
  Matrix y(x.rows(), linear.weight.rows());
  y.noalias() = x * linear.weight.transpose();
  y.rowwise() += linear.bias;
  return y;
}

}  // namespace

// Filled in by build and held as const afterwards; copies of a BertEncoder share one instance.
struct BertEncoder::Weights {
  BertConfig config;
  Matrix word, position, token_type;
  LayerNorm embedding_norm;
  std::vector<Layer> layers;
};

namespace {

class Loader {
 public:
  Loader(const BertConfig& config, const SafetensorsFile& file) : config_(config), file_(file) {
    // lookup tries the prefixes in this order and takes the first hit, so a bare name wins over a
    // prefixed one.
    prefixes_ = {"", "bert."};
    if (config.model_type) prefixes_.push_back(*config.model_type + ".");
  }

  // The map only views the buffer that read returned; converting it to a Matrix copies the floats
  // before that buffer goes away.
  Result<Matrix, std::string> matrix(const std::string& name, std::size_t rows, std::size_t cols) {
    auto values = read(name, {rows, cols});
    if (!values) return std::unexpected(std::move(values.error()));
    return Eigen::Map<const Matrix>(values->data(), static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  }

  Result<Vector, std::string> vector(const std::string& name, std::size_t size) {
    auto values = read(name, {size});
    if (!values) return std::unexpected(std::move(values.error()));
    return Eigen::Map<const Vector>(values->data(), static_cast<Eigen::Index>(size));
  }

  Result<Linear, std::string> linear(const std::string& name, std::size_t out, std::size_t in) {
    auto weight = matrix(name + ".weight", out, in);
    if (!weight) return std::unexpected(std::move(weight.error()));
    auto bias = vector(name + ".bias", out);
    if (!bias) return std::unexpected(std::move(bias.error()));
    return Linear{std::move(*weight), std::move(*bias)};
  }

  // "weight"/"bias", or the older "gamma"/"beta".
  Result<LayerNorm, std::string> layer_norm(const std::string& name, std::size_t size) {
    // The older names are used only when .weight is absent and .gamma is present. With neither
    // there, the error names .weight.
    const bool old_names = lookup(name + ".weight").empty() && !lookup(name + ".gamma").empty();
    auto weight = vector(name + (old_names ? ".gamma" : ".weight"), size);
    if (!weight) return std::unexpected(std::move(weight.error()));
    auto bias = vector(name + (old_names ? ".beta" : ".bias"), size);
    if (!bias) return std::unexpected(std::move(bias.error()));
    return LayerNorm{std::move(*weight), std::move(*bias)};
  }

 private:
  std::string lookup(const std::string& name) const {
    for (const std::string& prefix : prefixes_) {
      if (file_.find(prefix + name) != nullptr) return prefix + name;
    }
    return {};
  }

  Result<std::vector<float>, std::string> read(const std::string& name, std::vector<std::size_t> shape) {
    const std::string found = lookup(name);
    if (found.empty()) return std::unexpected(fmt::format("cannot find tensor {}", name));
    const TensorInfo& info = *file_.find(found);
    // The shape must match exactly. The maps made by matrix and vector take their extents from the
    // configuration, so a smaller tensor would be read past its end.
    if (info.shape != shape) {
      return std::unexpected(fmt::format("tensor {} has shape [{}], expected [{}]", found, fmt::join(info.shape, ", "),
                                         fmt::join(shape, ", ")));
    }
    return file_.read_f32(found);
  }

  const BertConfig& config_;
  const SafetensorsFile& file_;
  std::vector<std::string> prefixes_;
};

}  // namespace

// Reads the tensors in model order and returns the first error, dropping whatever was loaded by
// then. The floats are copied out, so the encoder needs neither the file nor the caller's config
// afterwards.
Result<BertEncoder, std::string> BertEncoder::build(const BertConfig& config, const SafetensorsFile& file) {
  auto weights = std::make_shared<Weights>();
  weights->config = config;
  Loader load(config, file);
  const std::size_t d = config.hidden_size;
  const std::size_t inner = config.intermediate_size;
#define TRAVIK_TAKE(target, expr)                                 \
  {                                                               \
    auto taken = (expr);                                          \
    if (!taken) return std::unexpected(std::move(taken.error())); \
    target = std::move(*taken);                                   \
  }
  TRAVIK_TAKE(weights->word, load.matrix("embeddings.word_embeddings.weight", config.vocab_size, d))
  TRAVIK_TAKE(weights->position,
              load.matrix("embeddings.position_embeddings.weight", config.max_position_embeddings, d))
  TRAVIK_TAKE(weights->token_type, load.matrix("embeddings.token_type_embeddings.weight", config.type_vocab_size, d))
  TRAVIK_TAKE(weights->embedding_norm, load.layer_norm("embeddings.LayerNorm", d))
  weights->layers.resize(config.num_hidden_layers);
  for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string base = fmt::format("encoder.layer.{}.", i);
    Layer& layer = weights->layers[i];
    // linear takes the output width before the input width. With hidden_size 768 and
    // intermediate_size 3072, intermediate.dense must be [3072, 768] and output.dense [768, 3072].
    TRAVIK_TAKE(layer.query, load.linear(base + "attention.self.query", d, d))
    TRAVIK_TAKE(layer.key, load.linear(base + "attention.self.key", d, d))
    TRAVIK_TAKE(layer.value, load.linear(base + "attention.self.value", d, d))
    TRAVIK_TAKE(layer.attention_out, load.linear(base + "attention.output.dense", d, d))
    TRAVIK_TAKE(layer.attention_norm, load.layer_norm(base + "attention.output.LayerNorm", d))
    TRAVIK_TAKE(layer.intermediate, load.linear(base + "intermediate.dense", inner, d))
    TRAVIK_TAKE(layer.output, load.linear(base + "output.dense", d, inner))
    TRAVIK_TAKE(layer.output_norm, load.layer_norm(base + "output.LayerNorm", d))
  }
#undef TRAVIK_TAKE
  return BertEncoder(std::move(weights));
}

std::size_t BertEncoder::hidden_size() const { return weights_->config.hidden_size; }

namespace {

using Vectors = std::vector<std::vector<float>>;

// One chunk of rows, start to end: the whole encoder on their real tokens.
Result<Vectors, std::string> embed_chunk(const BertEncoder::Weights& w, std::span<const EncoderRow> rows);

}  // namespace

Result<std::vector<std::vector<float>>, std::string> BertEncoder::embed(std::span<const EncoderRow> rows) const {
  // Rows are independent, so a large batch is split into chunks of whole rows run side by side; every row's
  // vector is the same as when it runs alone.
  std::size_t tokens = 0;
  for (const EncoderRow& row : rows) tokens += row.ids.size();
  const std::size_t cores = runtime::usable_cores();
  // The chunk count is capped by cores, by rows and by the work at hand. Ten rows of 100 ids are
  // 1000 tokens, and 1000 / 128 gives 7, so four cores mean 4 chunks. An empty batch gives 0 and
  // runs inline, returning no vectors.
  const std::size_t chunks = std::min({cores, rows.size(), std::max<std::size_t>(1, tokens / kTokensPerThread)});
  if (chunks <= 1) return embed_chunk(*weights_, rows);
  std::vector<Result<Vectors, std::string>> parts(chunks, Vectors{});
  {
    std::vector<std::jthread> threads;
    // Rounded up so that the chunks cover every row: 10 rows in 4 chunks give 3, 3, 3 and 1. With
    // 5 rows in 4 chunks per is 2, and the last range is clamped to 5..5, an empty chunk that
    // yields nothing.
    const std::size_t per = (rows.size() + chunks - 1) / chunks;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t begin = std::min(rows.size(), c * per);
      const std::size_t end = std::min(rows.size(), begin + per);
      // A thread writes its own element of parts, so no lock is needed. The loop values are
      // captured by copy because they change or end with the iteration. The jthreads join at the
      // closing brace, before parts is read.
      threads.emplace_back([&, c, begin, end] {
        pthread_setname_np(pthread_self(), "travik-bert");
        parts[c] = embed_chunk(*weights_, rows.subspan(begin, end - begin));
      });
    }
  }
  Vectors out;
  out.reserve(rows.size());
  // Joining the parts in chunk order restores the row order; the earliest failing chunk decides
  // the error.
  for (auto& part : parts) {
    if (!part) return std::unexpected(std::move(part.error()));
    for (auto& vector : *part) out.push_back(std::move(vector));
  }
  return out;
}

namespace {

Result<Vectors, std::string> embed_chunk(const BertEncoder::Weights& w, std::span<const EncoderRow> rows) {
  const BertConfig& config = w.config;
  const auto d = static_cast<Eigen::Index>(config.hidden_size);
  const auto eps = static_cast<float>(config.layer_norm_eps);

  // The real tokens of every row, one after the other: their row, their position in it.
  struct Token {
    std::size_t row;
    std::size_t position;
  };
  std::vector<Token> tokens;
  // starts[r] is the index of row r's first token in the flat list. Masks 1,1,0 and 1,1,1 give
  // five tokens and starts 0, 2, 5, so row 1 owns tokens 2 to 4.
  std::vector<std::size_t> starts(rows.size() + 1, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const EncoderRow& row = rows[r];
    if (row.type_ids.size() != row.ids.size() || row.mask.size() != row.ids.size()) {
      return std::unexpected(fmt::format("row {} has {} ids, {} type ids and {} mask values", r, row.ids.size(),
                                         row.type_ids.size(), row.mask.size()));
    }
    starts[r] = tokens.size();
    for (std::size_t p = 0; p < row.ids.size(); ++p) {
      // Masked entries are skipped before the range checks, so the id under a pad may be anything.
      // p still counts them, so a token after a pad keeps its original position.
      if (row.mask[p] == 0) continue;
      if (row.ids[p] >= config.vocab_size) {
        return std::unexpected(
            fmt::format("token id {} is outside the vocabulary of {}", row.ids[p], config.vocab_size));
      }
      if (row.type_ids[p] >= config.type_vocab_size) {
        return std::unexpected(
            fmt::format("token type id {} is outside the {} token types", row.type_ids[p], config.type_vocab_size));
      }
      if (p >= config.max_position_embeddings) {
        return std::unexpected(fmt::format("sequence of {} tokens is longer than the {} positions of the model",
                                           row.ids.size(), config.max_position_embeddings));
      }
      tokens.push_back({r, p});
    }
  }
  // The closing entry lets starts[r + 1] - starts[r] give the length of the last row too.
  starts[rows.size()] = tokens.size();

  const auto n = static_cast<Eigen::Index>(tokens.size());
  Matrix x(n, d);
  for (Eigen::Index t = 0; t < n; ++t) {
    const Token& token = tokens[static_cast<std::size_t>(t)];
    const EncoderRow& row = rows[token.row];
    x.row(t) = w.word.row(row.ids[token.position]) + w.position.row(static_cast<Eigen::Index>(token.position)) +
               w.token_type.row(row.type_ids[token.position]);
  }
  apply_layer_norm(x, w.embedding_norm, eps);

  const auto heads = static_cast<Eigen::Index>(config.num_attention_heads);
  const Eigen::Index head_size = d / heads;
  const float scale = 1.0F / std::sqrt(static_cast<float>(head_size));
  // Left uninitialised and reused by the layers: the row blocks cover its rows and the heads cover
  // its columns, so it is fully overwritten before it is read.
  Matrix context(n, d);
  for (const Layer& layer : w.layers) {
    const Matrix q = apply_linear(x, layer.query);
    const Matrix k = apply_linear(x, layer.key);
    const Matrix v = apply_linear(x, layer.value);
    // The projections above run over the whole chunk, but scores are formed per row, so tokens of
    // different texts never attend to each other and the score matrix grows with one row's length
    // squared.
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto begin = static_cast<Eigen::Index>(starts[r]);
      const auto count = static_cast<Eigen::Index>(starts[r + 1] - starts[r]);
      if (count == 0) continue;
      for (Eigen::Index h = 0; h < heads; ++h) {
        const auto qh = q.block(begin, h * head_size, count, head_size);
        const auto kh = k.block(begin, h * head_size, count, head_size);
        const auto vh = v.block(begin, h * head_size, count, head_size);
        Matrix scores(count, count);
        scores.noalias() = (qh * kh.transpose()) * scale;
        for (Eigen::Index i = 0; i < count; ++i) {
          auto s = scores.row(i);
          // Softmax with the maximum subtracted first: the largest exponent becomes 0, so exp
          // cannot overflow and the sum is at least 1. Scores of 1000 and 1000 become 0 and 0,
          // then 1 and 1, then 0.5 each.
          s.array() = (s.array() - s.maxCoeff()).exp();
          s /= s.sum();
        }
        context.block(begin, h * head_size, count, head_size).noalias() = scores * vh;
      }
    }
    Matrix attended = apply_linear(context, layer.attention_out);
    // Residual before normalisation. x must still hold the layer's input here, so it is not
    // overwritten until the feed-forward step below.
    attended += x;
    apply_layer_norm(attended, layer.attention_norm, eps);

    Matrix inner = apply_linear(attended, layer.intermediate);
    switch (config.hidden_act) {
      case HiddenAct::Gelu:
        // The exact form through erf: an input of 1 gives about 0.841. The tanh form below comes
        // close to it but not to the last digits, so the two are not interchangeable for
        // reproducing a model's vectors.
        inner = inner.unaryExpr([](float a) { return 0.5F * a * (1.0F + std::erf(a * 0.70710678118654752F)); });
        break;
      case HiddenAct::GeluApproximate:
        inner = inner.unaryExpr(
            [](float a) { return 0.5F * a * (1.0F + std::tanh(0.7978845608028654F * (a + 0.044715F * a * a * a))); });
        break;
      case HiddenAct::Relu: inner = inner.cwiseMax(0.0F); break;
    }
    x = apply_linear(inner, layer.output);
    x += attended;
    apply_layer_norm(x, layer.output_norm, eps);
  }

  // Mean over the real tokens (a row without any stays all zero), then unit length.
  std::vector<std::vector<float>> out(rows.size(), std::vector<float>(static_cast<std::size_t>(d), 0.0F));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto begin = static_cast<Eigen::Index>(starts[r]);
    const auto count = static_cast<Eigen::Index>(starts[r + 1] - starts[r]);
    Vector pooled = Vector::Zero(d);
    if (count > 0) pooled = x.middleRows(begin, count).colwise().sum();
    // The lower bounds keep an empty row at 0 / 1e-9 = 0 instead of 0 / 0. For other rows they do
    // not matter: a mean of [3, 4] has norm 5 and becomes [0.6, 0.8].
    pooled /= std::max(static_cast<float>(count), 1e-9F);
    pooled /= std::max(pooled.norm(), 1e-12F);
    std::copy(pooled.data(), pooled.data() + d, out[r].begin());
  }
  return out;
}

}  // namespace

}  // namespace travik::local::bert
