// The engine's parts on their own: error texts, the session-reference registry, the context, and the
// runtime primitives the engine stands on (FIFO semaphore, fair read-write lock, lagging broadcast).
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/runtime/broadcast.h"
#include "base/runtime/rw_lock.h"
#include "base/runtime/semaphore.h"
#include "base/runtime/task_group.h"
#include "support/workflow_fixture.h"
#include "workflow/shared_event_stream.h"
#include "workflow/state_record.h"

using namespace travik;
using namespace travik::testing;
using namespace std::chrono_literals;
using wf::SessionRefError;
using wf::WorkflowError;

namespace {

// Every text is compared whole, so a change of wording, quoting or punctuation in display() fails
// here. The debug() form is checked apart from it, since the two are independent renderings of the
// same error.
TEST(WorkflowParts, ErrorTexts) {
  struct Case {
    WorkflowError error;
    std::string display;
  };
  // A timeout given as a duration prints in the largest fitting unit with a fraction, so 1500ms
  // reads 1.5s and 12500ns reads 12.5µs. A step timeout takes plain milliseconds and stays in
  // them: 30000 prints as 30000ms, not 30s.
  std::vector<Case> table = {
      {WorkflowError::timeout(300s), "workflow timed out after 300s"},
      {WorkflowError::timeout(1500ms), "workflow timed out after 1.5s"},
      {WorkflowError::timeout(250ms), "workflow timed out after 250ms"},
      {WorkflowError::timeout(12500ns), "workflow timed out after 12.5\u00b5s"},
      {WorkflowError::step_timeout("fetch", 30000), "step 'fetch' timed out after 30000ms"},
      {WorkflowError::snapshot_version_mismatch(2, 1), "snapshot version 2 is newer than supported version 1"},
      {WorkflowError::session_refs_not_serializable({}), "session refs cannot be serialized for snapshot: []"},
      {WorkflowError::session_refs_not_serializable({"k"}), "session refs cannot be serialized for snapshot: [\"k\"]"},
      {WorkflowError::input_required("r1", "p", Json{{"a", 1}}), "workflow paused for input: request_id=r1"},
      {WorkflowError::step_failed("outer", WorkflowError::step_timeout("inner", 100)),
       "step 'outer' failed: step 'inner' timed out after 100ms"},
      {WorkflowError::other("plain"), "plain"},
      {WorkflowError::unknown_step("s"), "unknown step id `s` \u2014 not found in step deserializer registry"},
      {WorkflowError::paused(), "workflow paused"},
      {WorkflowError::aborted(), "workflow aborted"},
      {WorkflowError::channel_closed(), "internal channel closed"},
      {WorkflowError::sub_workflow_failed("s", "m"), "sub-workflow 's' failed: m"},
  };
  for (const auto& c : table) EXPECT_EQ(c.error.display(), c.display);
  // The debug form names the variant, alone when it carries no data, otherwise with its fields,
  // strings in quotes.
  EXPECT_EQ(WorkflowError::paused().debug(), "Paused");
  EXPECT_EQ(WorkflowError::context("x").debug(), "Context(\"x\")");
  EXPECT_EQ(WorkflowError::step_timeout("s", 5).debug(), "StepTimeout { step_name: \"s\", elapsed_ms: 5 }");
  // A failed step keeps the error that stopped it as its cause and also embeds that error's text
  // in its own, as the table shows. The cause must be asserted before it is dereferenced.
  auto nested = WorkflowError::step_failed("outer", WorkflowError::step_timeout("inner", 100));
  ASSERT_TRUE(nested.cause());
  EXPECT_EQ(nested.cause()->kind(), WorkflowError::Kind::StepTimeout);
  EXPECT_FALSE(WorkflowError::paused().cause());
  // The number in the text comes from the argument; 10000 is also the limit the registry enforces
  // in the next test.
  EXPECT_EQ(SessionRefError::capacity_exceeded(10000).display(),
            "session ref registry capacity exceeded (10000 entries) \u2014 too many live references in this workflow "
            "run");
}

// The counts build on each other: 10000 entries fill the registry, one removal leaves 9999, and
// one entry with another lifetime makes 10000 again. Adding or dropping an insert here shifts each
// later number.
TEST(WorkflowParts, RegistryCapacityLifetimesAndRemoval) {
  wf::SessionRefRegistry registry;
  // The lambda captures by reference and is itself a temporary, which is sound only because
  // block() runs the coroutine to its end within this same statement.
  block([&]() -> asio::awaitable<int> {
    for (int k = 0; k < 9999; ++k) EXPECT_TRUE(co_await registry.insert(std::make_shared<int>(k)));
    // This is entry number 10000, so the limit itself is still allowed. Its value -1 sets it apart
    // from the 0 to 9998 filed by the loop.
    auto last = co_await registry.insert(std::make_shared<int>(-1));
    EXPECT_TRUE(last);
    auto refused = co_await registry.insert(std::make_shared<int>(-2));
    EXPECT_FALSE(refused);
    // A plain if stands where ASSERT_FALSE would go: the ASSERT macros expand to a bare return,
    // which a coroutine may not contain.
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), SessionRefError::Kind::CapacityExceeded);
    }
    // The refused insert left nothing behind; the count is still 10000 and not 10001.
    EXPECT_EQ(co_await registry.len(), 10000u);
    // A plain insert files its entry as UntilContextDrop, which is what makes these entries count
    // in the clearing below.
    EXPECT_EQ(co_await registry.lifetime_of(*last), wf::RefLifetime::UntilContextDrop);
    // The handle is taken before the removal because it shares ownership of the object; afterwards
    // the key finds nothing.
    auto held = co_await registry.get(*last);
    EXPECT_TRUE(co_await registry.remove(*last));
    EXPECT_EQ(*std::static_pointer_cast<int>(held), -1);  // a handle outlives removal
    EXPECT_FALSE(co_await registry.lifetime_of(*last));
    EXPECT_FALSE(co_await registry.remove(Uuid::new_v4()));
    // With false the call clears nothing and reports 0, so all 9999 remaining entries are still
    // there for the second call.
    EXPECT_EQ(co_await registry.clear_on_context_drop(false), 0u);
    (void)co_await registry.insert_with_lifetime(std::make_shared<int>(0), wf::RefLifetime::UntilExplicitDrop);
    // Only UntilContextDrop entries go: 10000 inserted less the one removed gives 9999. The entry
    // just filed as UntilExplicitDrop stays.
    EXPECT_EQ(co_await registry.clear_on_context_drop(true), 9999u);
    // The drain ignores lifetimes and takes the one entry the clearing spared; a second drain then
    // finds an empty registry.
    EXPECT_EQ(co_await registry.drain(), 1u);
    EXPECT_EQ(co_await registry.drain(), 0u);
    co_return 0;
  }());
}

