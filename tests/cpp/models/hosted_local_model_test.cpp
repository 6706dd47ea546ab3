// A local model whose methods a host provides: what each host outcome becomes (a provider error, a value, a
// quiet fallback or one with a warning).
#include <gtest/gtest.h>

#include "models/hosted_local_model.h"
#include "support/diag_capture.h"
#include "support/run_task.h"

namespace travik::models {
namespace {

// Answers each call with the outcome held in the matching field and notes the method's name.
// Fields are read at call time, so a test can change an outcome between two calls on the same
// model.
struct ScriptedHost final : LocalModelHost {
  HostOutcome<void> lifecycle;
  // The two layers fail separately: the outer one when the host's method fails, the inner one when
  // its answer cannot be read as the wanted type.
  HostOutcome<HostRead<bool>> loaded = HostRead<bool>(true);
  HostOutcome<HostRead<std::optional<std::uint64_t>>> vram = HostRead<std::optional<std::uint64_t>>(42);
  std::vector<std::string> calls;

  asio::awaitable<HostOutcome<void>> call(const char* method) override {
    calls.emplace_back(method);
    co_return lifecycle;
  }
  asio::awaitable<HostOutcome<HostRead<bool>>> is_loaded() override {
    calls.emplace_back("is_loaded");
    co_return loaded;
  }
  asio::awaitable<HostOutcome<HostRead<std::optional<std::uint64_t>>>> vram_bytes() override {
    calls.emplace_back("vram_bytes");
    co_return vram;
  }
};

// The first name opens provider errors and the second opens warnings.
const HostedModelNames kNames{"python_local_model", "PyLocalModelWrapper"};

TEST(HostedLocalModel, LifecycleFailuresAreProviderErrors) {
  auto host = std::make_shared<ScriptedHost>();
  auto model = hosted_local_model(host, kNames, {});
  EXPECT_TRUE(testing::run(model->load()));
  // The true flag makes a failed read fall back quietly, but a lifecycle call has no fallback and
  // reports the error all the same.
  host->lifecycle = std::unexpected(HostFailure{"ValueError: x", true});
  auto failed = testing::run(model->unload());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "python_local_model error: ValueError: x");
  // Load and unload both go through the host's single call method, told apart by name; the failed
  // one is recorded too.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"load", "unload"}));
}

TEST(HostedLocalModel, ReadsFallBackQuietlyOrWithAWarning) {
  using Bytes = std::optional<std::uint64_t>;
  struct Case {
    const char* name;
    HostOutcome<HostRead<bool>> loaded;
    HostOutcome<HostRead<Bytes>> vram;
    bool want_loaded;
    Bytes want_vram;
    std::vector<std::string> warnings;
  };
  // An empty byte count in the first case is a real answer and is passed on, not replaced by the
  // fallback 7. The second and third cases differ in the failure flag, which decides whether the
  // same fallback is logged.
  const Case cases[] = {
      {"values", HostRead<bool>(true), HostRead<Bytes>(Bytes()), true, std::nullopt, {}},
      {"not provided",
       std::unexpected(HostFailure{"NotImplementedError: ", true}),
       std::unexpected(HostFailure{"AttributeError: a", true}),
       false,
       7,
       {}},
      {"raised",
       std::unexpected(HostFailure{"RuntimeError: boom", false}),
       std::unexpected(HostFailure{"KeyError: 'k'", false}),
       false,
       7,
       {"WARN travik::manager: PyLocalModelWrapper: is_loaded() raised: RuntimeError: boom",
        "WARN travik::manager: PyLocalModelWrapper: vram_bytes() raised: KeyError: 'k'"}},
      {"misread",
       HostRead<bool>(std::unexpected(std::string("TypeError: t"))),
       HostRead<Bytes>(std::unexpected(std::string("TypeError: u"))),
       false,
       7,
       {"WARN travik::manager: PyLocalModelWrapper: is_loaded() returned non-bool or raised: TypeError: t",
        "WARN travik::manager: PyLocalModelWrapper: vram_bytes() returned non-int / non-None or raised: TypeError: u"}},
  };
  for (const Case& c : cases) {
    auto host = std::make_shared<ScriptedHost>();
    host->loaded = c.loaded;
    host->vram = c.vram;
    // The two flags say that the host has is_loaded and vram_bytes; 7 is the byte count to use
    // when the read gives none.
    auto model = hosted_local_model(host, kNames, {true, true, 7});
    // A new capture for each case keeps one case's warnings out of the next.
    testing::DiagCapture log(diag::Level::warn);
    // The reads run in this order because the expected warnings list is_loaded first.
    EXPECT_EQ(testing::run(model->is_loaded()), c.want_loaded) << c.name;
    EXPECT_EQ(testing::run(model->vram_bytes()), c.want_vram) << c.name;
    EXPECT_EQ(log.take(), c.warnings) << c.name;
  }
}

TEST(HostedLocalModel, MissingReadsAreNotCalled) {
  auto host = std::make_shared<ScriptedHost>();
  // With both flags off the model answers false and the fallback 9 by itself, without asking the
  // host, whose own values would be true and 42.
  auto model = hosted_local_model(host, kNames, {false, false, 9});
  EXPECT_FALSE(testing::run(model->is_loaded()));
  EXPECT_EQ(testing::run(model->vram_bytes()), std::optional<std::uint64_t>(9));
  EXPECT_TRUE(host->calls.empty());
}

}  // namespace
}  // namespace travik::models
