// ModelManager with fake local models: the budget, least-recently-used eviction, failures passed on,
// re-registration, and the reservation that keeps concurrent loads within the budget.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <limits>

#include "base/runtime/runtime.h"
#include "models/model_manager.h"
#include "support/run_task.h"

namespace travik::models {
namespace {

using llm::LlmResult;
using llm::TravikError;

// Drives a ModelManager through fakes whose counters, injectable errors and optional timer gate
// show when the manager calls a model and what it does with the answer. Each test builds a Fixture
// with a byte budget, registers fakes with size estimates, runs the manager's coroutines to
// completion through testing::run, then compares loaded ids and byte counts. The fixture and the
// manager share each fake, so a test can change its errors or gate between calls. The last two
// tests suspend a load half-way, to check that its estimate counts before the model is loaded and
// is given back if the load is destroyed.
class FakeModel final : public llm::LocalModel {
 public:
  int load_calls = 0;
  int unload_calls = 0;
  std::optional<TravikError> load_error;
  std::optional<TravikError> unload_error;
  asio::steady_timer* gate = nullptr;  // load() waits until the timer is cancelled

  asio::awaitable<LlmResult<void>> load() override {
    ++load_calls;
    // The result of the wait is dropped, so cancelling the timer does not fail the load: it goes
    // on to the load_error check below.
    if (gate) co_await gate->async_wait(travik::runtime::use_tuple);
    if (load_error) co_return std::unexpected(*load_error);
    loaded_ = true;
    co_return LlmResult<void>();
  }
  asio::awaitable<LlmResult<void>> unload() override {
    ++unload_calls;
    // Returns before loaded_ changes, so a failed unload leaves the fake loaded, though the call
    // has been counted.
    if (unload_error) co_return std::unexpected(*unload_error);
    loaded_ = false;
    co_return LlmResult<void>();
  }
  asio::awaitable<bool> is_loaded() override { co_return loaded_; }

 private:
  bool loaded_ = false;
};

struct Fixture {
  explicit Fixture(std::uint64_t budget) : manager(budget) {}
  ModelManager manager;
  std::map<std::string, std::shared_ptr<FakeModel>> models;