// One context serves all the blocks below, so what an earlier block stored is still present in the
// later ones.
TEST(WorkflowParts, ContextStateObjectsAndRunId) {
  auto inbox = std::make_shared<wf::LoopInbox>();
  auto [tx, rx] = runtime::make_broadcast<wf::StreamItem>(4);
  auto ctx = wf::Context::create(inbox, wf::StreamSender(tx, nullptr));
  const std::string k = "k", t = "T", o = "o";
  // The same key is written as JSON and then as bytes. The first read falls between the two
  // writes, so it shows what a byte read makes of a JSON value.
  auto json_then_bytes = block([&]() -> asio::awaitable<std::pair<bool, std::optional<std::vector<std::uint8_t>>>> {
    co_await ctx.set(k, Json(1));
    auto before = co_await ctx.get_bytes(k);
    std::vector<std::uint8_t> bytes{1, 2};
    co_await ctx.set_bytes(k, bytes);
    auto after = co_await ctx.get_bytes(k);
    co_return std::make_pair(before.has_value(), after);
  }());
  // A byte read does not convert: a key holding JSON gives an empty optional, not the serialized
  // text.
  EXPECT_FALSE(json_then_bytes.first);
  EXPECT_EQ(*json_then_bytes.second, (std::vector<std::uint8_t>{1, 2}));

  auto objects = block([&]() -> asio::awaitable<std::pair<bool, std::shared_ptr<std::string>>> {
    co_await ctx.set_object(o, std::make_shared<std::string>(std::string("live")));
    // The stored object is a string, so asking for an int gives a null pointer instead of a
    // reinterpreted one. The request with the right type still succeeds afterwards.
    auto wrong = co_await ctx.get_object<int>(o);
    auto right = co_await ctx.get_object<std::string>(o);
    co_return std::make_pair(wrong != nullptr, right);
  }());
  EXPECT_FALSE(objects.first);
  EXPECT_EQ(*objects.second, "live");

  // The run id is read from the metadata entry named "run_id", so the first call must come before
  // that entry is set. Both results are carried out of the coroutine to be checked where ASSERT
  // works.
  auto ids = block([&]() -> asio::awaitable<std::pair<Result<Uuid, WorkflowError>, Result<Uuid, WorkflowError>>> {
    auto missing = co_await ctx.run_id();
    co_await ctx.set_metadata(k, Json(1));
    co_await ctx.set_metadata(std::string("run_id"), Json(std::string("00112233-4455-6677-8899-aabbccddeeff")));
    auto present = co_await ctx.run_id();
    co_return std::make_pair(std::move(missing), std::move(present));
  }());
  // This has to stop the test on failure, since the next line reads error(), which exists only on
  // a failed result.
  ASSERT_FALSE(ids.first);
  EXPECT_EQ(ids.first.error().display(), "context error: run_id must be set in workflow metadata");
  EXPECT_TRUE(ids.second);

  auto collected = block([&]() -> asio::awaitable<wf::CollectedEvents> {
    co_await ctx.collect_event(t, Json(1));
    co_await ctx.collect_event(t, Json(2));
    co_return co_await ctx.snapshot_collected_events();
  }());
  // Two events of one type are appended under that type in the order they were collected; the
  // second does not replace the first.
  EXPECT_EQ(collected[t], (std::vector<Json>{1, 2}));
  EXPECT_TRUE(ctx.owns_registry());
}

