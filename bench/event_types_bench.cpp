// Interning event-type names: one thread making events by name in turn over working sets of different
// sizes, the way a chain of steps each emitting its own event type does.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "events/event_types.h"

namespace {

void BM_InternNamesInTurn(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0); ++i) names.push_back("E" + std::to_string(i));
  for (const auto& name : names) travik::events::intern_event_type(name);
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(travik::events::intern_event_type(name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_InternNamesInTurn)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
