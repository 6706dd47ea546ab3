// Loading and running an ONNX embedding model.
#include "local/onnx/embed_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/runtime/runtime.h"
#include "local/onnx/external_data.h"
#include "local/onnx/pooling.h"

namespace travik::local::onnx {

namespace {

// A one-line progress display on stderr, redrawn at every tenth of the file.
class StderrProgress final : public models::ProgressCallback {
 public:
  explicit StderrProgress(std::string label) : label_(std::move(label)) {}
  // Without a known total there is no percentage to show, and a zero total would divide by zero,
  // so both draw nothing.
  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    if (!total || *total == 0) return;
    // Multiplied before the integer division: 350 of 1000 bytes gives 3500 / 1000 = 3, shown as
    // 30%. Dividing first would give 0 until the very end.
    const int tenth = static_cast<int>(downloaded * 10 / *total);
    if (tenth == last_) return;
    last_ = tenth;
    // The carriage return redraws over the previous figure; the line is ended only once 100% is
    // reached.
    std::fprintf(stderr, "\r%s: %d%%%s", label_.c_str(), tenth * 10, tenth >= 10 ? "\n" : "");
    std::fflush(stderr);
  }

 private:
  std::string label_;
  // Starts at -1 so that the first report, tenth 0, is drawn too.
  int last_ = -1;
};

// Companion files are downloaded as well but not listed here, as load() opens only these two by
// path.
struct Fetched {
  std::filesystem::path onnx;
  std::filesystem::path tokenizer;
};

// Downloads one file after another and stops at the first failure. Cache and spec are taken by
// value, so the coroutine keeps its own across suspensions.
asio::awaitable<Result<Fetched, std::string>> fetch_all(models::ModelCache cache, EmbedModelSpec spec,
                                                        bool show_progress) {
  // Each file gets a fresh display, because the last tenth drawn belongs to one download. Null
  // means no display.
  auto progress = [&](std::string_view file) -> std::shared_ptr<models::ProgressCallback> {
    if (!show_progress) return nullptr;
    return std::make_shared<StderrProgress>(fmt::format("{}/{}", spec.repo_id, file));
  };
  auto onnx = co_await cache.download(std::string(spec.repo_id), std::string(spec.onnx_file), progress(spec.onnx_file));
  if (!onnx) co_return fail(fmt::format("failed to download {}: {}", spec.onnx_file, onnx.error().display()));
  auto tokenizer = co_await cache.download(std::string(spec.repo_id), "tokenizer.json", progress("tokenizer.json"));
  if (!tokenizer) co_return fail(fmt::format("failed to download tokenizer.json: {}", tokenizer.error().display()));
  for (std::string_view extra : spec.extra_files) {
    auto fetched = co_await cache.download(std::string(spec.repo_id), std::string(extra), progress(extra));
    if (!fetched) co_return fail(fmt::format("failed to download {}: {}", extra, fetched.error().display()));
  }
  co_return Fetched{*onnx, *tokenizer};
}

}  // namespace

// The explicit directory wins, then the environment variable, then the default cache. A given
// cache_dir counts even when it is an empty string, whereas an empty variable is treated as unset.
models::ModelCacheResult<models::ModelCache> embed_model_cache(const std::optional<std::string>& cache_dir,
                                                               std::string_view env_var) {
  if (cache_dir) return models::ModelCache::with_dir(*cache_dir);
  if (!env_var.empty()) {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the copy.
    const char* value = std::getenv(std::string(env_var).c_str());
    if (value != nullptr && *value != '\0') return models::ModelCache::with_dir(value);
  }
  return models::ModelCache::create();
}

Result<std::shared_ptr<EmbedEngine>, std::string> EmbedEngine::load(const EmbedModelSpec& spec,
                                                                    const models::ModelCache& cache, Flavor flavor,
                                                                    bool show_progress) {
  // Blocks the calling thread until all the downloads have ended.
  Result<Fetched, std::string> fetched = runtime::block_on(fetch_all(cache, spec, show_progress));
  if (!fetched) return fail(fetched.error());
  auto tokenizer = tokenizers::Tokenizer::from_file(fetched->tokenizer);
  if (!tokenizer) return fail(fmt::format("tokenizer load failed: {}", tokenizer.error().display()));
  // A machine without the runtime hears how to install it, not a parse failure.
  if (auto version = runtime_version(); !version) return fail(version.error());
  // The file must pass this check before the runtime opens it; refusals from either step carry the
  // same prefix.
  if (auto checked = check_onnx_file(fetched->onnx); !checked) {
    return fail(fmt::format("onnx parse failed: {}", checked.error()));
  }
  auto session = InferenceSession::open(fetched->onnx);
  if (!session) return fail(fmt::format("onnx parse failed: {}", session.error()));
  return std::shared_ptr<EmbedEngine>(new EmbedEngine(std::move(*tokenizer), std::move(*session), spec, flavor));
}

