#pragma once
// ModelManager: local models registered under ids with an estimate of the memory each needs while
// loaded, loaded within one byte budget; a load that does not fit first unloads the least recently used
// loaded models. The manager keeps its own view of what is loaded and never asks a model.
//
// A load reserves its estimate before the model's load() is awaited, so loads running at the same time
// can never together pass the budget: a model counts against the budget while it loads and while it is
// loaded. Registering again an id whose model is loaded first unloads that model (a model still
// loading refuses), so no loaded model is ever dropped from the books.
//
// Shared between tasks through std::shared_ptr; all operations may run concurrently, and the caller keeps
// the manager alive until each operation it started has ended. The registry lock
// is held only while entries are read or written, never while a model's load() or unload() runs.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm/error.h"
#include "llm/local_model.h"

namespace travik::models {

struct ModelStatus {
  std::string id;
  bool loaded = false;
  std::uint64_t vram_estimate = 0;

  friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
};

class ModelManager {
 public:
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  explicit ModelManager(std::uint64_t budget_bytes) : budget_bytes_(budget_bytes) {}

  // The budget from a size in GiB, which wins, or in bytes; with neither, unlimited. GiB × 2^30 bytes
  // are rounded towards zero and held within 0 and 2^64 − 1 (NaN gives 0).
  static std::uint64_t budget_from(std::optional<double> gigabytes, std::optional<std::uint64_t> bytes);

  std::uint64_t budget_bytes() const { return budget_bytes_; }

  // Stores the model under `id` (any text), not loaded. A null model is refused (Validation). When the
  // id's current model is loaded it is unloaded first, and that unload's error is returned with the old
  // entry kept; while the id's model is being loaded or replaced, registering fails (Validation).
  asio::awaitable<llm::LlmResult<void>> register_model(std::string id, std::shared_ptr<llm::LocalModel> model,
                                                       std::uint64_t vram_estimate);

  // Loads the model, evicting least recently used models as needed; a loaded model is only marked used.
  // Validation errors: "model '{}' is not registered", "model '{}' requires {} bytes but total budget is
  // only {} bytes", "cannot free enough VRAM to load model '{}' (need {}, used {}, budget {})"; a
  // model's own load or a victim's unload error is passed on unchanged.
  asio::awaitable<llm::LlmResult<void>> load(std::string id);
  asio::awaitable<llm::LlmResult<void>> ensure_loaded(std::string id) { return load(std::move(id)); }
  // Unloads a loaded model; a registered model that is not loaded succeeds at once.
  asio::awaitable<llm::LlmResult<void>> unload(std::string id);

  bool is_loaded(const std::string& id) const;
  // Estimates of loaded models and of loads in flight, saturating at 2^64 - 1.
  std::uint64_t used_bytes() const;
  std::uint64_t available_bytes() const;
  // One row per registered id, in unspecified order.
  std::vector<ModelStatus> status() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::shared_ptr<llm::LocalModel> model;
    std::uint64_t vram_estimate = 0;
    bool loaded = false;
    std::optional<Clock::time_point> last_used;
    int loads_in_flight = 0;  // each holds the estimate reserved until it ends
    bool replacing = false;   // register_model is unloading the model to replace it
  };

  class Reservation;

  std::uint64_t used_locked() const;
  Clock::time_point tick_locked();

  const std::uint64_t budget_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> models_;
  Clock::time_point last_tick_{};
};

}  // namespace travik::models
