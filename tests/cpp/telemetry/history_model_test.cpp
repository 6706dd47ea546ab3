// Workflow histories: every kind's JSON form, the entry and history forms, push numbering, and reading back
// with the reader's exact messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "telemetry/history.h"

namespace travik::telemetry {
namespace {

using namespace history;

// Seconds count from 1970 and may be negative for earlier years. The nanosecond part may reach
// past 999999999, which is how a leap second is given, and 1500000000 still fits the unsigned
// 32-bit field it is cast to.
WideInstant at(long long seconds, long long nanos = 0) {
  return WideInstant{seconds, static_cast<std::uint32_t>(nanos)};
}

// Gets one kind's JSON by pushing it into a one-event history and cutting it out of the whole
// text. Seven is the length of the quoted key with its colon. The three characters dropped at the
// end close the event, the events list and the history, so the kind's own closing brace stays. The
// cut relies on the kind being the last field of the event.
std::string kind_json(const HistoryEventKind& kind) {
  // The run id and the name stand before the events in the text, so neither may contain the quoted
  // key searched for below, or the cut would start too early.
  WorkflowHistory h(*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), "w");
  h.push_at(kind, at(0));
  const auto text = h.to_json();
  const auto start = text.find("\"kind\":") + 7;
  return text.substr(start, text.size() - start - 3);  // drop "}]}"
}

// Checks both directions for each row: the kind must write exactly the row's text, and that text,
// set in a hand-written history, must read back to an equal kind.
TEST(HistoryModel, EveryKindWritesItsTypeThenItsFieldsInOrder) {
  struct Row {
    HistoryEventKind kind;
    std::string json;
  };
  const Row rows[] = {
      {WorkflowStarted{BoxedJson(Json::parse(R"({"b":1,"a":[true,null,1.5,-2,"x"]})"))},
       R"({"type":"WorkflowStarted","input":{"a":[true,null,1.5,-2,"x"],"b":1}})"},
      {EventReceived{"Start", std::nullopt}, R"({"type":"EventReceived","event_type":"Start","source_step":null})"},
      {EventReceived{"Next", "step_a"}, R"({"type":"EventReceived","event_type":"Next","source_step":"step_a"})"},
      {StepDispatched{"s", "E"}, R"({"type":"StepDispatched","step_name":"s","event_type":"E"})"},
      {StepCompleted{"s", 5000000000, "Out"},
       R"({"type":"StepCompleted","step_name":"s","duration_ms":5000000000,"output_type":"Out"})"},
      {StepFailed{"s", "boom", 3}, R"({"type":"StepFailed","step_name":"s","error":"boom","duration_ms":3})"},
      {LlmCallStarted{"openai", "gpt-4o"}, R"({"type":"LlmCallStarted","provider":"openai","model":"gpt-4o"})"},
      {LlmCallCompleted{"openai", "gpt-4o", 1, 2, 4294967295u, 9},
       R"({"type":"LlmCallCompleted","provider":"openai","model":"gpt-4o","prompt_tokens":1,"completion_tokens":2,"total_tokens":4294967295,"duration_ms":9})"},
      {LlmCallFailed{"p", "m", "e", 1},
       R"({"type":"LlmCallFailed","provider":"p","model":"m","error":"e","duration_ms":1})"},
      {WorkflowPaused{PauseReason::InputRequired, 2},
       R"({"type":"WorkflowPaused","reason":"InputRequired","pending_count":2})"},
      {WorkflowPaused{PauseReason::Manual, 0}, R"({"type":"WorkflowPaused","reason":"Manual","pending_count":0})"},
      {WorkflowResumed{}, R"({"type":"WorkflowResumed"})"},
      {InputRequested{"r1", "Name?"}, R"({"type":"InputRequested","request_id":"r1","prompt":"Name?"})"},
      {InputReceived{"r1"}, R"({"type":"InputReceived","request_id":"r1"})"},
      {WorkflowCompleted{12}, R"({"type":"WorkflowCompleted","duration_ms":12})"},
      {WorkflowFailed{"bad \"x\"\n\x01/é", 7},
       "{\"type\":\"WorkflowFailed\",\"error\":\"bad \\\"x\\\"\\n\\u0001/é\",\"duration_ms\":7}"},
      {WorkflowTimedOut{30000}, R"({"type":"WorkflowTimedOut","elapsed_ms":30000})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(kind_json(row.kind), row.json);
    // Each form reads back to the same kind, and a standard parser sees the same value.
    const std::string history = R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":[)"
                                R"({"timestamp":"1970-01-01T00:00:00Z","sequence":0,"kind":)" +
                                row.json + "}]}";
    // The text read here was assembled by hand around the row, with sequence 0 and the epoch as
    // its time, matching what kind_json pushes. A change to the outer form therefore has to be
    // made in this literal too.
    auto read = WorkflowHistory::from_json(history);
    // Has to stop the test on failure, since the next lines look into the history that was read.
    // The message is only evaluated when the check fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->events().at(0).kind, row.kind);
    // Writing the history again must give the same bytes, which also catches a field that is read
    // but lost or reordered on the way out.
    EXPECT_EQ(read->to_json(), history);
  }
}

// The run id is given in capitals and must be written in lower case. The four events share one
// second and differ only in nanoseconds, to show how the width of the fraction is chosen.
TEST(HistoryModel, HistoryAndTimestampForms) {
  WorkflowHistory h(*Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"), "flow");
  EXPECT_EQ(h.to_json(), R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"flow","events":[]})");
  h.push_at(WorkflowResumed{}, at(1714566896));
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120000000 ns gives .120,
  // 120500000 gives .120500 and 120500001 gives .120500001. Trailing zeros within a group of three
  // stay.
  h.push_at(WorkflowResumed{}, at(1714566896, 120000000));
  h.push_at(WorkflowResumed{}, at(1714566896, 120500000));
  h.push_at(WorkflowResumed{}, at(1714566896, 120500001));
  EXPECT_EQ(h.to_json(),
            R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"flow","events":[)"
            R"({"timestamp":"2024-05-01T12:34:56Z","sequence":0,"kind":{"type":"WorkflowResumed"}},)"
            R"({"timestamp":"2024-05-01T12:34:56.120Z","sequence":1,"kind":{"type":"WorkflowResumed"}},)"
            R"({"timestamp":"2024-05-01T12:34:56.120500Z","sequence":2,"kind":{"type":"WorkflowResumed"}},)"
            R"({"timestamp":"2024-05-01T12:34:56.120500001Z","sequence":3,"kind":{"type":"WorkflowResumed"}}]})");
  auto back = WorkflowHistory::from_json(h.to_json());
  ASSERT_TRUE(back);
  // Equal events mean that times, sequence numbers and kinds all survived, down to the single
  // nanosecond of the last entry.
  EXPECT_EQ(back->events(), h.events());
  EXPECT_EQ(back->run_id(), h.run_id());
}

// Covers the first and the last instant that a four-digit year can express, plus a leap second.
// The written text is checked first and then read back.
TEST(HistoryModel, InstantsOfYearsZeroToNineThousandNineHundredNinetyNineRoundTrip) {
  WorkflowHistory h(Uuid::new_v4(), "w");
  h.push_at(WorkflowResumed{}, at(-62167219200));             // 0000-01-01T00:00:00Z
  h.push_at(WorkflowResumed{}, at(253402300799, 999999999));  // 9999-12-31T23:59:59.999999999Z
  // The second given is 23:59:59, and the extra 1000000000 ns show as second 60, leaving .500 as
  // the fraction. Carrying the excess into the seconds would print midnight of the next day
  // instead.
  h.push_at(WorkflowResumed{}, at(1483228799, 1500000000));   // 2016-12-31T23:59:60.500Z, a leap second
  const auto text = h.to_json();
  EXPECT_NE(text.find("\"0000-01-01T00:00:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"9999-12-31T23:59:59.999999999Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"2016-12-31T23:59:60.500Z\""), std::string::npos) << text;
  auto back = WorkflowHistory::from_json(text);
  ASSERT_TRUE(back) << back.error().display();
  // The leap second must come back in the same split of seconds and nanoseconds, not as the start
  // of the next second, or the events would differ.
  EXPECT_EQ(back->events(), h.events());
}

// Sequence numbers keep rising after a read, even when the entries read carry numbers beyond their count.
TEST(HistoryModel, PushAfterReadNeverRepeatsANumber) {
  const std::string text = R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":[)"
                           R"({"timestamp":"2024-05-01T12:34:56Z","sequence":7,"kind":{"type":"WorkflowResumed"}},)"
                           R"({"timestamp":"2024-05-01T12:34:56Z","sequence":3,"kind":{"type":"WorkflowResumed"}}]})";
  // The numbers read are 7 and then 3, out of order and above the count. Numbering by length would
  // give 2 and then 3, repeating 3, and going on from the last entry would give 4 and reach 7
  // again later. The next number has to come from the highest one, so 8 and 9 follow.
  auto h = WorkflowHistory::from_json(text);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->events()[0].sequence, 7u);  // stored unchanged
  EXPECT_EQ(h->events()[1].sequence, 3u);
  h->push(WorkflowResumed{});
  h->push(WorkflowResumed{});
  EXPECT_EQ(h->events()[2].sequence, 8u);
  EXPECT_EQ(h->events()[3].sequence, 9u);

  // With ordinary numbers the next one is the length.
  WorkflowHistory fresh(Uuid::new_v4(), "w");
  // One event numbered 0 is read back, so the highest number plus one and the length agree on 1.
  fresh.push(WorkflowResumed{});
  auto again = WorkflowHistory::from_json(fresh.to_json());
  ASSERT_TRUE(again);
  again->push(WorkflowResumed{});
  EXPECT_EQ(again->events()[1].sequence, 1u);
}

// Accepts looser input than the writer produces, then checks that writing it again gives the
// strict form. Unknown fields are dropped at the history level and inside a kind, and the sequence
// numbers, which start at 2 here, are kept.
TEST(HistoryReader, ReadsTheLenientForms) {
  const std::string head =
      R"({"run_id":"67e5504410b1426f9247bb680e5fe0c8","workflow_name":"w","extra":{"x":[1]},"events":[)";
  // Each entry bends a different rule. The first has its fields in another order, the type last, a
  // space between date and time and an offset: 14:34:56+02:00 is 12:34:56Z. The second gives the
  // event and its kind as lists, in field order with the type first, and a lower-case utc suffix.
  // The last writes the reason as an object with one key and a null value. A space after the
  // closing brace is allowed too.
  const std::string text =
      head +
      R"({"kind":{"step_name":"s","duration_ms":1,"output_type":"O","type":"StepCompleted","zzz":5},"sequence":2,"timestamp":"2024-05-01 14:34:56+02:00"},)"
      R"(["2024-05-01T12:34:56utc",3,["InputReceived","r"]],)"
      R"({"timestamp":"2024-05-01T12:34:56Z","sequence":4,"kind":{"type":"WorkflowResumed","a":1}},)"
      R"({"timestamp":"2024-05-01T12:34:56Z","sequence":5,"kind":{"type":"WorkflowPaused","reason":{"Manual":null},"pending_count":1}}]} )";
  auto h = WorkflowHistory::from_json(text);
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(
      h->to_json(),
      R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":[)"
      R"({"timestamp":"2024-05-01T12:34:56Z","sequence":2,"kind":{"type":"StepCompleted","step_name":"s","duration_ms":1,"output_type":"O"}},)"
      R"({"timestamp":"2024-05-01T12:34:56Z","sequence":3,"kind":{"type":"InputReceived","request_id":"r"}},)"
      R"({"timestamp":"2024-05-01T12:34:56Z","sequence":4,"kind":{"type":"WorkflowResumed"}},)"
      R"({"timestamp":"2024-05-01T12:34:56Z","sequence":5,"kind":{"type":"WorkflowPaused","reason":"Manual","pending_count":1}}]})");
}

// Wraps the kind in an otherwise valid history, so that an error can only come from the kind; with
// whole set, the text is read as it stands. Returns the word ok on success, which lets one table
// hold both accepted and refused input.
std::string read_error(const std::string& kind_or_history, bool whole = false) {
  const std::string text =
      whole
          ? kind_or_history
          : R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":[{"timestamp":"2024-05-01T12:34:56Z","sequence":0,"kind":)" +
                kind_or_history + "}]}";
  auto h = WorkflowHistory::from_json(text);
  if (h) return "ok";
  return h.error().message();
}

TEST(HistoryReader, ErrorMessages) {
  // Numbers are judged by kind first and range second: 1.0 is a wrong type for a duration, while
  // -1 is an integer with a wrong value. 4294967296 is fine as a 64-bit duration but too large for
  // a 32-bit token count. For kinds given as lists the type is not counted, so a type with two
  // values has length 2, and the wording differs between too few and too many elements.
  const std::pair<std::string, std::string> kinds[] = {
      {R"({"type":"StepCompleted","step_name":"s","output_type":"O"})", "missing field `duration_ms`"},
      {R"({"type":"StepFailed"})", "missing field `step_name`"},
      {R"({"step_name":"s"})", "missing field `type`"},
      {R"({"type":"WorkflowResumed","type":"WorkflowResumed"})", "duplicate field `type`"},
      {R"({"type":"workflowresumed"})",
       "unknown variant `workflowresumed`, expected one of `WorkflowStarted`, `EventReceived`, `StepDispatched`, "
       "`StepCompleted`, `StepFailed`, `LlmCallStarted`, `LlmCallCompleted`, `LlmCallFailed`, `WorkflowPaused`, "
       "`WorkflowResumed`, `InputRequested`, `InputReceived`, `WorkflowCompleted`, `WorkflowFailed`, "
       "`WorkflowTimedOut`"},
      {R"({"type":"EventReceived","event_type":"E","source_step":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"WorkflowCompleted","duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"WorkflowCompleted","duration_ms":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"WorkflowCompleted","duration_ms":4294967296})", "ok"},
      {R"({"type":"WorkflowCompleted","duration_ms":null})", "invalid type: null, expected u64"},
      {R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0,"duration_ms":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["StepCompleted","s",1])",
       "invalid length 2, expected struct variant HistoryEventKind::StepCompleted with 3 elements"},
      {R"(["InputReceived","r","extra"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["WorkflowFailed","e",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"([])", "missing field `type`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum HistoryEventKind"},
      {R"({"type":"WorkflowPaused","reason":"Later","pending_count":0})",
       "unknown variant `Later`, expected `Manual` or `InputRequired`"},
      {R"({"type":"WorkflowPaused","reason":{"Manual":null,"InputRequired":null},"pending_count":0})",
       "invalid value: map, expected map with a single key"},
      // The pending count names its own (machine-word) type, unlike the durations.
      {R"({"type":"WorkflowPaused","reason":"Manual","pending_count":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"WorkflowPaused","reason":"Manual","pending_count":"1"})",
       "invalid type: string \"1\", expected usize"},
      {R"({"type":"WorkflowPaused","reason":"Manual","pending_count":18446744073709551615})", "ok"},
  };
  for (const auto& [kind, message] : kinds) {
    SCOPED_TRACE(kind);
    const auto got = read_error(kind);
    // Only the beginning is compared, so text that follows the expected message does not matter. A
    // shorter result is also handled, because substr stops at the end of the string.
    EXPECT_EQ(got.substr(0, message.size()), message);
  }

