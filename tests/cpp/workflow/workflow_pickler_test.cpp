// The snapshot walk's use of an installed live-object pickler under each pause policy.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/workflow_fixture.h"
#include "workflow/event_loop.h"
#include "workflow/live_object_pickler.h"

using namespace travik;
using namespace travik::testing;
using wf::WorkflowError;
using wf::WorkflowSnapshot;

namespace {

// Pickles the ints these tests file (5 refuses); 0 stands for an object of another kind.
std::optional<Result<wf::PickledRef, wf::PickleFailure>> pickle_ints(const wf::LiveObject& object) {
  // The object arrives without its type. The cast holds because the test below files nothing but
  // ints.
  auto* value = static_cast<int*>(object.get());
  if (*value == 0) return std::nullopt;
  if (*value == 5) return fail(wf::PickleFailure{"int", "five cannot be pickled"});
  // The value becomes a single byte, so 7 is recorded as the data [7].
  return wf::PickledRef{"test.int", {static_cast<std::uint8_t>(*value)}};
}

// The pickler is installed globally, not per context. Removing it in the destructor keeps it from
// reaching later tests even when this one is left early.
struct PicklerGuard {
  explicit PicklerGuard(wf::LiveObjectPickler pickler) { wf::install_live_object_pickler(pickler); }
  ~PicklerGuard() { wf::install_live_object_pickler(nullptr); }
};

struct PickleCase {
  wf::SessionPausePolicy policy;
  std::vector<int> values;
  const char* outcome;  // the serialized records, or the error text with <k0> for the first key
};

TEST(WorkflowPickler, PickledReferencesUnderEachPolicy) {
  PicklerGuard guard(&pickle_ints);
  // The two pickling policies agree when pickling works and differ when it fails: for 5 one
  // refuses the snapshot with the reason, the other drops the reference. The remaining two do not
  // use the pickler's result even for 7, which it could handle.
  std::vector<PickleCase> table = {
      {wf::SessionPausePolicy::PickleOrError, {7}, R"({"<k0>":{"data":[7],"type_tag":"test.int"}})"},
      {wf::SessionPausePolicy::PickleOrError,
       {5},
       R"(session refs cannot be serialized for snapshot: ["<k0> (int): five cannot be pickled"])"},
      {wf::SessionPausePolicy::PickleOrSerialize, {7}, R"({"<k0>":{"data":[7],"type_tag":"test.int"}})"},
      {wf::SessionPausePolicy::PickleOrSerialize, {5}, "dropped <k0>"},
      {wf::SessionPausePolicy::WarnDrop, {7}, "dropped <k0>"},
      {wf::SessionPausePolicy::HardError, {7}, R"(session refs cannot be serialized for snapshot: ["<k0>"])"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.outcome);
    auto inbox = std::make_shared<wf::LoopInbox>();
    auto [tx, rx] = runtime::make_broadcast<wf::StreamItem>(4);
    auto ctx = wf::Context::create(inbox, wf::StreamSender(tx, nullptr));
    auto [snapshot, key] =
        block([&]() -> asio::awaitable<std::pair<Result<WorkflowSnapshot, WorkflowError>, std::string>> {
          co_await ctx.set_session_pause_policy(c.policy);
          auto registry = co_await ctx.session_refs();
          std::string first;
          for (int value : c.values) {
            auto key = co_await registry->insert(std::make_shared<int>(value));
            // Keys are made at insertion, so the first is kept to fill in the expected text.
            if (first.empty()) first = key->to_string();
          }
          auto built = co_await wf::build_snapshot(ctx, "w", Uuid::new_v4());
          EXPECT_EQ(co_await registry->len(), c.values.size());  // the walk removes nothing
          co_return std::make_pair(std::move(built), first);
        }());
    std::string expected = c.outcome;
    // Each outcome contains the placeholder; without it find() would give npos and replace() would
    // throw.
    expected.replace(expected.find("<k0>"), 4, key);
    // A refusal has no metadata to look at, so its text is all there is to compare.
    if (!snapshot) {
      EXPECT_EQ(snapshot.error().display(), expected);
      continue;
    }
    if (expected.starts_with("dropped ")) {
      EXPECT_EQ(snapshot->metadata["__travik_dropped_session_refs"], Json::array({key}));
      // When each reference was dropped the serialized entry is left out altogether, not written
      // as an empty object.
      EXPECT_FALSE(snapshot->metadata.contains("__travik_serialized_session_refs"));
    } else {
      EXPECT_EQ(snapshot->metadata["__travik_serialized_session_refs"].dump(), expected);
    }
  }
}

}  // namespace
