// ModelManager: the registry, the reservation that a load holds, and least-recently-used eviction.

#include "models/model_manager.h"

#include <fmt/format.h>

namespace travik::models {

using llm::LlmResult;
using llm::TravikError;

namespace {

// The comparison subtracts instead of adding, so it cannot wrap: with `a` at kUnlimited - 5 and
// `b` at 10, the result is kUnlimited.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > ModelManager::kUnlimited - b ? ModelManager::kUnlimited : a + b;
}

TravikError not_registered(const std::string& id) {
  return TravikError::validation(fmt::format("model '{}' is not registered", id));
}

TravikError busy(const std::string& id) {
  return TravikError::validation(fmt::format("model '{}' is being loaded or replaced", id));
}

// True when `a` was used strictly before `b`.
bool older(const auto& a, const auto& b) {
  // An absent time is older than any present one. Two absent times are not older than each other,
  // so the eviction scan keeps the first it met.
  if (!a.last_used) return b.last_used.has_value();
  return b.last_used && *a.last_used < *b.last_used;
}

}  // namespace

// Gigabytes win over bytes when both are given, and neither means no limit. For example, 1.5 gives
// 1610612736 bytes.
std::uint64_t ModelManager::budget_from(std::optional<double> gigabytes, std::optional<std::uint64_t> bytes) {
  if (!gigabytes) return bytes.value_or(kUnlimited);
  const double product = *gigabytes * 1073741824.0;
  // Written as a negation so that NaN, which fails every comparison, gives 0 just like zero and
  // negative values.
  if (!(product > 0)) return 0;
  // This bound is 2^64; converting a double that large to a 64-bit integer would be undefined
  // behaviour.
  if (product >= 18446744073709551616.0) return kUnlimited;
  return static_cast<std::uint64_t>(product);
}

// The estimate a load has reserved: released when the load ends, also when its task is cancelled while
// the model's load() runs.
class ModelManager::Reservation {
 public:
  Reservation(ModelManager& manager, std::string id) : manager_(&manager), id_(std::move(id)) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    // A null manager means finish_locked() has already run, so the count is not lowered twice.
    if (!manager_) return;
    std::lock_guard lock(manager_->mutex_);
    finish_locked(false);
  }
  // Ends the reservation under the caller's lock; a successful load marks the model loaded.
  void finish_locked(bool loaded) {
    // The caller must hold the manager's mutex. Without success only the in-flight count drops, so
    // the estimate stops counting unless another load of the same model is still running.
    auto it = manager_->models_.find(id_);
    if (it != manager_->models_.end()) {
      --it->second.loads_in_flight;
      if (loaded) {
        it->second.loaded = true;
        it->second.last_used = manager_->tick_locked();
      }
    }
    manager_ = nullptr;
  }

 private:
  ModelManager* manager_;
  std::string id_;
};

std::uint64_t ModelManager::used_locked() const {
  std::uint64_t used = 0;
  for (const auto& [id, entry] : models_) {
    // Each entry counts once, however many loads of it are in flight. A model being evicted still
    // counts until its unload has succeeded.
    if (entry.loaded || entry.loads_in_flight > 0) used = saturating_add(used, entry.vram_estimate);
  }
  return used;
}

// Strictly increasing readings, so two uses never tie.
ModelManager::Clock::time_point ModelManager::tick_locked() {
  auto now = Clock::now();
  // If the clock reads 100 twice, the second caller gets 101.
  if (now <= last_tick_) now = last_tick_ + Clock::duration(1);
  last_tick_ = now;
  return now;
}

asio::awaitable<LlmResult<void>> ModelManager::register_model(std::string id, std::shared_ptr<llm::LocalModel> model,
                                                              std::uint64_t vram_estimate) {
  if (!model) co_return std::unexpected(TravikError::validation(fmt::format("model '{}' is not a local model", id)));
  std::shared_ptr<llm::LocalModel> old_model;
  {
    std::lock_guard lock(mutex_);
    auto it = models_.find(id);
    // A model in the middle of a load or replacement is refused at once rather than waited for.
    if (it != models_.end() && (it->second.loads_in_flight > 0 || it->second.replacing))
      co_return std::unexpected(busy(id));
    if (it == models_.end() || !it->second.loaded) {
      models_[id] = Entry{std::move(model), vram_estimate};
      co_return LlmResult<void>();
    }
    // The flag keeps load() and the eviction scan away from this entry while the mutex is released
    // for the unload below.
    it->second.replacing = true;
    old_model = it->second.model;
  }
  // The old model is loaded: unload it before it leaves the books.
  auto unloaded = co_await old_model->unload();
  std::lock_guard lock(mutex_);
  // The entry is looked up again because the map may have changed during the suspension. On
  // failure the old model stays registered and loaded; on success a fresh Entry replaces it, which
  // also drops the flag.
  auto& entry = models_[id];
  if (!unloaded) {
    entry.replacing = false;
    co_return std::unexpected(unloaded.error());
  }
  entry = Entry{std::move(model), vram_estimate};
  co_return LlmResult<void>();
}

