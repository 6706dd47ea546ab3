// The llama.cpp backend is one per process and shared: an engine that goes never frees it under another that
// still runs on it, in either order. Real models of both engines in one process are run by the Python tests.
#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "local/llamacpp/backend.h"
#include "local/llamacpp/engine.h"

namespace {

namespace ll = travik::local::llamacpp;

TEST(LlamaBackend, HeldWhileAnyHolderLivesInEitherOrder) {
  for (bool first_goes_first : {true, false}) {
    const std::size_t before = ll::backend_leases();
    auto first = std::make_unique<ll::BackendLease>();
    auto second = std::make_unique<ll::BackendLease>();
    EXPECT_EQ(ll::backend_leases(), before + 2);
    (first_goes_first ? first : second).reset();
    EXPECT_EQ(ll::backend_leases(), before + 1) << first_goes_first;
    (first_goes_first ? second : first).reset();
    EXPECT_EQ(ll::backend_leases(), before) << first_goes_first;
  }
}

TEST(LlamaBackend, AFailedLoadGivesBackTheFlagAndItsLease) {
  const std::size_t before = ll::backend_leases();
  ll::BackendLease other_engine;  // the tensor-library engine holding the backend
  auto failed = ll::load_model_blocking("/nonexistent/model.gguf", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "llama.cpp model load failed: null result from llama cpp");
  EXPECT_FALSE(ll::backend_in_use());
  EXPECT_EQ(ll::backend_leases(), before + 1);
}

// Workers beyond the cores the thread may run on spin against each other: the count is capped by the affinity mask.
TEST(LlamaBackend, WorkerThreadsNeverOutnumberTheAllowedCores) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int cores = CPU_COUNT(&all);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  const std::vector<std::tuple<int, std::int32_t, std::int32_t>> cases = {
      // allowed cores (0: all of them), wanted, expected
      {1, 4, 1}, {1, 1, 1}, {1, 0, 1}, {0, 1, 1}, {0, 4, std::min(cores, 4)}, {0, 64, std::min(cores, 64)},
  };
  for (const auto& [allowed, wanted, expected] : cases) {
    std::int32_t got = -1;
    // On a thread of its own, so the narrowed mask never reaches the other tests.
    std::thread([&, allowed = allowed, wanted = wanted] {
      if (allowed == 1) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      }
      got = ll::worker_threads(wanted);
    }).join();
    EXPECT_EQ(got, expected) << allowed << " " << wanted;
  }
}

}  // namespace