  std::shared_ptr<FakeModel> add(const std::string& id, std::uint64_t estimate) {
    auto model = std::make_shared<FakeModel>();
    models[id] = model;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(testing::run(manager.register_model(id, model, estimate)));
    return model;
  }
  LlmResult<void> load(const std::string& id) { return testing::run(manager.load(id)); }
  LlmResult<void> unload(const std::string& id) { return testing::run(manager.unload(id)); }
  // Asks the manager, not the fakes. The ids come out in the map's sorted order, not load order,
  // so expected lists must be sorted.
  std::vector<std::string> loaded() {
    std::vector<std::string> out;
    for (const auto& [id, model] : models)
      if (manager.is_loaded(id)) out.push_back(id);
    return out;
  }
};

TEST(ModelManager, EvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* what;
    std::vector<std::string> loads;  // in order
    std::vector<std::string> loaded_after;
  } cases[] = {
      {"c evicts a", {"a", "b", "c"}, {"b", "c"}},
      {"touching a makes b the oldest", {"a", "b", "a", "c"}, {"a", "c"}},
      {"reloading an evicted model evicts the next", {"a", "b", "c", "a"}, {"a", "c"}},
  };
  for (const auto& c : cases) {
    // Two estimates of 4 fit in 10 and a third would make 12, so loading a third model evicts
    // exactly one. For a, b, c, a: c pushes out a, then a pushes out b, leaving a and c with 8
    // bytes used.
    Fixture f(10);
    for (const char* id : {"a", "b", "c"}) f.add(id, 4);
    for (const auto& id : c.loads) ASSERT_TRUE(f.load(id)) << c.what << ": " << id;
    EXPECT_EQ(f.loaded(), c.loaded_after) << c.what;
    EXPECT_EQ(f.manager.used_bytes(), 8u) << c.what;
    EXPECT_EQ(f.manager.available_bytes(), 2u) << c.what;
  }
}

TEST(ModelManager, BudgetEdges) {
  {
    Fixture f(0);
    f.add("m", 5);
    f.add("zero", 0);
    auto refused = f.load("m");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid input: model 'm' requires 5 bytes but total budget is only 0 bytes");
    // The refusal comes from comparing the estimate with the whole budget, before the model is
    // touched.
    EXPECT_EQ(f.models["m"]->load_calls, 0);
    EXPECT_TRUE(f.load("zero"));
  }
  {
    // Evicting one model is not enough here: 3 bytes would stay in use and 3 + 10 exceeds 10, so
    // eviction must go on until both are gone.
    Fixture f(10);
    f.add("a", 3);
    f.add("b", 3);
    f.add("whole", 10);
    ASSERT_TRUE(f.load("a") && f.load("b"));
    ASSERT_TRUE(f.load("whole"));
    EXPECT_EQ(f.loaded(), std::vector<std::string>{"whole"});
    EXPECT_EQ(f.manager.available_bytes(), 0u);
  }
  {
    Fixture f(ModelManager::kUnlimited);
    // Two halves still fit within kUnlimited, but from the third load on the true sum exceeds it.
    // All five must stay loaded, so an unlimited budget evicts nothing even when the count is
    // saturated.
    for (int k = 0; k < 5; ++k) f.add("m" + std::to_string(k), ModelManager::kUnlimited / 2);
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(f.load("m" + std::to_string(k)));
    EXPECT_EQ(f.loaded().size(), 5u);
    EXPECT_EQ(f.manager.used_bytes(), ModelManager::kUnlimited);  // saturates, never wraps
    EXPECT_EQ(f.manager.available_bytes(), 0u);
  }
}

TEST(ModelManager, BudgetFromGigabytesOrBytes) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> gigabytes;
    std::optional<std::uint64_t> bytes;
    std::uint64_t budget;
  };
  // A gigabyte is 2^30 bytes, so 1.5 gives 1610612736. A gigabyte value that is present decides
  // even when it is zero or NaN, hence 0 rather than 7 in those rows. 2^64 is one more than a
  // uint64_t holds, and converting such a double directly would be undefined behaviour, so it has
  // to be clamped first.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ModelManager::kUnlimited},
      {std::nullopt, 7, 7},
      {1.0, 7, 1073741824},  // gigabytes win
      {1.5, std::nullopt, 1610612736},
      {1e-9, std::nullopt, 1},  // 1.07 bytes, rounded towards zero
      {1e-10, std::nullopt, 0},
      {0.0, 7, 0},
      {-2.0, std::nullopt, 0},
      {kNan, 7, 0},
      {16.0 * 1024 * 1024 * 1024, std::nullopt, ModelManager::kUnlimited},  // exactly 2^64
      {kInf, std::nullopt, ModelManager::kUnlimited},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ModelManager::budget_from(c.gigabytes, c.bytes), c.budget)
        << (c.gigabytes ? std::to_string(*c.gigabytes) : "none") << " " << (c.bytes ? *c.bytes : 0);
}