asio::awaitable<LlmResult<void>> ModelManager::load(std::string id) {
  std::shared_ptr<llm::LocalModel> model;
  std::optional<Reservation> reservation;
  {
    // A unique_lock, since the eviction below has to release the mutex while it awaits an unload.
    std::unique_lock lock(mutex_);
    auto it = models_.find(id);
    if (it == models_.end()) co_return std::unexpected(not_registered(id));
    if (it->second.replacing) co_return std::unexpected(busy(id));
    if (it->second.loaded) {
      it->second.last_used = tick_locked();
      co_return LlmResult<void>();
    }
    const std::uint64_t need = it->second.vram_estimate;
    // Tested before the loop so that a model that can never fit does not push others out first.
    if (need > budget_bytes_) {
      co_return std::unexpected(TravikError::validation(
          fmt::format("model '{}' requires {} bytes but total budget is only {} bytes", id, need, budget_bytes_)));
    }
    // Each turn evicts at most one model, then judges everything afresh, because other tasks may
    // have run meanwhile. With a budget of 10, A (6, older) and B (3) loaded, a load of C (5) sees
    // 9 + 5 = 14 and evicts A; the next turn sees 3 + 5 = 8 and reserves.
    for (;;) {
      auto entry = models_.find(id);
      if (entry == models_.end() || entry->second.replacing) co_return std::unexpected(busy(id));
      if (entry->second.loaded) {
        entry->second.last_used = tick_locked();
        co_return LlmResult<void>();
      }
      const std::uint64_t used = used_locked();
      // A load of this id already in flight holds the reservation for both.
      if (entry->second.loads_in_flight > 0 || saturating_add(used, need) <= budget_bytes_) {
        // Counting the load before the mutex is released makes other loads see this estimate as
        // used, so two loads cannot both claim the same free bytes.
        ++entry->second.loads_in_flight;
        reservation.emplace(*this, id);
        model = entry->second.model;
        break;
      }
      // The least recently used loaded model; an absent time is the oldest, ties go to the first met.
      const std::string* victim_id = nullptr;
      Entry* victim = nullptr;
      for (auto& [other_id, other] : models_) {
        if (!other.loaded || other.replacing || other_id == id) continue;
        if (!victim || older(other, *victim)) {
          victim = &other;
          victim_id = &other_id;
        }
      }
      // Models that are still loading or being replaced use budget but cannot be victims, so the
      // scan can come up empty although memory is in use.
      if (!victim) {
        co_return std::unexpected(TravikError::validation(
            fmt::format("cannot free enough VRAM to load model '{}' (need {}, used {}, budget {})", id, need, used,
                        budget_bytes_)));
      }
      // The id and the shared pointer are copied while the mutex is held, since `victim` and
      // `victim_id` point into the map and may not survive the unlock.
      std::string evicted = *victim_id;
      auto victim_model = victim->model;
      lock.unlock();
      auto unloaded = co_await victim_model->unload();
      if (!unloaded) co_return std::unexpected(unloaded.error());
      lock.lock();
      // The pointer comparison leaves the entry alone if another model was registered under that
      // id during the unload.
      if (auto again = models_.find(evicted); again != models_.end() && again->second.model == victim_model) {
        again->second.loaded = false;
        again->second.last_used.reset();
      }
    }
  }
  auto loaded = co_await model->load();
  std::lock_guard lock(mutex_);
  // Dropping the reservation and marking the model loaded happen under one lock, so its estimate
  // never briefly leaves the total. This also disarms the destructor, which would otherwise lock
  // the mutex again in the reset below.
  reservation->finish_locked(static_cast<bool>(loaded));
  reservation.reset();
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return LlmResult<void>();
}

asio::awaitable<LlmResult<void>> ModelManager::unload(std::string id) {
  std::shared_ptr<llm::LocalModel> model;
  {
    std::lock_guard lock(mutex_);
    auto it = models_.find(id);
    if (it == models_.end()) co_return std::unexpected(not_registered(id));
    // Unloading a model that is not loaded succeeds without calling it.
    if (!it->second.loaded) co_return LlmResult<void>();
    model = it->second.model;
  }
  auto unloaded = co_await model->unload();
  if (!unloaded) co_return std::unexpected(unloaded.error());
  std::lock_guard lock(mutex_);
  // The mutex was free during the unload, so the state is cleared only if the id still names the
  // model that was unloaded.
  if (auto it = models_.find(id); it != models_.end() && it->second.model == model) {
    it->second.loaded = false;
    it->second.last_used.reset();
  }
  co_return LlmResult<void>();
}

bool ModelManager::is_loaded(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = models_.find(id);
  return it != models_.end() && it->second.loaded;
}

std::uint64_t ModelManager::used_bytes() const {
  std::lock_guard lock(mutex_);
  return used_locked();
}

std::uint64_t ModelManager::available_bytes() const {
  const std::uint64_t used = used_bytes();
  // The comparison comes first because the unsigned subtraction would wrap to a huge value if use
  // exceeded the budget.
  return used >= budget_bytes_ ? 0 : budget_bytes_ - used;
}

std::vector<ModelStatus> ModelManager::status() const {
  std::lock_guard lock(mutex_);
  std::vector<ModelStatus> out;
  out.reserve(models_.size());
  // A model whose first load is still running is reported as not loaded, although used_bytes()
  // already includes its estimate.
  for (const auto& [id, entry] : models_) out.push_back({id, entry.loaded, entry.vram_estimate});
  return out;
}

}  // namespace travik::models
