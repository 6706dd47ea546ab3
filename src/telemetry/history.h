#pragma once
// The history of one workflow run: an append-only list of typed entries (started, event received, step
// dispatched, ... timed out), each with the instant it was recorded and its position. Its owner builds it
// by push(); it is written as compact JSON and read back from JSON text (or, through the binding layer,
// from the equal dict form via a Json value).
//
// The workflow engine does not feed histories itself; an owner that wants one records the engine's steps
// into it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/decoder.h"
#include "base/json/error.h"
#include "base/json/fwd.h"
#include "base/result.h"
#include "base/time_text.h"
#include "base/uuid.h"

namespace travik::json {
class Encoder;
class RecordSpec;
}  // namespace travik::json

namespace travik::telemetry {

enum class PauseReason : std::uint8_t { Manual = 0, InputRequired = 1 };

namespace history {

#define TRAVIK_HISTORY_KIND(Name, ...)                          \
  struct Name {                                                 \
    __VA_ARGS__                                                 \
    static const json::RecordSpec& json_spec();                 \
    friend bool operator==(const Name&, const Name&) = default; \
  };

TRAVIK_HISTORY_KIND(WorkflowStarted, BoxedJson input;)
TRAVIK_HISTORY_KIND(EventReceived, std::string event_type; std::optional<std::string> source_step;)
TRAVIK_HISTORY_KIND(StepDispatched, std::string step_name; std::string event_type;)
TRAVIK_HISTORY_KIND(StepCompleted, std::string step_name; std::uint64_t duration_ms = 0; std::string output_type;)
TRAVIK_HISTORY_KIND(StepFailed, std::string step_name; std::string error; std::uint64_t duration_ms = 0;)
TRAVIK_HISTORY_KIND(LlmCallStarted, std::string provider; std::string model;)
TRAVIK_HISTORY_KIND(LlmCallCompleted, std::string provider; std::string model; std::uint32_t prompt_tokens = 0;
                    std::uint32_t completion_tokens = 0; std::uint32_t total_tokens = 0; std::uint64_t duration_ms = 0;)
TRAVIK_HISTORY_KIND(LlmCallFailed, std::string provider; std::string model; std::string error;
                    std::uint64_t duration_ms = 0;)
TRAVIK_HISTORY_KIND(WorkflowPaused, PauseReason reason = PauseReason::Manual; std::uint64_t pending_count = 0;)
struct WorkflowResumed {
  friend bool operator==(const WorkflowResumed&, const WorkflowResumed&) = default;
};
TRAVIK_HISTORY_KIND(InputRequested, std::string request_id; std::string prompt;)
TRAVIK_HISTORY_KIND(InputReceived, std::string request_id;)
TRAVIK_HISTORY_KIND(WorkflowCompleted, std::uint64_t duration_ms = 0;)
TRAVIK_HISTORY_KIND(WorkflowFailed, std::string error; std::uint64_t duration_ms = 0;)
TRAVIK_HISTORY_KIND(WorkflowTimedOut, std::uint64_t elapsed_ms = 0;)

#undef TRAVIK_HISTORY_KIND

}  // namespace history

// What happened; the variant order is the declaration order of the kinds.
class HistoryEventKind {
 public:
  using Value =
      std::variant<history::WorkflowStarted, history::EventReceived, history::StepDispatched, history::StepCompleted,
                   history::StepFailed, history::LlmCallStarted, history::LlmCallCompleted, history::LlmCallFailed,
                   history::WorkflowPaused, history::WorkflowResumed, history::InputRequested, history::InputReceived,
                   history::WorkflowCompleted, history::WorkflowFailed, history::WorkflowTimedOut>;

  HistoryEventKind() = default;
  template <class K>
    requires std::is_constructible_v<Value, K&&>
  HistoryEventKind(K&& kind) : value_(std::forward<K>(kind)) {}  // NOLINT: a kind is a HistoryEventKind

  const Value& value() const { return value_; }
  std::string_view type_name() const;

  static json::Status read_json(json::Decoder& d, HistoryEventKind& out);
  void write_json(json::Encoder& e) const;
  friend bool operator==(const HistoryEventKind&, const HistoryEventKind&) = default;

 private:
  Value value_;
};

struct HistoryEvent {
  WideInstant timestamp{};  // UTC; years 0 to 9999 to the nanosecond
  std::uint64_t sequence = 0;
  HistoryEventKind kind;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const HistoryEvent&, const HistoryEvent&) = default;
};

class WorkflowHistory {
 public:
  WorkflowHistory() = default;
  WorkflowHistory(Uuid run_id, std::string workflow_name) : run_id_(run_id), workflow_name_(std::move(workflow_name)) {}

  // Appends a copy of `kind` stamped with the current UTC time. Its sequence number is one more than the
  // highest number held so far (0 for the first), so numbers keep rising after entries were read back
  // with numbers of their own, whatever their order.
  void push(HistoryEventKind kind);
  void push_at(HistoryEventKind kind, WideInstant when);

  const Uuid& run_id() const { return run_id_; }
  const std::string& workflow_name() const { return workflow_name_; }
  const std::vector<HistoryEvent>& events() const { return events_; }

  // Compact JSON: {"run_id":..., "workflow_name":..., "events":[...]}.
  std::string to_json() const;
  // Reads the JSON form; messages end with " at line L column C".
  static Result<WorkflowHistory, json::JsonError> from_json(std::string_view text);
  // Reads a history from a Json value (the binding layer's dict reader hands over converted objects).
  // The dict form itself is what a JSON parser that keeps member order makes of to_json().
  static Result<WorkflowHistory, json::JsonError> from_json_value(const Json& value);
  // A history whose entries were read elsewhere (the binding layer's dict reader); numbered like one read.
  static WorkflowHistory from_read_events(Uuid run_id, std::string workflow_name, std::vector<HistoryEvent> events);

  static const json::RecordSpec& json_spec();
  friend bool operator==(const WorkflowHistory&, const WorkflowHistory&) = default;

 private:
  void note_read();  // after reading: the next push follows the highest number read

  Uuid run_id_;
  std::string workflow_name_;
  std::vector<HistoryEvent> events_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace travik::telemetry