// A key holds one tier at a time: a state value replaces the key's live object and its state-object record,
// a live object replaces the key's state value and record.
TEST(WorkflowParts, ContextKeepsOneTierPerKey) {
  auto inbox = std::make_shared<wf::LoopInbox>();
  auto [tx, rx] = runtime::make_broadcast<wf::StreamItem>(4);
  auto ctx = wf::Context::create(inbox, wf::StreamSender(tx, nullptr));
  const std::string k = "k";
  // The record lives under an ordinary state key derived from the object's key, which is why the
  // test can plant one with set() and look for it with lookup().
  const std::string record = wf::state_record_key(k);
  EXPECT_EQ(record, "k.__travik_meta__");
  // The test keeps its own reference, both to compare the object by identity and to count the
  // owners at the end.
  auto live = std::make_shared<std::string>("live");
  // The lookups are gathered in order and checked after the block: 0 is the live object, 1 the
  // wrong type, 2 and 3 the key and its record after a value is stored, 4 and 5 the same pair
  // after the object returns.
  auto held = block([&]() -> asio::awaitable<std::vector<wf::Context::Held<std::string>>> {
    std::vector<wf::Context::Held<std::string>> out;
    co_await ctx.store_object(k, live);
    // The record is planted after the object, because storing an object removes the key's record.
    // In the other order there would be nothing left for store_value to clear.
    co_await ctx.set(record, Json::object());
    out.push_back(co_await ctx.lookup<std::string>(k));  // the live object
    auto other = co_await ctx.lookup<int>(k);            // another type: nothing
    // A lookup for int yields a different Held type than this vector holds, so only its value part
    // is carried over.
    out.push_back({other.value, nullptr});
    co_await ctx.store_value(k, wf::StateValue::of_json(Json(1)));
    out.push_back(co_await ctx.lookup<std::string>(k));       // the value; the object is gone
    out.push_back(co_await ctx.lookup<std::string>(record));  // the record is gone too
    // The record is planted again, this time so that store_object is the call that has to remove
    // it.
    co_await ctx.set(record, Json::object());
    co_await ctx.store_object(k, live);
    out.push_back(co_await ctx.lookup<std::string>(k));  // the object again; the value is gone
    out.push_back(co_await ctx.lookup<std::string>(record));
    co_return out;
  }());
  // The size is asserted first because the checks below index up to 5.
  ASSERT_EQ(held.size(), 6u);
  EXPECT_EQ(held[0].object, live);
  EXPECT_FALSE(held[0].value);
  EXPECT_FALSE(held[1].object || held[1].value);
  EXPECT_EQ(held[2].value, wf::StateValue::of_json(Json(1)));
  EXPECT_EQ(held[2].object, nullptr);
  EXPECT_FALSE(held[3].object || held[3].value);
  EXPECT_EQ(held[4].object, live);
  EXPECT_FALSE(held[4].value);
  EXPECT_FALSE(held[5].object || held[5].value);
  // Results 0 and 4 each share ownership of the object, so they must go before the owners are
  // counted. What remains is the test's own reference plus the context's, which makes 2; an entry
  // left from the first store would make it 3.
  held.clear();
  EXPECT_EQ(live.use_count(), 2);  // the context's one reference, no stale copy
}

