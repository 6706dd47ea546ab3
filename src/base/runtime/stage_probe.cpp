// The stamps behind the stage probes.
#include "base/runtime/stage_probe.h"

#include <atomic>
#include <chrono>

namespace travik::runtime::probe {
namespace {

constexpr int kStages = static_cast<int>(Stage::kCount);
std::atomic<bool> g_on{false};
std::atomic<std::int64_t> g_stamps[kStages];

}  // namespace

void reset() noexcept {
  for (auto& stamp : g_stamps) stamp.store(0, std::memory_order_relaxed);
}

bool enable(bool on) noexcept {
  reset();
#ifdef TRAVIK_STAGE_PROBES
  g_on.store(on, std::memory_order_release);
  return true;
#else
  (void)on;
  return false;
#endif
}

std::int64_t stamp(Stage stage) noexcept { return g_stamps[static_cast<int>(stage)].load(std::memory_order_acquire); }

#ifdef TRAVIK_STAGE_PROBES
void mark(Stage stage) noexcept {
  if (!g_on.load(std::memory_order_relaxed)) return;
  auto& slot = g_stamps[static_cast<int>(stage)];
  if (slot.load(std::memory_order_relaxed) != 0) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t unset = 0;
  slot.compare_exchange_strong(unset, now, std::memory_order_acq_rel);
}
#endif

}  // namespace travik::runtime::probe
