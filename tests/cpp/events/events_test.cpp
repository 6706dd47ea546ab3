// Workflow events: JSON forms and readers with their exact texts, the event interface (type names,
// downcasts, copies, debug forms), the intern table and the deserializer registry (lazy built-in
// readers, replacement, concurrency), usage modalities and envelopes.

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "events/builtin_events.h"
#include "events/deserializer_registry.h"
#include "events/event_envelope.h"
#include "events/event_types.h"
#include "events/progress_event.h"
#include "events/usage_event.h"
#include "base/json/fwd.h"

namespace travik::events {
namespace {

// An input that is not valid JSON throws here and ends the test, so a mistyped literal cannot slip
// through as a null value.
Json parse(std::string_view text) { return travik::Json::parse(text); }
std::string text_of(const Json& value) { return json::write_json_text(value); }

// A fixed id lets the progress cases below spell out their whole text. The result of Uuid::parse
// is dereferenced without a check, so the literal has to stay a well-formed UUID.
const Uuid kRunId = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// The built-in readers as a fresh process has them: nothing has registered them yet. The checks run in a
// child process of their own, so that what ran before in this one (another test, an earlier --gtest_repeat
// round) cannot have registered them.
void check_builtin_readers_appear_lazily() {
  // Both payloads are ones their readers accept. A null before registration therefore means that
  // no reader is known under the name, not that a read failed.
  const Json stop = parse(R"({"result":{"answer":42}})");
  const Json request = parse(R"({"request_id":"r1","prompt":"name?","metadata":null})");

  // These two look-ups have to come before any ensure call: nothing here takes a registration
  // back, so the absent state can be seen only once per process.
  EXPECT_EQ(try_deserialize("travik::StopEvent", stop), nullptr);
  EXPECT_EQ(try_deserialize("travik::InputRequestEvent", request), nullptr);

  // Only the stop reader is asked for here, and the request look-up at the end of this block must
  // still give null: each ensure call brings in its own reader and no other.
  ensure_stop_event_reader();
  auto stop_event = try_deserialize("travik::StopEvent", stop);
  // ASSERT returns from this helper on a null, which keeps the dereferences below from running. It
  // compiles only because the function returns void, and the caller still learns of the failure
  // through HasFailure.
  ASSERT_NE(stop_event, nullptr);
  ASSERT_NE(event_cast<StopEvent>(*stop_event), nullptr);
  EXPECT_EQ(text_of(event_cast<StopEvent>(*stop_event)->result.get()), R"({"answer":42})");
  EXPECT_EQ(try_deserialize("travik::InputRequestEvent", request), nullptr);

  ensure_input_request_event_reader();
  ensure_stop_event_reader();  // repeated calls change nothing
  auto request_event = try_deserialize("travik::InputRequestEvent", request);
  ASSERT_NE(request_event, nullptr);
  EXPECT_EQ(*event_cast<InputRequestEvent>(*request_event), InputRequestEvent("r1", "name?", Json()));
  EXPECT_EQ(try_deserialize("travik::StopEvent", parse("{}")), nullptr);  // a failed read gives nothing
}

// googletest runs suites whose name ends in DeathTest ahead of the others, so keep the suffix when
// renaming.
TEST(EventRegistryDeathTest, BuiltInReadersAppearOnlyOnceTheEventLoopAsksForThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child that starts afresh, not a fork of this process
  // Failed expectations inside the child are not counted in this process, so the block turns them
  // into an exit code: 1 if a check failed, 0 otherwise. Without that last statement the child
  // would not leave with the code that the predicate wants. _Exit ends it at once, without running
  // static destructors or atexit handlers.
  EXPECT_EXIT(
      {
        check_builtin_readers_appear_lazily();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- JSON forms --------------------------------------------------------------------------------------

TEST(EventJson, WrittenFormsListMembersInKeyOrder) {
  struct Case {
    const char* name;
    BoxedEvent event;
    const char* text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Several inputs give their keys out of order, so the sorted output is the writer's doing: q
  // before n goes in, n before q comes out. An absent total or percent drops the member, while a
  // total of 0 is written. The percent is a float widened to double, which turns 33.3f into
  // 33.29999923706055. JSON has no infinity or NaN, so both become null, and the member stays.
  Case cases[] = {
      {"start", std::make_unique<StartEvent>(parse(R"({"q":"hi","n":[1,2]})")), R"({"data":{"n":[1,2],"q":"hi"}})"},
      {"stop", std::make_unique<StopEvent>(parse("null")), R"({"result":null})"},
      {"input request", std::make_unique<InputRequestEvent>("r1", "Your name?", parse(R"({"z":1})")),
       R"({"metadata":{"z":1},"prompt":"Your name?","request_id":"r1"})"},
      {"input response", std::make_unique<InputResponseEvent>("r1", parse(R"("Ada")")),
       R"({"request_id":"r1","response":"Ada"})"},
      {"dynamic object", std::make_unique<DynamicEvent>("my::Event", parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})"},
      {"dynamic scalar", std::make_unique<DynamicEvent>("my::Event", parse("7")), "7"},
      {"progress bare",
       std::make_unique<ProgressEvent>(ProgressKind::Workflow, 2, std::nullopt, std::nullopt, "step a", kRunId),
       R"({"current":2,"kind":"Workflow","label":"step a","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"progress full", std::make_unique<ProgressEvent>(ProgressKind::SubWorkflow, 1, 3, 33.3f, "sub", kRunId),
       R"({"current":1,"kind":"SubWorkflow","label":"sub","percent":33.29999923706055,)"
       R"("run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","total":3})"},
      {"progress infinite percent",
       std::make_unique<ProgressEvent>(ProgressKind::Stage, 0, std::nullopt, inf, "", kRunId),
       R"({"current":0,"kind":"Stage","label":"","percent":null,"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"progress NaN percent",
       std::make_unique<ProgressEvent>(ProgressKind::Pipeline, 4294967295u, 0, std::nanf(""), "p", kRunId),
       R"({"current":4294967295,"kind":"Pipeline","label":"p","percent":null,)"
       R"("run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","total":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.event->to_json()), c.text) << c.name;
  }
}

TEST(EventJson, ReadersAcceptObjectsAndExactArraysAndNameEveryFault) {
  struct Case {
    const char* input;
    const char* result;  // the result's JSON text, or the reader's error text
  };
  // Unknown members are ignored, and a member that holds null counts as present, unlike one that
  // is absent. An array is read by position and must have exactly one element: [{"x":1}] gives
  // {"x":1}, while [] and [1,2] fail with different texts for too short and too long.
  const Case stop_cases[] = {
      {R"({"result":[1,2],"extra":true,"more":null})", "[1,2]"},
      {R"({"result":null})", "null"},
      {R"([{"x":1}])", R"({"x":1})"},
      {"{}", "missing field `result`"},
      {R"({"other":1})", "missing field `result`"},
      {"[]", "invalid length 0, expected struct StopEvent with 1 element"},
      {"[1,2]", "invalid length 2, expected fewer elements in array"},
      {R"("done")", R"(invalid type: string "done", expected struct StopEvent)"},
      {"null", "invalid type: null, expected struct StopEvent"},
      {"3", "invalid type: integer `3`, expected struct StopEvent"},
  };
  // Two entry points are held together here: from_json explains a failure, read_stop_event only
  // gives a null pointer, and they must agree on which inputs can be read.
  for (const Case& c : stop_cases) {
    auto event = StopEvent::from_json(parse(c.input));
    // Success and failure end up in the same string, so a read that wrongly succeeds shows as a
    // text mismatch and never touches an error that is not there.
    std::string got = event ? text_of(event->result.get()) : event.error().display();
    EXPECT_EQ(got, c.result) << c.input;
    EXPECT_EQ(read_stop_event(parse(c.input)) != nullptr, event.has_value()) << c.input;
  }

  // Where two members are missing only one is named: {"prompt":"p"} lacks request_id and metadata,
  // and the error speaks of request_id. Metadata may be any JSON value, null included, but leaving
  // it out is an error.
  const Case request_cases[] = {
      {R"({"metadata":{"k":1},"prompt":"p","request_id":"r","x":0})", R"(r|p|{"k":1})"},
      {R"(["r","p",null])", "r|p|null"},
      {R"({"request_id":"r","prompt":"p"})", "missing field `metadata`"},
      {R"({"prompt":"p"})", "missing field `request_id`"},
      {R"({"request_id":5,"prompt":"p","metadata":1})", "invalid type: integer `5`, expected a string"},
      {R"(["r","p"])", "invalid length 2, expected struct InputRequestEvent with 3 elements"},
      {R"(["r","p",1,2])", "invalid length 4, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct InputRequestEvent"},
  };
  for (const Case& c : request_cases) {
    auto event = InputRequestEvent::from_json(parse(c.input));
    // Joining the three members with bars lets one comparison catch a value that landed in the
    // wrong member, which matters for the array form, where position alone decides.
    std::string got = event ? event->request_id + "|" + event->prompt + "|" + text_of(event->metadata.get())
                            : event.error().display();
    EXPECT_EQ(got, c.result) << c.input;
    EXPECT_EQ(read_input_request_event(parse(c.input)) != nullptr, event.has_value()) << c.input;
  }
}

// --- The event interface -----------------------------------------------------------------------------

TEST(EventInterface, TypeNamesDowncastsCopiesAndDebugForms) {
  struct Case {
    BoxedEvent event;
    std::string_view type;
    const char* debug;
  };
  // Strings in the debug form are quoted and escaped, so the quote in r"1 and the newline after
  // Name? show as backslash sequences. A float prints in its short form, 0.7, unlike the widened
  // digits of the JSON form, and values that are present are wrapped in Some.
  Case cases[] = {
      {std::make_unique<StartEvent>(parse(R"({"a":1})")), "travik::StartEvent", R"(StartEvent { data: {"a":1} })"},
      {std::make_unique<StopEvent>(parse(R"("ok")")), "travik::StopEvent", R"(StopEvent { result: "ok" })"},
      {std::make_unique<InputRequestEvent>("r\"1", "Name?\n", parse("{}")), "travik::InputRequestEvent",
       R"(InputRequestEvent { request_id: "r\"1", prompt: "Name?\n", metadata: {} })"},
      {std::make_unique<InputResponseEvent>("r1", parse("[true]")), "travik::InputResponseEvent",
       R"(InputResponseEvent { request_id: "r1", response: [true] })"},
      {std::make_unique<DynamicEvent>("py::Ping", parse("1")), "py::Ping",
       R"(DynamicEvent { event_type: "py::Ping", data: 1 })"},
      {std::make_unique<ProgressEvent>(ProgressKind::Stage, 1, 4, 0.7f, "s", kRunId), "travik::ProgressEvent",
       R"(ProgressEvent { kind: Stage, current: 1, total: Some(4), percent: Some(0.7), label: "s", )"
       R"(run_id: 67e55044-10b1-426f-9247-bb680e5fe0c8 })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    // For the dynamic event this is the name it was built with, py::Ping, and not the name of its
    // C++ class.
    EXPECT_EQ(c.event->event_type(), c.type);
    EXPECT_EQ(c.event->debug_string(), c.debug);
    // The clone is made through the base interface, so comparing the as_any types shows that the
    // concrete type survives and not only the printed content.
    BoxedEvent copy = c.event->clone_boxed();
    ASSERT_NE(copy.get(), c.event.get());
    EXPECT_EQ(copy->as_any().type(), c.event->as_any().type());
    EXPECT_EQ(copy->debug_string(), c.debug);
    EXPECT_EQ(copy->to_json(), c.event->to_json());
  }

  // A view matches its exact type only and borrows the original, not a copy.
  StopEvent stop(parse("1"));
  // Going through a base reference makes event_cast find the concrete type at run time.
  const Event& as_event = stop;
  EXPECT_EQ(event_cast<StopEvent>(as_event), &stop);
  EXPECT_EQ(event_cast<StartEvent>(as_event), nullptr);
  EXPECT_EQ(event_cast<DynamicEvent>(as_event), nullptr);
  EXPECT_FALSE(as_event.as_any().is<UsageEvent>());

  // A copy is independent of its original.
  BoxedEvent copy = stop.clone_boxed();
  stop.result = parse("2");
  EXPECT_EQ(text_of(event_cast<StopEvent>(*copy)->result.get()), "1");
}

TEST(EventInterface, DynamicEventNamesItselfWithTheInternedStoredName) {
  std::string name = "py::OrderPlaced";
  // The name is passed as a string that is altered on the next line; an event that only kept a
  // view of it would then report the altered text.
  DynamicEvent event(name, parse(R"({"id":9})"));
  name[0] = 'X';  // the event holds its own copy
  std::string_view type = event.event_type();
  EXPECT_EQ(type, "py::OrderPlaced");
  // Equal data pointers mean the same storage, which equal text alone would not show. The view
  // therefore refers to the intern table's copy and not to a string inside the event.
  EXPECT_EQ(type.data(), intern_event_type("py::OrderPlaced").data());
  EXPECT_EQ(event.event_type().data(), type.data());
  EXPECT_EQ(event.to_json(), parse(R"({"id":9})"));
}

TEST(EventEnvelope, StampsAFreshIdAndKeepsTheSourceStep) {
  EventEnvelope start(std::make_unique<StartEvent>(parse("1")));
  EventEnvelope step(std::make_unique<StopEvent>(parse("2")), "finish");
  EXPECT_EQ(start.source_step, std::nullopt);
  EXPECT_EQ(step.source_step, "finish");
  // Version 4 is the random kind of UUID, so two envelopes made one after the other are expected
  // to differ.
  EXPECT_EQ(start.id.version(), 4);
  EXPECT_NE(start.id, step.id);
  // Not strictly less: both stamps may fall on the same clock tick.
  EXPECT_LE(start.created_at, step.created_at);
  EXPECT_EQ(step.event->event_type(), "travik::StopEvent");
}

// --- Interning ---------------------------------------------------------------------------------------

TEST(EventTypeIntern, SameNameSameCopyFromEveryThread) {
  std::string_view first = intern_event_type("test::Interned");
  EXPECT_EQ(first, "test::Interned");
  // The argument is a temporary string with a buffer of its own, so an equal address can only come
  // from the copy already interned.
  EXPECT_EQ(intern_event_type(std::string("test::Interned")).data(), first.data());  // no second copy
  EXPECT_NE(intern_event_type("test::Interned2").data(), first.data());
  EXPECT_EQ(intern_event_type(""), "");

  constexpr int kThreads = 8;
  constexpr int kNames = 2000;  // more than a thread keeps at hand
  // Every row is sized before the threads start, and a thread writes to its own row only. That is
  // why no lock is needed, and the main thread reads the rows after the joins.
  std::vector<std::vector<std::string_view>> seen(kThreads, std::vector<std::string_view>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      // The second pass meets names the thread has already interned, more of them than it keeps at hand.
      for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < kNames; ++i) {
          // 7 and 2000 share no factor, so a pass meets each name exactly once; thread 1 begins
          // with 31, 38, 45. A step that shares a factor with kNames would leave entries empty and
          // fail the check below.
          int name_idx = (i * 7 + t * 31) % kNames;  // each thread meets the names in its own order
          auto got = intern_event_type("race::Event" + std::to_string(name_idx));
          // The first pass stores the view and the second compares addresses. On a mismatch the
          // entry is blanked, and the main thread then reports it, since a blank entry equals none
          // of the names.
          if (pass == 0) seen[t][name_idx] = got;
          else if (got.data() != seen[t][name_idx].data()) seen[t][name_idx] = {};
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every thread's entry is compared with thread 0's, so a pass means one shared copy for all
  // eight. ASSERT stops at the first mismatch; otherwise a broken table could print failures for
  // 16,000 entries.
  for (int name_idx = 0; name_idx < kNames; ++name_idx) {
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t][name_idx], "race::Event" + std::to_string(name_idx));
      ASSERT_EQ(seen[t][name_idx].data(), seen[0][name_idx].data()) << "name " << name_idx << " thread " << t;
    }
  }
  EXPECT_EQ(first, "test::Interned");  // earlier texts stay valid as the table grows
}

TEST(EventTypeIntern, ManyNamesKeepOneCopyEachAsTheTableGrows) {
  // Far more names than the table starts with: every growth must carry each name over under its one copy.
  constexpr int kNames = 100'000;
  // Views are stored, not strings, so the comparison below reads the table's own memory after all
  // the later names have gone in.
  std::vector<std::string_view> first(kNames);
  for (int i = 0; i < kNames; ++i) first[i] = intern_event_type("grow::Event" + std::to_string(i));
  // This is a second loop on purpose: the earliest names are checked only after every later
  // insertion.
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "grow::Event" + std::to_string(i);
    ASSERT_EQ(first[i], name);
    ASSERT_EQ(intern_event_type(name).data(), first[i].data()) << name;
  }
  EXPECT_NE(intern_event_type("grow::Event").data(), first[0].data());  // a prefix of a name is a name of its own
}

TEST(EventTypeIntern, NamesThatCrowdOneHashBucketKeepOneCopyEach) {
  // Names whose hashes agree in their low bits fall together in any table indexed by them: a thread that
  // keeps names at hand must give some up and take them back again, and never answer with another name's copy.
  std::vector<std::string> names;
  // Twelve low bits must agree, which about one name in 4096 does if the hash spreads evenly.
  // Finding 40 names then takes roughly 160,000 tries, so a wider mask makes the search much
  // longer.
  std::size_t low_bits = 0;
  for (int i = 0; names.size() < 40; ++i) {
    std::string name = "crowd::E" + std::to_string(i);
    const std::size_t hash = std::hash<std::string_view>{}(name);
    // The list is empty only for the very first name, which sets the pattern and so always passes
    // the test that follows.
    if (names.empty()) low_bits = hash & 0xfff;
    if ((hash & 0xfff) == low_bits) names.push_back(std::move(name));
  }
  constexpr int kThreads = 4;
  // A default string_view has a null data pointer, which the threads below use to mean that a name
  // has not been answered yet.
  std::vector<std::vector<std::string_view>> seen(kThreads, std::vector<std::string_view>(names.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &names, &seen] {
      for (int round = 0; round < 20; ++round) {
        // A few names over and over between each pass over all of them, in an order of the thread's own.
        for (std::size_t i = 0; i < names.size(); ++i) {
          // With 40 names a step of 7 reaches every one of them each round, and the round number
          // shifts the start: thread 1 begins round 0 with 3, 10, 17 and round 1 with 4, 11, 18.
          const std::size_t index = (i * 7 + t * 3 + round) % names.size();
          for (std::size_t k : {index, std::size_t{0}, std::size_t{1}}) {
            const auto got = intern_event_type(names[k]);
            // A changed answer is recorded as a text that is none of the names, so the check after
            // the joins fails. The mark lasts, because no later answer can share the literal's
            // address.
            if (seen[t][k].data() == nullptr) seen[t][k] = got;
            else if (got.data() != seen[t][k].data() || got != names[k]) seen[t][k] = "(changed)";
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t k = 0; k < names.size(); ++k) {
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t][k], names[k]) << "thread " << t;
      ASSERT_EQ(seen[t][k].data(), seen[0][k].data()) << names[k] << " thread " << t;
    }
    // The threads have ended by now, so this also shows that a copy outlives the thread that first
    // asked for it.
    EXPECT_EQ(intern_event_type(names[k]).data(), seen[0][k].data());
  }
}

// --- The deserializer registry -----------------------------------------------------------------------

TEST(EventRegistry, RegisteredReadersRebuildEventsAndLaterOnesReplaceEarlier) {
  EXPECT_EQ(try_deserialize("test::Never", parse("{}")), nullptr);

  register_deserializer("test::Ping", [](const Json& value) -> BoxedEvent {
    return std::make_unique<DynamicEvent>("test::Ping", value);
  });
  auto ping = try_deserialize("test::Ping", parse(R"({"n":1})"));
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(*event_cast<DynamicEvent>(*ping), DynamicEvent("test::Ping", parse(R"({"n":1})")));

  // The second reader always refuses, so a non-null answer on the next line would mean that the
  // first one was still in use. A refusal and an unknown name look alike to the caller: both give
  // null.
  register_deserializer("test::Ping", [](const Json&) -> BoxedEvent { return nullptr; });
  EXPECT_EQ(try_deserialize("test::Ping", parse(R"({"n":1})")), nullptr);

  std::string runtime_name = "test::Runtime";
  // The registered name and the type of event built need not match: this reader answers
  // test::Runtime with a StopEvent.
  register_deserializer(runtime_name,
                        [](const Json& value) -> BoxedEvent { return std::make_unique<StopEvent>(value); });
  runtime_name.clear();  // the registry keeps its own copy of the name
  EXPECT_NE(try_deserialize("test::Runtime", parse("1")), nullptr);
}

TEST(EventRegistry, AReaderMayRegisterReadersItself) {
  register_deserializer("test::Outer", [](const Json& value) -> BoxedEvent {
    // This runs while try_deserialize is still inside the outer reader. A registry that held a
    // plain lock across the reader's call would block itself here, so readers must be called with
    // no such lock held.
    register_deserializer("test::Inner", [](const Json& v) -> BoxedEvent { return std::make_unique<StopEvent>(v); });
    return try_deserialize("test::Inner", value);
  });
  auto event = try_deserialize("test::Outer", parse("5"));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->event_type(), "travik::StopEvent");
}

TEST(EventRegistry, ConcurrentRegistrationAndLookUp) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Worker threads count mismatches in an atomic and the main thread makes the one assertion after
  // the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread cycles through 20 names of its own, so over 200 rounds every name is
        // registered ten times. Most registrations thus replace a reader while a neighbour may be
        // looking it up.
        std::string own = "conc::T" + std::to_string(t) + "_" + std::to_string(round % 20);
        // Every reader of thread t answers with t, whichever registration is current. The payload
        // tells whose reader ran, and a replacement under way cannot change the expected value.
        register_deserializer(
            own, [t](const Json&) -> BoxedEvent { return std::make_unique<DynamicEvent>("conc", Json(t)); });
        // A thread must find its own reader as soon as registration returns, so a null counts as
        // wrong here, though not for the neighbour's name below.
        auto mine = try_deserialize(own, Json(nullptr));
        if (!mine || event_cast<DynamicEvent>(*mine)->data().get() != Json(t)) ++wrong;
        // Names other threads are busy with: either absent still, or a reader of that thread.
        std::string other = "conc::T" + std::to_string((t + 1) % kThreads) + "_" + std::to_string(round % 20);
        auto theirs = try_deserialize(other, Json(nullptr));
        if (theirs && event_cast<DynamicEvent>(*theirs)->data().get() != Json((t + 1) % kThreads)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- Usage -------------------------------------------------------------------------------------------

TEST(Modality, NamesLabelsAndDebugForms) {
  struct Case {
    Modality modality;
    std::string_view name;
    std::optional<std::string> label;
    const char* debug;
  };
  // Built-in kinds carry no label. A custom modality is named Custom whatever its label, and the
  // label itself shows only in the debug form, quoted and escaped.
  const Case cases[] = {
      {Modality(), "Llm", std::nullopt, "Llm"},
      {Modality::Kind::Embedding, "Embedding", std::nullopt, "Embedding"},
      {Modality::Kind::ImageGen, "ImageGen", std::nullopt, "ImageGen"},
      {Modality::Kind::AudioTts, "AudioTts", std::nullopt, "AudioTts"},
      {Modality::Kind::AudioStt, "AudioStt", std::nullopt, "AudioStt"},
      {Modality::Kind::Video, "Video", std::nullopt, "Video"},
      {Modality::Kind::ThreeD, "ThreeD", std::nullopt, "ThreeD"},
      {Modality::Kind::BackgroundRemoval, "BackgroundRemoval", std::nullopt, "BackgroundRemoval"},
      {Modality::custom("say \"hi\""), "Custom", "say \"hi\"", R"(Custom("say \"hi\""))"},
      {Modality::custom(""), "Custom", "", R"(Custom(""))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.modality.name(), c.name);
    EXPECT_EQ(c.modality.custom_label(), c.label) << c.name;
    EXPECT_EQ(c.modality.debug_string(), c.debug);
  }
  EXPECT_EQ(Modality::custom("a"), Modality::custom("a"));
  EXPECT_NE(Modality::custom("a"), Modality::custom("b"));
  // A label that spells a built-in kind's name does not make the two equal.
  EXPECT_NE(Modality(Modality::Kind::Video), Modality::custom("Video"));
}

}  // namespace
}  // namespace travik::events