// Results line up with the texts, one vector each. The first failing batch ends the call, and the
// vectors of earlier batches are discarded.
Result<std::vector<std::vector<float>>, EmbedFailure> EmbedEngine::embed_blocking(
    std::span<const std::string> texts, std::optional<std::uint64_t> max_batch_size) const {
  std::vector<std::vector<float>> out;
  if (texts.empty()) return out;
  const std::size_t size = batch_size_for(max_batch_size, texts.size());
  out.reserve(texts.size());
  // The last batch takes what is left: 10 texts at size 4 run as 4, 4 and 2. The size must be at
  // least 1 or the loop would not advance.
  for (std::size_t start = 0; start < texts.size(); start += size) {
    auto batch = embed_batch(texts.subspan(start, std::min(size, texts.size() - start)));
    if (!batch) return fail(std::move(batch.error()));
    for (auto& v : *batch) out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<std::vector<float>>, EmbedFailure> EmbedEngine::embed_batch(
    std::span<const std::string> texts) const {
  auto encodings = tokenizer_.encode_batch(texts, true);
  if (!encodings) {
    return fail(
        EmbedFailure{EmbedFailure::Kind::Embed, fmt::format("tokenize failed: {}", encodings.error().display())});
  }
  // Texts of like length run together, each run padded only to its longest member (a file's fixed padding
  // length never reaches the graph); the vectors go back in the order of the texts.
  std::vector<std::size_t> order(encodings->size());
  // Example: lengths 9, 3, 5 give the order 1, 2, 0 and the sorted lengths 3, 5, 9. If the runs
  // end at 2 and 3, the first run fills out[1] and out[2] and the second fills out[0].
  std::vector<std::size_t> lengths(encodings->size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    // Capped, so texts beyond kMaxLength count as equally long when runs are formed.
    lengths[i] = std::min(used_length((*encodings)[i]), kMaxLength);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
  std::vector<tokenizers::Encoding> sorted;
  std::vector<std::size_t> sorted_lengths;
  sorted.reserve(order.size());
  sorted_lengths.reserve(order.size());
  for (std::size_t i : order) {
    // Moves the encoding out, so the lengths have to be measured before this loop.
    sorted.push_back(std::move((*encodings)[i]));
    sorted_lengths.push_back(lengths[i]);
  }
  // Sized in advance, since the runs write by original position and not in sequence.
  std::vector<std::vector<float>> out(order.size());
  std::size_t start = 0;
  // Each value is the exclusive end of a run and the start of the next.
  for (std::size_t end : length_runs(sorted_lengths)) {
    auto run = embed_run(std::span<const tokenizers::Encoding>(sorted).subspan(start, end - start));
    if (!run) return fail(std::move(run.error()));
    for (std::size_t k = 0; k < run->size() && start + k < end; ++k) out[order[start + k]] = std::move((*run)[k]);
    start = end;
  }
  return out;
}

Result<std::vector<std::vector<float>>, EmbedFailure> EmbedEngine::embed_run(
    std::span<const tokenizers::Encoding> encodings) const {
  auto embed_error = [](std::string detail) {
    return fail(EmbedFailure{EmbedFailure::Kind::Embed, std::move(detail)});
  };
  const BatchInputs inputs = make_batch_inputs(encodings);
  // No row has a token, so the graph is skipped and each text gets a zero vector, which is also
  // left unnormalised.
  if (inputs.length == 0) return std::vector<std::vector<float>>(encodings.size(), std::vector<float>(dim_, 0.0f));
  const auto rows = static_cast<std::int64_t>(inputs.rows);
  const auto cols = static_cast<std::int64_t>(inputs.length);
  // The order ids, mask, types is fixed: the error names below are looked up by the same index.
  // The types go in only when the graph has more than two inputs.
  std::vector<Int64Matrix> tensors{{inputs.ids, rows, cols}, {inputs.mask, rows, cols}};
  if (session_->input_count() > 2) tensors.push_back({inputs.types, rows, cols});

  const char* engine = flavor_ == Flavor::Tract ? "tract" : "onnx";
  // A placeholder error, so that the result can be assigned inside the locked block and read after
  // it.
  Result<FloatTensor, InferenceSession::RunError> output = fail(InferenceSession::RunError{});
  {
    // One run at a time per engine. Only the run is covered; building the inputs, pooling and
    // normalising can overlap between callers.
    std::unique_lock lock(run_mutex_);
    if (poisoned_) {
      return fail(EmbedFailure{EmbedFailure::Kind::MutexPoisoned, "poisoned lock: another task failed inside"});
    }
    // If the run throws, the lock is released during unwinding but the flag stays set, and later
    // calls on this engine are refused. An error that is returned clears the flag, so the engine
    // stays usable.
    poisoned_ = true;  // cleared below unless the run throws
    output = session_->run_first_output(tensors);
    poisoned_ = false;
  }
  if (!output) {
    const auto& e = output.error();
    static constexpr const char* kInputNames[] = {"ids", "mask", "types"};
    switch (e.stage) {
      case InferenceSession::RunStage::Input:
        // The index is clamped to the last name, keeping the lookup inside the array.
        return embed_error(
            fmt::format("{} reshape failed: {}", kInputNames[std::min<std::size_t>(e.input, 2)], e.text));
      case InferenceSession::RunStage::Run: return embed_error(fmt::format("{} run failed: {}", engine, e.text));
      case InferenceSession::RunStage::NoOutput: return embed_error(fmt::format("no outputs from {} graph", engine));
      case InferenceSession::RunStage::Output: return embed_error(fmt::format("output view failed: {}", e.text));
    }
  }
  auto pooled = pool_output(output->shape, output->values, inputs, dim_, cls_pooling_);
  if (!pooled) return embed_error(std::move(pooled.error()));
  // Scales each pooled vector to unit length, so that a dot product of two results is their cosine
  // similarity.
  for (auto& v : *pooled) l2_normalize(v);
  return std::move(*pooled);
}

}  // namespace travik::local::onnx
