#pragma once
// Stage probes: when each stage of one awaited call was reached, on the steady clock, for the stage benchmark
// (bench/stage_bench.py), which makes one call at a time. Compiled in only where TRAVIK_STAGE_PROBES is defined
// (the benchmark tree), and even there each probe is one relaxed load until the benchmark turns them on;
// elsewhere TRAVIK_STAGE is nothing.

#include <atomic>
#include <cstdint>

namespace travik::runtime::probe {

// In the order a call reaches them.
enum class Stage : int {
  kCall,          // the binding hands the call's task to the runtime
  kFirstStep,     // the task's first step begins
  kOnLane,        // the request reaches its HTTP lane
  kSent,          // libcurl has written the request
  kSocketReady,   // the reply's socket is readable
  kTransferDone,  // libcurl has the whole reply
  kTaskEnd,       // the task's last step ends (the reply parsed)
  kHandedBack,    // the outcome is handed to the caller's loop
  kLoopWoken,     // the loop thread takes the outcome up
  kFutureSet,     // the caller's future has its result
  kCount,
};

inline constexpr int kStages = static_cast<int>(Stage::kCount);

// The stamps of one copy of the core: each extension module links its own, and the benchmark's hooks find the
// `travik` module's through its exported travik_stage_probe_table().
struct StageTable {
  std::atomic<bool> on{false};
  // Nanoseconds on the steady clock when each stage was first reached since the last reset, or 0.
  std::atomic<std::int64_t> stamps[kStages] = {};
  void reset() noexcept {
    for (auto& stamp : stamps) stamp.store(0, std::memory_order_relaxed);
  }
};

// This copy's table.
StageTable& stage_table() noexcept;
// False where the probes are not compiled in (every tree but the benchmark one).
bool compiled_in() noexcept;

#ifdef TRAVIK_STAGE_PROBES
void mark(Stage stage) noexcept;  // the first mark since the last reset is kept
#define TRAVIK_STAGE(stage) ::travik::runtime::probe::mark(::travik::runtime::probe::Stage::stage)
#else
#define TRAVIK_STAGE(stage) ((void)0)
#endif

}  // namespace travik::runtime::probe