TEST(ModelManager, CallsModelsOnlyWhenNeeded) {
  Fixture f(100);
  auto a = f.add("a", 10);
  ASSERT_TRUE(f.unload("a"));  // not loaded: nothing called
  EXPECT_EQ(a->unload_calls, 0);
  ASSERT_TRUE(f.load("a"));
  ASSERT_TRUE(f.load("a"));  // loaded: only touched
  EXPECT_EQ(a->load_calls, 1);
  ASSERT_TRUE(f.unload("a"));
  EXPECT_EQ(a->unload_calls, 1);
  EXPECT_FALSE(f.manager.is_loaded("a"));

  EXPECT_FALSE(f.manager.is_loaded("ghost"));
  // The three entry points must refuse an unknown id with the same message.
  for (auto result : {f.load("ghost"), f.unload("ghost"), testing::run(f.manager.ensure_loaded("ghost"))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid input: model 'ghost' is not registered");
  }
  EXPECT_TRUE(ModelManager(5).status().empty());
}

TEST(ModelManager, FailuresArePassedOnUnchanged) {
  Fixture f(10);
  auto a = f.add("a", 6);
  auto b = f.add("b", 6);
  ASSERT_TRUE(f.load("a"));
  // Loading b needs 6 + 6 = 12 bytes, so a has to go first. Its unload error becomes the result of
  // b's load, and b itself is never called.
  a->unload_error = TravikError::provider("fake", "stuck");
  auto blocked = f.load("b");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "fake error: stuck");
  EXPECT_EQ(f.loaded(), std::vector<std::string>{"a"});
  EXPECT_EQ(b->load_calls, 0);

  a->unload_error.reset();
  b->load_error = TravikError::validation("bad weights");
  auto failed = f.load("b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "invalid input: bad weights");
  EXPECT_TRUE(f.loaded().empty());        // a was evicted before b failed
  EXPECT_EQ(f.manager.used_bytes(), 0u);  // the failed load's reservation is gone
}

TEST(ModelManager, ReRegisteringALoadedIdUnloadsTheOldModel) {
  Fixture f(10);
  auto old_model = f.add("m", 6);
  ASSERT_TRUE(f.load("m"));
  auto new_model = std::make_shared<FakeModel>();
  ASSERT_TRUE(testing::run(f.manager.register_model("m", new_model, 3)));
  EXPECT_EQ(old_model->unload_calls, 1);
  // The replacement starts out unloaded with its own estimate of 3, and the old model's 6 bytes
  // are no longer counted.
  EXPECT_EQ(f.manager.status(), (std::vector<ModelStatus>{{"m", false, 3}}));
  EXPECT_EQ(f.manager.used_bytes(), 0u);

  // When the old model cannot be unloaded, it stays registered and loaded.
  ASSERT_TRUE(f.load("m"));
  // new_model is the registered and loaded one by now, so it is its unload that must block the
  // next registration.
  new_model->unload_error = TravikError::provider("fake", "stuck");
  auto refused = testing::run(f.manager.register_model("m", std::make_shared<FakeModel>(), 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.manager.status(), (std::vector<ModelStatus>{{"m", true, 3}}));

  auto null_model = testing::run(f.manager.register_model("n", nullptr, 1));
  ASSERT_FALSE(null_model);
  EXPECT_EQ(null_model.error().display(), "invalid input: model 'n' is not a local model");
  // Only m is listed: the refused null model left no entry behind.
  EXPECT_EQ(f.manager.status().size(), 1u);
}

TEST(ModelManager, ALoadInFlightHoldsItsEstimate) {
  Fixture f(10);
  auto a = f.add("a", 6);
  auto b = f.add("b", 6);
  auto outcome = testing::run([&]() -> asio::awaitable<std::pair<LlmResult<void>, LlmResult<void>>> {
    auto executor = co_await asio::this_coro::executor;
    // A timer that never expires by itself, so a's load stays suspended until gate.cancel().
    asio::steady_timer gate(executor, std::chrono::steady_clock::time_point::max());
    a->gate = &gate;
    std::optional<LlmResult<void>> first;
    // The handler and the fake refer to first and gate in this coroutine's frame, so the coroutine
    // must not return before the load has finished; the loop after the cancel sees to that.
    asio::co_spawn(executor, f.manager.load("a"), [&](std::exception_ptr, LlmResult<void> r) { first = r; });
    co_await asio::post(executor, asio::use_awaitable);  // a is now inside its load()
    EXPECT_EQ(f.manager.used_bytes(), 6u);
    // a is still loading, so it cannot be evicted to make room, and 6 + 6 exceeds 10. The load is
    // refused at once instead of waiting for a.
    auto second = co_await f.manager.load("b");  // must not fit beside a's reservation
    gate.cancel();
    while (!first) co_await asio::post(executor, asio::use_awaitable);
    co_return std::make_pair(*first, second);
  }());
  EXPECT_TRUE(outcome.first);
  ASSERT_FALSE(outcome.second);
  EXPECT_EQ(outcome.second.error().display(),
            "invalid input: cannot free enough VRAM to load model 'b' (need 6, used 6, budget 10)");
  EXPECT_EQ(b->load_calls, 0);
  EXPECT_EQ(f.loaded(), std::vector<std::string>{"a"});
}

TEST(ModelManager, ACancelledLoadReleasesItsReservation) {
  Fixture f(10);
  auto a = f.add("a", 6);
  {
    asio::io_context io;
    asio::steady_timer gate(io, std::chrono::steady_clock::time_point::max());
    a->gate = &gate;
    asio::co_spawn(io, f.manager.load("a"), asio::detached);
    // Runs one handler, which takes the load as far as its gate. A plain run() would not return,
    // since the timer never expires.
    io.run_one();
    EXPECT_EQ(f.manager.used_bytes(), 6u);
    // Destroying the context destroys the suspended load, as a cancelled task would be.
  }
  // The coroutine was destroyed at its suspension point, so nothing after that co_await ran: the
  // reservation has to be released by a destructor in the coroutine's frame. The fake's gate now
  // points to a destroyed timer, so a must not be loaded again in this test.
  EXPECT_EQ(f.manager.used_bytes(), 0u);
  EXPECT_FALSE(f.manager.is_loaded("a"));
}

}  // namespace
}  // namespace travik::models
