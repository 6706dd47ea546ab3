// The field lists of the history records, the kind union's tag table, and push.
#include "telemetry/history.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/text_values.h"
#include "base/json/tagged_variant.h"

namespace travik::json {
// Maps workflow history records to and from JSON and numbers the events as they are added. Each
// record type lists its members once in a static spec that pairs a JSON key with a member pointer,
// and the event kinds form a tagged union whose tag is looked up in a name table. The next
// sequence number is not part of the JSON, so each way of building a history from existing events
// ends with note_read, which works it out again before push can be used.
template <>
struct EnumNames<telemetry::PauseReason> {
  static constexpr std::string_view names[] = {"Manual", "InputRequired"};
};
}  // namespace travik::json

namespace travik::telemetry {
namespace {

using json::field;

// type_name indexes this table with the variant's index, so the order must match the alternatives
// of HistoryEventKind::Value. Index 3, for example, must be StepCompleted; inserting a name in the
// middle shifts the ones after it.
constexpr std::string_view kKindNames[] = {"WorkflowStarted",   "EventReceived",   "StepDispatched",   "StepCompleted",
                                           "StepFailed",        "LlmCallStarted",  "LlmCallCompleted", "LlmCallFailed",
                                           "WorkflowPaused",    "WorkflowResumed", "InputRequested",   "InputReceived",
                                           "WorkflowCompleted", "WorkflowFailed",  "WorkflowTimedOut"};
// The same table serves reading and writing, so a changed name or tag key also stops histories
// written earlier from being read.
constexpr json::VariantTags<HistoryEventKind::Value> kKindTags{"type", kKindNames,
                                                               "internally tagged enum HistoryEventKind"};

// An instant as RFC 3339 text in UTC ("Z"), with the fewest fraction digits of 3, 6 or 9 that hold it.
struct InstantCodec {
  // out is assigned only after the text has parsed, so a failed read leaves it as it was. A value
  // that is not a string keeps the decoder's own error; a malformed time is reported as a custom
  // one.
  static json::Status read(json::Decoder& d, WideInstant& out) {
    std::string text;
    if (auto st = d.read_string("a string", text); !st) return st;
    auto parsed = parse_rfc3339_wide(text);
    if (!parsed) return std::unexpected(json::custom(std::move(parsed.error())));
    out = *parsed;
    return {};
  }
  static void write(json::Encoder& e, const WideInstant& value) { e.write_string(format_rfc3339(value)); }
};

// A pending count is a machine-word count: its messages name the expectation "usize", not "u64".
struct CountCodec {
  static json::Status read(json::Decoder& d, std::uint64_t& out) {
    return d.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "usize", out);
  }
  static void write(json::Encoder& e, std::uint64_t value) { e.write_u64(value); }
};

}  // namespace

namespace history {

// The variadic part is needed because the preprocessor splits arguments at commas outside
// parentheses, as in field<&WorkflowPaused::pending_count, CountCodec>; __VA_ARGS__ puts the
// pieces back together. Each spec is built on the first call and shared from then on.
#define TRAVIK_KIND_SPEC(Name, ...)                                                               \
  const json::RecordSpec& Name::json_spec() {                                                     \
    static const json::RecordSpec spec("struct variant HistoryEventKind::" #Name, {__VA_ARGS__}); \
    return spec;                                                                                  \
  }

// The quoted keys are the stored format and do not follow the C++ names: a member can be renamed
// freely, while changing its key changes the JSON.
TRAVIK_KIND_SPEC(WorkflowStarted, field<&WorkflowStarted::input>("input"))
TRAVIK_KIND_SPEC(EventReceived, field<&EventReceived::event_type>("event_type"),
                 field<&EventReceived::source_step>("source_step"))
TRAVIK_KIND_SPEC(StepDispatched, field<&StepDispatched::step_name>("step_name"),
                 field<&StepDispatched::event_type>("event_type"))
TRAVIK_KIND_SPEC(StepCompleted, field<&StepCompleted::step_name>("step_name"),
                 field<&StepCompleted::duration_ms>("duration_ms"), field<&StepCompleted::output_type>("output_type"))
TRAVIK_KIND_SPEC(StepFailed, field<&StepFailed::step_name>("step_name"), field<&StepFailed::error>("error"),
                 field<&StepFailed::duration_ms>("duration_ms"))
TRAVIK_KIND_SPEC(LlmCallStarted, field<&LlmCallStarted::provider>("provider"), field<&LlmCallStarted::model>("model"))
TRAVIK_KIND_SPEC(LlmCallCompleted, field<&LlmCallCompleted::provider>("provider"),
                 field<&LlmCallCompleted::model>("model"), field<&LlmCallCompleted::prompt_tokens>("prompt_tokens"),
                 field<&LlmCallCompleted::completion_tokens>("completion_tokens"),
                 field<&LlmCallCompleted::total_tokens>("total_tokens"),
                 field<&LlmCallCompleted::duration_ms>("duration_ms"))
TRAVIK_KIND_SPEC(LlmCallFailed, field<&LlmCallFailed::provider>("provider"), field<&LlmCallFailed::model>("model"),
                 field<&LlmCallFailed::error>("error"), field<&LlmCallFailed::duration_ms>("duration_ms"))
TRAVIK_KIND_SPEC(WorkflowPaused, field<&WorkflowPaused::reason>("reason"),
                 field<&WorkflowPaused::pending_count, CountCodec>("pending_count"))
TRAVIK_KIND_SPEC(InputRequested, field<&InputRequested::request_id>("request_id"),
                 field<&InputRequested::prompt>("prompt"))
TRAVIK_KIND_SPEC(InputReceived, field<&InputReceived::request_id>("request_id"))
TRAVIK_KIND_SPEC(WorkflowCompleted, field<&WorkflowCompleted::duration_ms>("duration_ms"))
TRAVIK_KIND_SPEC(WorkflowFailed, field<&WorkflowFailed::error>("error"),
                 field<&WorkflowFailed::duration_ms>("duration_ms"))
TRAVIK_KIND_SPEC(WorkflowTimedOut, field<&WorkflowTimedOut::elapsed_ms>("elapsed_ms"))

#undef TRAVIK_KIND_SPEC

}  // namespace history

std::string_view HistoryEventKind::type_name() const { return kKindNames[value_.index()]; }

json::Status HistoryEventKind::read_json(json::Decoder& d, HistoryEventKind& out) {
  return json::read_tagged_variant(d, kKindTags, out.value_);
}

void HistoryEventKind::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kKindTags, value_); }

