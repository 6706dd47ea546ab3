// Checkpoint store throughput on a real SQLite file: save and load of a 1 MB checkpoint (awaited through
// the blocking pool, and called directly), a listing of 10,000 checkpoints, with the MessagePack
// encode and decode of the same checkpoint as the floor. The same save and load on the Valkey store run
// when REDIS_URL names a reachable redis-server (they are skipped otherwise), with a listing of 10,000.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "base/runtime/runtime.h"
#include "persist/redb_checkpoint_store.h"
#include "persist/valkey_checkpoint_store.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on asio coroutine frames

namespace {

using namespace travik;
using namespace travik::persist;
namespace fs = std::filesystem;

// Owns a new temporary directory for one benchmark run. Declare it before the store that uses its
// path: locals are destroyed in reverse order, so the store goes before its directory is removed.
class ScratchFile {
 public:
  ScratchFile() {
    std::string pattern = (fs::temp_directory_path() / "travik-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // path it returns points into that buffer until dir_ copies it.
    dir_ = mkdtemp(pattern.data());
  }
  ~ScratchFile() {
    std::error_code ignored;
    // Removing the whole directory also takes any side files the database leaves next to bench.db.
    // The error_code overload reports a failed removal through ignored rather than throwing from
    // the destructor.
    fs::remove_all(dir_, ignored);
  }
  std::string path() const { return (dir_ / "bench.db").string(); }

 private:
  fs::path dir_;
};

// The default id is evaluated anew at each call, so calls that leave it out give checkpoints with
// distinct run ids.
WorkflowCheckpoint checkpoint(std::size_t payload_bytes, Uuid id = Uuid::new_v4()) {
  WorkflowCheckpoint c;
  c.workflow_name = "bench";
  c.run_id = id;
  // A fixed instant, so all checkpoints made here tie on time and differ by run id and payload
  // size.
  c.timestamp = SystemTime(std::chrono::nanoseconds(1'700'000'000'000'000'000));
  // The payload dominates the encoded size. Byte rates below count this string alone, not the
  // small fields around it.
  c.state["payload"] = Json(std::string(payload_bytes, 'x'));
  c.state["step"] = Json(3);
  c.pending_events.push_back({"Tick", Json::parse(R"({"n":1})")});
  c.metadata["user"] = Json("bench");
  return c;
}

constexpr std::size_t kOneMegabyte = 1 << 20;

void BM_EncodeDecode1MB(benchmark::State& state) {
  auto c = checkpoint(kOneMegabyte);
  for (auto _ : state) {
    auto bytes = c.to_msgpack();
    auto back = WorkflowCheckpoint::from_msgpack(*bytes);
    benchmark::DoNotOptimize(back);
  }
  // Twice the payload, as each iteration encodes it once and decodes it once: 2 * 1,048,576 =
  // 2,097,152 bytes.
  state.SetBytesProcessed(state.iterations() * kOneMegabyte * 2);
}
BENCHMARK(BM_EncodeDecode1MB)->Unit(benchmark::kMicrosecond);

void BM_Save1MB(benchmark::State& state) {
  ScratchFile file;
  auto store = *RedbCheckpointStore::open(file.path());
  auto c = checkpoint(kOneMegabyte);
  // Argument 0 calls the store directly and 1 goes through the awaitable, so the gap between the
  // two rows is the cost of awaiting.
  const bool awaited = state.range(0) != 0;
  for (auto _ : state) {
    // The run id stays the same throughout, so each save after the first is for an id already
    // saved.
    auto saved = awaited ? runtime::block_on(store->save(c)) : store->save_now(c);
    if (!saved) state.SkipWithError(saved.error().display().c_str());
  }
  state.SetLabel(awaited ? "awaited (blocking pool)" : "direct");
  state.SetBytesProcessed(state.iterations() * kOneMegabyte);
}
BENCHMARK(BM_Save1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Load1MB(benchmark::State& state) {
  ScratchFile file;
  auto store = *RedbCheckpointStore::open(file.path());
  auto c = checkpoint(kOneMegabyte);
  (void)store->save_now(c);
  const bool awaited = state.range(0) != 0;
  for (auto _ : state) {
    auto loaded = awaited ? runtime::block_on(store->load(c.run_id)) : store->load_now(c.run_id);
    // Two layers to check: the outer result fails on a store error, and the inner value is empty
    // when nothing was found for the id. Either would make the timing meaningless.
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetLabel(awaited ? "awaited (blocking pool)" : "direct");
  state.SetBytesProcessed(state.iterations() * kOneMegabyte);
}
BENCHMARK(BM_Load1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_List10000(benchmark::State& state) {
  ScratchFile file;
  auto store = *RedbCheckpointStore::open(file.path());
  // Relies on the default id for 10,000 different checkpoints. The 64-byte payload keeps the data
  // small, so the number of entries matters more than their size.
  for (int k = 0; k < 10'000; ++k) (void)store->save_now(checkpoint(64));
  for (auto _ : state) {
    auto listed = runtime::block_on(store->list());
    // An exact count works here because the scratch database starts out empty.
    if (!listed || listed->size() != 10'000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond);

// The Valkey store on REDIS_URL, or none (the benchmark is then skipped with the reason).
std::shared_ptr<ValkeyCheckpointStore> valkey_store(benchmark::State& state) {
  const char* url = std::getenv("REDIS_URL");
  if (url == nullptr) {
    // Marking the state as skipped comes before the null return, so callers only need to leave
    // without entering their loop.
    state.SkipWithError("set REDIS_URL to a redis-server to run");
    return nullptr;
  }
  auto store = runtime::block_on(ValkeyCheckpointStore::connect(url));
  if (!store) {
    state.SkipWithError(store.error().display().c_str());
    return nullptr;
  }
  return *store;
}

void BM_ValkeySave1MB(benchmark::State& state) {
  auto store = valkey_store(state);
  if (!store) return;
  // The new run id keeps this checkpoint apart from others on the server, which outlives the
  // benchmark; hence the removal by that id after the loop.
  auto c = checkpoint(kOneMegabyte);
  for (auto _ : state) {
    auto saved = runtime::block_on(store->save(c));
    if (!saved) state.SkipWithError(saved.error().display().c_str());
  }
  (void)runtime::block_on(store->remove(c.run_id));
  state.SetBytesProcessed(state.iterations() * kOneMegabyte);
}
// Wall-clock time is used because waiting for the server's reply takes little CPU time in this
// process.
BENCHMARK(BM_ValkeySave1MB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ValkeyLoad1MB(benchmark::State& state) {
  auto store = valkey_store(state);
  if (!store) return;
  auto c = checkpoint(kOneMegabyte);
  (void)runtime::block_on(store->save(c));
  for (auto _ : state) {
    auto loaded = runtime::block_on(store->load(c.run_id));
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  (void)runtime::block_on(store->remove(c.run_id));
  state.SetBytesProcessed(state.iterations() * kOneMegabyte);
}
BENCHMARK(BM_ValkeyLoad1MB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ValkeyList10000(benchmark::State& state) {
  auto store = valkey_store(state);
  if (!store) return;
  // Ids are kept because each checkpoint is moved into its save, and the cleanup needs them
  // afterwards.
  std::vector<Uuid> ids;
  for (int k = 0; k < 10'000; ++k) {
    auto c = checkpoint(64);
    ids.push_back(c.run_id);
    (void)runtime::block_on(store->save(std::move(c)));
  }
  for (auto _ : state) {
    auto listed = runtime::block_on(store->list());
    // At least, not exactly, 10,000: a shared server may hold checkpoints from elsewhere.
    if (!listed || listed->size() < 10'000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(listed);
  }
  // Removes just the ids saved above, leaving other checkpoints alone, and runs after the loop so
  // that it isn't timed.
  for (const Uuid& id : ids) (void)runtime::block_on(store->remove(id));
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ValkeyList10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
