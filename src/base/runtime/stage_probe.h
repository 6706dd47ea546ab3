#pragma once
// Stage probes: when each stage of one awaited call was reached, on the steady clock, for the stage benchmark
// (bench/stage_bench.py), which makes one call at a time. Compiled in only where TRAVIK_STAGE_PROBES is defined
// (the benchmark tree), and even there each probe is one relaxed load until the benchmark turns them on;
// elsewhere TRAVIK_STAGE is nothing.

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

// Turns the probes on or off and clears every stamp; false when they are not compiled in.
bool enable(bool on) noexcept;
// Clears every stamp (before a call).
void reset() noexcept;
// Nanoseconds on the steady clock when `stage` was first reached since the last reset, or 0.
std::int64_t stamp(Stage stage) noexcept;

#ifdef TRAVIK_STAGE_PROBES
void mark(Stage stage) noexcept;  // the first mark since the last reset is kept
#define TRAVIK_STAGE(stage) ::travik::runtime::probe::mark(::travik::runtime::probe::Stage::stage)
#else
#define TRAVIK_STAGE(stage) ((void)0)
#endif

}  // namespace travik::runtime::probe