const json::RecordSpec& HistoryEvent::json_spec() {
  static const json::RecordSpec spec("struct HistoryEvent",
                                     {
                                         field<&HistoryEvent::timestamp, InstantCodec>("timestamp"),
                                         field<&HistoryEvent::sequence>("sequence"),
                                         field<&HistoryEvent::kind>("kind"),
                                     });
  return spec;
}

// next_sequence_ is left out here on purpose of the format: it can be derived from the events, and
// note_read does so after reading.
const json::RecordSpec& WorkflowHistory::json_spec() {
  static const json::RecordSpec spec("struct WorkflowHistory",
                                     {
                                         field<&WorkflowHistory::run_id_, json::UuidTextCodec>("run_id"),
                                         field<&WorkflowHistory::workflow_name_>("workflow_name"),
                                         field<&WorkflowHistory::events_>("events"),
                                     });
  return spec;
}

void WorkflowHistory::push(HistoryEventKind kind) { push_at(std::move(kind), wide_now()); }

void WorkflowHistory::push_at(HistoryEventKind kind, WideInstant when) {
  // The event count is a lower bound, so a number is never smaller than the count of events
  // already held, even if next_sequence_ lags behind.
  const std::uint64_t sequence = std::max<std::uint64_t>(next_sequence_, events_.size());
  events_.push_back(HistoryEvent{when, sequence, std::move(kind)});
  // At the largest 64-bit value the counter stays put, so further events repeat that number
  // instead of wrapping round to 0.
  if (sequence != std::numeric_limits<std::uint64_t>::max()) next_sequence_ = sequence + 1;
}

void WorkflowHistory::note_read() {
  // Starts from the count and then moves past the highest number seen. Events numbered 0 and 5
  // give 2, then 2, then 6, so the next push gets 6; an empty history starts at 0.
  next_sequence_ = events_.size();
  for (const auto& event : events_) {
    // Adding 1 to the largest value would wrap to 0, so that value is taken as it is, and the max
    // in the other branch keeps it for the rest of the loop.
    if (event.sequence == std::numeric_limits<std::uint64_t>::max()) next_sequence_ = event.sequence;
    else next_sequence_ = std::max(next_sequence_, event.sequence + 1);
  }
}

std::string WorkflowHistory::to_json() const {
  // Writing cannot fail: every value of the model has a JSON form.
  return json::to_json_text(*this).value();
}

Result<WorkflowHistory, json::JsonError> WorkflowHistory::from_json(std::string_view text) {
  auto history = json::from_json_text<WorkflowHistory>(text);
  // Without this step the next push would take its number from the event count alone and could
  // repeat or fall below one already read. On a parse error there is no history to adjust, and the
  // error is returned unchanged.
  if (history) history->note_read();
  return history;
}

Result<WorkflowHistory, json::JsonError> WorkflowHistory::from_json_value(const Json& value) {
  auto history = json::from_json_value<WorkflowHistory>(value);
  if (history) history->note_read();
  return history;
}

// Takes the events as given, without sorting or renumbering them; only the number for the next
// push is derived from them.
WorkflowHistory WorkflowHistory::from_read_events(Uuid run_id, std::string workflow_name,
                                                  std::vector<HistoryEvent> events) {
  WorkflowHistory history(run_id, std::move(workflow_name));
  history.events_ = std::move(events);
  history.note_read();
  return history;
}

}  // namespace travik::telemetry
