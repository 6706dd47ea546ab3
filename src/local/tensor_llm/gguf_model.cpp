// The quantised llama model on llama.cpp: ggml's GGUF reader checks the file, llama.cpp loads the weights,
// and one context holds the key/value cache. The tokenizer, prompt, stop tokens and sampler are the
// engine's own; llama.cpp only turns token ids at positions into logits.
#include "local/tensor_llm/gguf_model.h"

#include <llama.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "local/llamacpp/backend.h"
#include "local/llamacpp/gguf_check.h"

namespace travik::local::tensor_llm {
namespace {

class LlamaCppModel final : public QuantizedLlama {
 public:
  LlamaCppModel(std::unique_ptr<llamacpp::BackendLease> lease, llama_model* model, llama_context* context)
      : lease_(std::move(lease)),
        model_(model),
        context_(context),
        vocab_(llama_vocab_n_tokens(llama_model_get_vocab(model))) {}
  ~LlamaCppModel() override {
    // The context refers to the model: it goes first.
    llama_free(context_);
    llama_model_free(model_);
  }

  std::size_t vocab_size() const override { return static_cast<std::size_t>(vocab_); }

  Result<std::vector<float>, Failure> forward(std::span<const std::uint32_t> tokens, std::size_t start) override {
    if (tokens.empty()) return fail(Failure{Step::TensorCreation, "no tokens"});
    for (std::uint32_t token : tokens) {
      if (token >= static_cast<std::uint32_t>(vocab_)) {
        return fail(
            Failure{Step::TensorCreation, fmt::format("token id {} outside the vocabulary of {}", token, vocab_)});
      }
    }
    // Position 0 starts a new sequence: the cache of the previous generation is dropped.
    if (start == 0) llama_memory_clear(llama_get_memory(context_), true);
    llama_batch batch = llama_batch_init(static_cast<std::int32_t>(tokens.size()), 0, 1);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      batch.token[i] = static_cast<llama_token>(tokens[i]);
      batch.pos[i] = static_cast<llama_pos>(start + i);
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = i + 1 == tokens.size();
    }
    batch.n_tokens = static_cast<std::int32_t>(tokens.size());
    const std::int32_t status = llama_decode(context_, batch);
    llama_batch_free(batch);
    if (status != 0) return fail(Failure{Step::Forward, fmt::format("llama_decode returned {}", status)});
    const float* logits = llama_get_logits_ith(context_, -1);
    if (logits == nullptr) return fail(Failure{Step::LastRow, "no logits for the last position"});
    return std::vector<float>(logits, logits + vocab_);
  }

 private:
  std::unique_ptr<llamacpp::BackendLease> lease_;  // first member, so the backend outlives the model
  llama_model* model_;
  llama_context* context_;
  std::int32_t vocab_;
};

}  // namespace

CandleResult<std::unique_ptr<QuantizedLlama>> load_gguf_model(const std::filesystem::path& path,
                                                              std::size_t context_length) {
  auto lease = std::make_unique<llamacpp::BackendLease>();
  const std::string file = path.native();
  if (std::FILE* opened = std::fopen(file.c_str(), "rb")) {
    std::fclose(opened);
  } else {
    return fail(CandleLlmError::model_load(fmt::format("cannot open {}: {}", file, std::strerror(errno))));
  }
  // ggml's reader checks header, metadata and tensor index; then what llama.cpp would abort on.
  if (auto problem = llamacpp::gguf_file_problem(path)) {
    return fail(CandleLlmError::model_load(fmt::format("GGUF parse error: {}", problem->text)));
  }

  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(file.c_str(), model_params);
  if (model == nullptr) {
    return fail(CandleLlmError::model_load("model weight load error: llama.cpp could not build the model"));
  }
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = static_cast<std::uint32_t>(context_length);
  // The prompt pass takes the whole (fitted) prompt in one batch.
  context_params.n_batch = static_cast<std::uint32_t>(context_length);
  context_params.no_perf = true;
  context_params.n_threads = llamacpp::worker_threads(context_params.n_threads);
  context_params.n_threads_batch = llamacpp::worker_threads(context_params.n_threads_batch);
  llama_context* context = llama_init_from_model(model, context_params);
  if (context == nullptr) {
    llama_model_free(model);
    return fail(CandleLlmError::model_load("model weight load error: cannot create a context"));
  }
  return std::unique_ptr<QuantizedLlama>(new LlamaCppModel(std::move(lease), model, context));
}

}  // namespace travik::local::tensor_llm
