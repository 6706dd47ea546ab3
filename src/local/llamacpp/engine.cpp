/*
 * Loads a GGUF model for the one engine the process may hold, and takes it down again.
 * load_model_blocking claims a process-wide flag, takes the backend lease, checks the path and the
 * file, and only then lets llama.cpp open it. Each error return after the claim gives the flag
 * back; on success the engine keeps it until its destructor has freed the model. The context
 * length is not checked during the load, so check_context_length has to run before it.
 */
#include "local/llamacpp/engine.h"

#include <llama.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "base/utf8.h"
#include "local/llamacpp/backend.h"
#include "local/llamacpp/gguf_check.h"

namespace travik::local::llamacpp {

namespace {

std::atomic<bool> backend_flag{false};

// The one-engine flag: held from the start of a load until the engine goes; a failed load gives it back at once.
// The backend itself belongs to the engine's lease, which other engines on llama.cpp's code share.
class BackendToken {
 public:
  static bool acquire() {
    bool expected = false;
    // Test and set are one atomic step, so of two loads racing here only one gets true. The strong
    // form does not fail spuriously, which would refuse a load while the flag is free.
    return backend_flag.compare_exchange_strong(expected, true);
  }
  static void release() { backend_flag.store(false); }
};

}  // namespace

// The lease member goes after this body: the backend outlives the model.
LlamaCppEngine::~LlamaCppEngine() {
  // The model goes before the flag is cleared, so a new load cannot start while this model still
  // holds its memory.
  llama_model_free(model_);
  BackendToken::release();
}

std::string engine_model_id(const std::filesystem::path& path) {
  // A path ending in a slash, such as "models/", has an empty filename and takes the fallback.
  const std::string name = path.filename().native();
  if (name.empty()) return "llamacpp";
  return decode_utf8_lossy(name);
}

LlamaCppResult<void> check_context_length(std::optional<std::uint64_t> context_length) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (context_length && (*context_length == 0 || *context_length > kMax)) {
    return std::unexpected(LlamaCppError::invalid_options(
        fmt::format("context_length must be between 1 and {} tokens, got {}", kMax, *context_length)));
  }
  return {};
}

LlamaCppResult<std::shared_ptr<LlamaCppEngine>> load_model_blocking(const std::filesystem::path& path,
                                                                    std::optional<std::uint64_t> context_length,
                                                                    std::optional<std::uint32_t> n_gpu_layers) {
  if (!BackendToken::acquire()) {
    return std::unexpected(LlamaCppError::model_load("failed to init llama backend: BackendAlreadyInitialized"));
  }
  auto lease = std::make_unique<BackendLease>();

  llama_model_params params = llama_model_default_params();
  if (n_gpu_layers) {
    // Clamped before the cast: 4294967295 would otherwise turn into -1. When the option is absent,
    // llama.cpp's default stays.
    params.n_gpu_layers =
        static_cast<std::int32_t>(std::min<std::uint32_t>(*n_gpu_layers, std::numeric_limits<std::int32_t>::max()));
  }
  const std::string text = path.native();
  // The flag has no owner object until the engine exists, so each later error return has to go
  // through here, or no further load could start. The lease is a local and frees itself.
  auto fail = [](std::string message) {
    BackendToken::release();
    return std::unexpected(LlamaCppError::model_load(std::move(message)));
  };
  if (!valid_utf8(text)) return fail(fmt::format("failed to convert path {} to str", decode_utf8_lossy(text)));
  // c_str() below would end at the first NUL and name a different file.
  if (text.find('\0') != std::string::npos) return fail(fmt::format("null byte in string {}", text));
  // llama.cpp aborts the process on some malformed files rather than failing the load.
  if (auto problem = gguf_file_problem(path)) {
    return fail(problem->unreadable ? "null result from llama cpp"
                                    : fmt::format("invalid GGUF file: {}", problem->text));
  }
  llama_model* model = llama_model_load_from_file(text.c_str(), params);
  if (model == nullptr) return fail("null result from llama cpp");

  std::uint32_t n_ctx = 0;
  if (context_length) {
    // The narrowing keeps the value only because check_context_length has already bounded it.
    n_ctx = static_cast<std::uint32_t>(*context_length);
  } else {
    const std::int32_t trained = llama_model_n_ctx_train(model);
    // A trained length of 131072 gives 8192 and 4096 stays 4096; zero or a negative value gives
    // the cap.
    n_ctx = trained > 0 ? std::min<std::uint32_t>(static_cast<std::uint32_t>(trained), kDefaultContextCap)
                        : kDefaultContextCap;
  }
  // make_shared cannot reach the private constructor; this function can, as a friend.
  return std::shared_ptr<LlamaCppEngine>(new LlamaCppEngine(std::move(lease), model, engine_model_id(path), n_ctx));
}

bool backend_in_use() { return backend_flag.load(); }

}  // namespace travik::local::llamacpp