  // These texts are read whole and compared through display(), which can add the position. Columns
  // count from 1 and name the last character read: in the first row the opening brace, key and
  // colon take 10 characters and the quoted id 6, giving column 16.
  const std::pair<std::string, std::string> wholes[] = {
      {R"({"run_id":"67e5","workflow_name":"w","events":[]})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line 1 column 16"},
      {R"({"run_id":"x","workflow_name":"w","events":[]})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1 at line 1 column 13"},
      {R"({"run_id":5,"workflow_name":"w","events":[]})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 11"},
      {R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","events":[]})",
       "missing field `workflow_name` at line 1 column 61"},
      {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","w"])",
       "invalid length 2, expected struct WorkflowHistory with 3 elements at line 1 column 44"},
      {R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":[]} x)",
       "trailing characters at line 1 column 83"},
      {R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":[{"timestamp":"2024-05-01T12:34:56","sequence":0,"kind":{"type":"WorkflowResumed"}}]})",
       "premature end of input"},
      {R"("x")", "invalid type: string \"x\", expected struct WorkflowHistory at line 1 column 3"},
  };
  for (const auto& [text, message] : wholes) {
    SCOPED_TRACE(text);
    auto h = WorkflowHistory::from_json(text);
    // Stops at the first text that is wrongly accepted, as there would be no error to look at
    // below.
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().display().substr(0, message.size()), message);
  }
}

}  // namespace
}  // namespace travik::telemetry
