// The llama.cpp backend is one per process and shared: an engine that goes never frees it under another that
// still runs on it, in either order. Real models of both engines in one process are run by the Python tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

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

}  // namespace
