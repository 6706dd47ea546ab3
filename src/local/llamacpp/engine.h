#pragma once
// LlamaCppEngine: one loaded GGUF model, shared read-only by the provider's slot and every running generation.
// Generations on one engine take turns, in the order they asked: each runs llama.cpp's worker threads, which
// meet at a spinning barrier after every graph node, so two at once only make both wait for cores.
// Only one engine exists in the process at a time: a process-wide flag, not llama.cpp, decides whether a load may
// start, and the engine gives it back when it goes (after freeing its model). The backend itself is held through a
// lease shared with the other engines on llama.cpp's code.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "local/llamacpp/backend.h"
#include "local/llamacpp/llamacpp_error.h"

struct llama_model;

namespace travik::local::llamacpp {

// The largest context a model gets when no context_length is given: a long-context model must not reserve a
// full-size key-value cache for every call.
inline constexpr std::uint32_t kDefaultContextCap = 8192;

class LlamaCppEngine {
 public:
  LlamaCppEngine(const LlamaCppEngine&) = delete;
  LlamaCppEngine& operator=(const LlamaCppEngine&) = delete;
  ~LlamaCppEngine();  // frees the model, then releases the backend

  llama_model* model() const { return model_; }
  // The loaded file's name ("model.gguf"), or "llamacpp" for a path without one.
  const std::string& model_id() const { return model_id_; }
  std::uint32_t n_ctx() const { return n_ctx_; }

 private:
  friend LlamaCppResult<std::shared_ptr<LlamaCppEngine>> load_model_blocking(const std::filesystem::path&,
                                                                             std::optional<std::uint64_t>,
                                                                             std::optional<std::uint32_t>);
  LlamaCppEngine(std::unique_ptr<BackendLease> lease, llama_model* model, std::string model_id, std::uint32_t n_ctx)
      : lease_(std::move(lease)), model_(model), model_id_(std::move(model_id)), n_ctx_(n_ctx) {}

  std::unique_ptr<BackendLease> lease_;  // first member, so destroyed last
  llama_model* model_;
  std::string model_id_;
  std::uint32_t n_ctx_;
};

// The engine's model id for a path: its last component (invalid UTF-8 replaced), else "llamacpp".
std::string engine_model_id(const std::filesystem::path& path);

// A context length the generation can size its batch with (1 to 2^31 - 1), or the invalid-options error that
// names the option. Absent passes.
LlamaCppResult<void> check_context_length(std::optional<std::uint64_t> context_length);

// Starts the backend, loads the model and sizes its context (`context_length`, already checked, else the
// model's training context capped at kDefaultContextCap). Blocks; run it on the blocking pool.
LlamaCppResult<std::shared_ptr<LlamaCppEngine>> load_model_blocking(const std::filesystem::path& path,
                                                                    std::optional<std::uint64_t> context_length,
                                                                    std::optional<std::uint32_t> n_gpu_layers);

// True while a llama.cpp engine (or a load in progress) exists.
bool backend_in_use();

}  // namespace travik::local::llamacpp
