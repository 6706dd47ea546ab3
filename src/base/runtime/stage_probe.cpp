// The stamps behind the stage probes.
#include "base/runtime/stage_probe.h"

#include <chrono>

namespace travik::runtime::probe {

StageTable& stage_table() noexcept {
  static StageTable table;
  return table;
}

bool compiled_in() noexcept {
#ifdef TRAVIK_STAGE_PROBES
  return true;
#else
  return false;
#endif
}

#ifdef TRAVIK_STAGE_PROBES
void mark(Stage stage) noexcept {
  static StageTable& table = stage_table();
  if (!table.on.load(std::memory_order_relaxed)) return;
  auto& slot = table.stamps[static_cast<int>(stage)];
  if (slot.load(std::memory_order_relaxed) != 0) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t unset = 0;
  slot.compare_exchange_strong(unset, now, std::memory_order_acq_rel);
}
#endif

}  // namespace travik::runtime::probe

// For the benchmark's hooks in another extension module (found with dlsym): this copy's table.
extern "C" __attribute__((visibility("default"))) travik::runtime::probe::StageTable* travik_stage_probe_table() {
  return &travik::runtime::probe::stage_table();
}