// Readers of one shared subscription take the events in turn, go on past a notice of missed events and
// get nothing, for good, after the end marker or the channel's close.
// A step stops counting as running in the same push that queues what it ended with, so a loop that has taken
// its outputs (an input request it then answers a snapshot on) never finds it still running.
TEST(WorkflowParts, AStepStopsCountingAsRunningWithWhatItQueues) {
  // The flag passed to push says whether this push is the last thing the step does.
  struct Case {
    const char* name;
    std::function<bool(wf::LoopInbox&, bool)> push;
  };
  // All three ways of ending a step must count it out, including the one with nothing to queue: an
  // empty list of outputs may not be skipped as a no-op, or the step would count as running
  // forever.
  const std::vector<Case> cases = {
      {"one output",
       [](wf::LoopInbox& inbox, bool ends) {
         std::vector<wf::QueuedEvent> out;
         out.push_back(wf::QueuedEvent{event("a"), std::string("step")});
         return inbox.push_outputs(out, ends);
       }},
      {"no output",
       [](wf::LoopInbox& inbox, bool ends) {
         std::vector<wf::QueuedEvent> out;
         return inbox.push_outputs(out, ends);
       }},
      {"a failure",
       [](wf::LoopInbox& inbox, bool ends) { return inbox.push_failure(WorkflowError::other("x"), ends); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf::LoopInbox inbox;
    // Starting from 2 lets a single decrement be told from a reset to zero: the first push leaves
    // 2, the ending one gives 1.
    inbox.in_flight = 2;
    EXPECT_TRUE(c.push(inbox, false));
    EXPECT_EQ(inbox.in_flight.load(), 2u);  // a push that does not end a step leaves the count
    EXPECT_TRUE(c.push(inbox, true));
    EXPECT_EQ(inbox.in_flight.load(), 1u);
  }
}

TEST(WorkflowParts, SharedEventStreamEndsForGood) {
  // Each call runs a coroutine of its own over the same stream, so successive calls act as
  // successive readers. A read that gets nothing is noted as "-".
  auto types_read = [](wf::SharedEventStream& stream, int reads) {
    return block([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (int i = 0; i < reads; ++i) {
        auto item = co_await stream.next();
        out.push_back(item ? std::string((*item)->event_type()) : std::string("-"));
      }
      co_return out;
    }());
  };
  {
    // With room for two, sending three events pushes "a" out before anything is read. The reader
    // then meets a notice of the loss first, and next() must pass over it to reach "b".
    auto [tx, rx] = runtime::make_broadcast<wf::StreamItem>(2);
    wf::SharedEventStream stream(std::move(rx));
    for (const char* name : {"a", "b", "c"}) tx.send(wf::StreamItem(event(name)));  // "a" is missed
    EXPECT_EQ(types_read(stream, 1), (std::vector<std::string>{"b"}));
    EXPECT_EQ(types_read(stream, 1), (std::vector<std::string>{"c"}));  // the next reader goes on
    // The marker and "late" are both unread and just fit the capacity of 2, so neither is lost and
    // the stream really does stop at the marker.
    tx.send(wf::StreamItem(event(std::string(wf::kStreamEndEventType))));
    tx.send(wf::StreamItem(event("late")));
    // The first read meets the end marker. The second shows that the end is remembered, because
    // "late" is still queued behind it and is not handed out.
    EXPECT_EQ(types_read(stream, 2), (std::vector<std::string>{"-", "-"}));
  }
  {
    auto [tx, rx] = runtime::make_broadcast<wf::StreamItem>(2);
    wf::SharedEventStream stream(std::move(rx));
    // The event is sent before the sender goes away: closing does not discard what is queued, so
    // the reader still gets "a" and only then the end.
    tx.send(wf::StreamItem(event("a")));
    { auto closing = std::move(tx); }
    EXPECT_EQ(types_read(stream, 2), (std::vector<std::string>{"a", "-"}));
  }
  // A stream made without a subscription is at its end from the first read and does not wait.
  wf::SharedEventStream none(std::nullopt);
  EXPECT_EQ(types_read(none, 1), (std::vector<std::string>{"-"}));
}

TEST(WorkflowParts, StateObjectRecordRoundTripAndRefusals) {
  // The last member is the field error, empty for a sound record. The transient name is listed
  // among the fields as well.
  wf::StateObjectRecord record{"app.jobs", "Job.Inner", {"a", "db"}, {"db"}, std::nullopt};
  Json json = record.to_json();
  // The keys come out in alphabetical order, and no key is written for the empty field error.
  EXPECT_EQ(json.dump(),
            R"({"class_module":"app.jobs","class_name":"Job.Inner","fields":["a","db"],"transient":["db"]})");
  auto back = wf::StateObjectRecord::from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields, record.fields);
  // A field is stored under the object's key, a dot and the field's name.
  EXPECT_EQ(wf::state_field_key("job", "db"), "job.db");

  struct Case {
    const char* json;
    const char* error;  // empty: read, with `fields` and `field_error`
    std::vector<std::string> fields;
    const char* field_error;
  };
  // The parts are checked in the order module, name, fields, and a part of the wrong type counts
  // as missing, as with the module given as 1. A bad field name is not a refusal: from ["a",2,"b"]
  // the record is read with "a", the error is noted and "b" is not reached. The transient list may
  // be absent.
  const Case cases[] = {
      {R"([])", "missing class_module", {}, nullptr},
      {R"({"class_module":1,"class_name":"C","fields":[]})", "missing class_module", {}, nullptr},
      {R"({"class_module":"m","fields":[]})", "missing class_name", {}, nullptr},
      {R"({"class_module":"m","class_name":"C","fields":{}})", "missing fields", {}, nullptr},
      {R"({"class_module":"m","class_name":"C","fields":["a",2,"b"]})", "", {"a"}, "bad field name"},
      {R"({"class_module":"m","class_name":"C","fields":["a","b"]})", "", {"a", "b"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = wf::StateObjectRecord::from_json(Json::parse(c.json));
    if (*c.error != '\0') {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      // A refused record has no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->fields, c.fields);
    // Whether an error is present is compared first, so that a case expecting none also fails when
    // one turns up.
    EXPECT_EQ(read->field_error.has_value(), c.field_error != nullptr);
    if (c.field_error) {
      EXPECT_EQ(*read->field_error, c.field_error);
    }
  }
}

// Events the loop records as it routes them and events a step records keep one order per name; a restore
// replaces everything recorded before it.
TEST(WorkflowParts, RecordedEventsKeepTheirOrderAcrossRestores) {
  // Routed events are recorded by a plain call, while the other two operations have to be awaited.
  // The cases mix them to show that both paths end up in one sequence.
  enum class Op { Routed, Collected, Restore };
  struct Action {
    Op op;
    std::string_view type;
    int value;
  };
  struct Case {
    std::string name;
    std::vector<Action> actions;
    wf::CollectedEvents expected;
  };
  // In the second case the restore names only B, yet the earlier A is gone too; A then starts
  // afresh with 2 and not with 1, 2.
  const std::vector<Case> table = {
      {"routed then collected",
       {{Op::Routed, "A", 1}, {Op::Collected, "A", 2}, {Op::Routed, "A", 3}, {Op::Routed, "B", 4}},
       {{"A", {1, 2, 3}}, {"B", {4}}}},
      {"restore drops what came before",
       {{Op::Routed, "A", 1}, {Op::Restore, "B", 9}, {Op::Routed, "A", 2}},
       {{"B", {9}}, {"A", {2}}}},
      {"nothing after a restore", {{Op::Routed, "A", 1}, {Op::Restore, "B", 9}}, {{"B", {9}}}},
  };
  for (const auto& c : table) {
    auto inbox = std::make_shared<wf::LoopInbox>();
    auto [tx, rx] = runtime::make_broadcast<wf::StreamItem>(4);
    auto ctx = wf::Context::create(inbox, wf::StreamSender(tx, nullptr));
    auto seen = block([&]() -> asio::awaitable<std::pair<wf::CollectedEvents, wf::CollectedEvents>> {
      for (const auto& action : c.actions) {
        switch (action.op) {
          case Op::Routed: ctx.collect_routed_event(action.type, Json(action.value)); break;
          case Op::Collected: {
            std::string type(action.type);
            co_await ctx.collect_event(std::move(type), Json(action.value));
            break;
          }
          case Op::Restore: {
            wf::CollectedEvents replacement;
            replacement[std::string(action.type)].push_back(Json(action.value));
            co_await ctx.restore_collected_events(std::move(replacement));
            break;
          }
        }
      }
      // Two snapshots in a row must agree, so taking one may neither use up the recorded events
      // nor add any of them twice.
      auto first = co_await ctx.snapshot_collected_events();
      auto second = co_await ctx.snapshot_collected_events();
      co_return std::make_pair(std::move(first), std::move(second));
    }());
    EXPECT_EQ(seen.first, c.expected) << c.name;
    EXPECT_EQ(seen.second, c.expected) << c.name;
  }
}

TEST(WorkflowParts, SemaphoreServesWaitersInOrderAndDropsCancelledOnes) {
  runtime::Semaphore semaphore(1);
  std::vector<int> order;
  std::mutex order_mutex;
  block([&]() -> asio::awaitable<int> {
    // The only permit is taken before any waiter starts, so all three have to queue and none gets
    // through on arrival.
    auto held = co_await semaphore.acquire();
    runtime::TaskGroup waiters;
    std::atomic<int> finished{0};
    for (int k = 0; k < 3; ++k) {
      // The lambda is a temporary that is gone once spawn returns, while its coroutine runs on.
      // Everything it needs is therefore passed as a parameter, which the coroutine keeps, and not
      // captured. The id goes by value because k changes.
      waiters.spawn(
          [](runtime::Semaphore& s, std::vector<int>& out, std::mutex& m, int id) -> asio::awaitable<void> {
            auto permit = co_await s.acquire();
            // Nothing is awaited while the mutex is held. The permit was taken first and is
            // released last, so a waiter has written its id before the next one can proceed.
            std::lock_guard lock(m);
            out.push_back(id);
          }(semaphore, order, order_mutex, k),
          [&finished](runtime::Outcome<void>) { ++finished; });
      co_await runtime::sleep_for(2ms);  // each waiter queues before the next
    }
    {
      auto dropped = std::move(held);  // hand the permit on
    }
    // The waiters refer to locals of this test, so they have to finish before the block ends.
    co_await waiters.wait();
    co_return 0;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Each permit came back when its holder went out of scope, and moving the first one handed it on
  // without releasing it twice.
  EXPECT_EQ(semaphore.available(), 1u);

  // A waiter that is cancelled leaves the queue; the permit goes to the next one.
  runtime::Semaphore single(1);
  block([&]() -> asio::awaitable<int> {
    // The permit is held so that the spawned task has to wait in the queue, which is where it must
    // be when it is cancelled.
    auto held = co_await single.acquire();
    runtime::TaskGroup cancelled;
    cancelled.spawn([](runtime::Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(); }(single),
                    [](runtime::Outcome<void>) {});
    co_await runtime::sleep_for(2ms);
    cancelled.cancel();
    // The cancelled task is waited for before the permit is released, so the release cannot race
    // with its departure from the queue.
    co_await cancelled.wait();
    { auto released = std::move(held); }
    // Were the cancelled waiter still queued, it would be next in line for the permit and this
    // acquire would wait behind it.
    auto again = co_await single.acquire();  // not taken by the cancelled waiter
    co_return 0;
  }());
  EXPECT_EQ(single.available(), 1u);
}

TEST(WorkflowParts, WaitingWriterHoldsBackLaterReaders) {
  runtime::RwLock lock;
  std::vector<std::string> order;
  std::mutex order_mutex;
  // The note is written from several tasks, hence the mutex; it is held just for the push.
  auto note = [&](std::string what) {
    std::lock_guard guard(order_mutex);
    order.push_back(std::move(what));
  };
  block([&]() -> asio::awaitable<int> {
    // This read lock keeps the writer waiting until it is moved away and dropped below.
    auto reader = co_await lock.read();
    runtime::TaskGroup tasks;
    tasks.spawn(
        [](runtime::RwLock& l, std::function<void(std::string)> n) -> asio::awaitable<void> {
          auto w = co_await l.write();
          n("writer");
        }(lock, note),
        [](runtime::Outcome<void>) {});
    // The pause lets the writer join the queue first. If the late reader came before it, there
    // would be no waiting writer to hold that reader back.
    co_await runtime::sleep_for(2ms);
    // Only a reader holds the lock at this point, so this second reader could share it were it not
    // for the queued writer.
    tasks.spawn(
        [](runtime::RwLock& l, std::function<void(std::string)> n) -> asio::awaitable<void> {
          auto r = co_await l.read();
          n("late reader");
        }(lock, note),
        [](runtime::Outcome<void>) {});
    // This gives the late reader time to slip in if the lock allowed it, and its note would then
    // come ahead of the next one.
    co_await runtime::sleep_for(2ms);
    note("first reader done");
    { auto done = std::move(reader); }
    co_await tasks.wait();
    co_return 0;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"first reader done", "writer", "late reader"}));
}

// The receiver exists before the first send but reads nothing until all 300 values are out, which
// forces it to lag.
TEST(WorkflowParts, BroadcastTellsALaggingReceiverWhatItMissed) {
  auto [tx, early] = runtime::make_broadcast<int>(256);
  // A send succeeds even when the buffer is full: it does not wait for the reader but pushes out
  // the oldest value.
  for (int k = 0; k < 300; ++k) EXPECT_TRUE(tx.send(k));
  auto first = early.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(*first));
  // Of 300 values the last 256 are kept, so 300 - 256 = 44 were lost, namely 0 to 43. The notice
  // arrives once, in place of the lost values.
  EXPECT_EQ(std::get<runtime::Lagged>(*first).missed, 44u);
  auto next = early.try_recv();
  // Reading goes on at the oldest value still kept, which is 44.
  EXPECT_EQ(std::get<int>(*next), 44);
  { auto sender = std::move(tx); }
  // The count starts at 1 for the value 44 already read.
  int drained = 1;
  while (true) {
    auto item = early.try_recv();
    // Closed is reported only after the kept values have been handed out, so the loop sees 45 to
    // 299 first: 255 values, 256 with the one before.
    if (!item || std::holds_alternative<runtime::Closed>(*item)) break;
    ++drained;
  }
  EXPECT_EQ(drained, 256);
}

}  // namespace
