#pragma once
// WorkflowError: the one error of the workflow engine, and SessionRefError, the error of a run's
// session-reference registry. Every fallible engine operation returns one of them as a value; display()
// gives the exact message text, debug() the structured form, cause() the underlying error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/error.h"
#include "base/uuid.h"

namespace travik::workflow {

class WorkflowError {
 public:
  // The declaration order numbers the kinds. Aborted comes last: an abort is reported as itself, never as
  // a pause.
  enum class Kind {
    EventDowncastFailed,
    NoHandler,
    Timeout,
    StepFailed,
    ChannelClosed,
    ValidationFailed,
    Context,
    Serialization,
    BinarySerialization,
    SnapshotVersionMismatch,
    Paused,
    InputRequired,
    SessionRefsNotSerializable,
    UnknownStep,
    Other,
    StepTimeout,
    SubWorkflowFailed,
    Aborted,
  };

  static WorkflowError event_downcast_failed(std::string expected, std::string got);
  static WorkflowError no_handler(std::string event_type);
  static WorkflowError timeout(std::chrono::nanoseconds elapsed);
  static WorkflowError step_failed(std::string step_name, WorkflowError source);
  static WorkflowError channel_closed();
  static WorkflowError validation_failed(std::string message);
  static WorkflowError context(std::string message);
  static WorkflowError serialization(json::JsonError error);
  static WorkflowError binary_serialization(std::string message);
  static WorkflowError snapshot_version_mismatch(std::uint32_t snapshot, std::uint32_t supported);
  static WorkflowError paused();
  static WorkflowError input_required(std::string request_id, std::string prompt, BoxedJson metadata);
  static WorkflowError session_refs_not_serializable(std::vector<std::string> keys);
  static WorkflowError unknown_step(std::string step_id);
  // Any other error, shown by its own message.
  static WorkflowError other(std::string message);
  static WorkflowError step_timeout(std::string step_name, std::uint64_t elapsed_ms);
  static WorkflowError sub_workflow_failed(std::string step_name, std::string message);
  static WorkflowError aborted();

  Kind kind() const;
  std::string display() const;
  std::string debug() const;
  // StepFailed: its source; Serialization: the JSON error (as a WorkflowError::Other of its text); Other:
  // itself. Absent for every other kind.
  std::optional<WorkflowError> cause() const;

  // Fields, by kind (empty where a kind has none).
  const std::string& step_name() const;  // StepFailed, StepTimeout, SubWorkflowFailed
  const std::string& text() const;       // the unnamed text, event_type, step_id, request_id, message
  const std::vector<std::string>& keys() const;
  std::uint64_t elapsed_ms() const;          // StepTimeout
  std::chrono::nanoseconds elapsed() const;  // Timeout
  const std::optional<json::JsonError>& json_error() const;
  const WorkflowError* source() const;  // StepFailed

 private:
  struct Data;
  explicit WorkflowError(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// The compact form of a duration: "300s", "1.5s", "250ms", "12.5µs", "7ns".
std::string compact_duration(std::chrono::nanoseconds duration);
// Whole milliseconds of a duration, saturating.
std::uint64_t whole_millis(std::chrono::nanoseconds duration);

class SessionRefError {
 public:
  enum class Kind { CapacityExceeded, SerializationFailed, KeyNotFound, RemoteRef };

  static SessionRefError capacity_exceeded(std::uint64_t capacity);
  static SessionRefError serialization_failed(std::string type_tag, std::string source_message);
  static SessionRefError key_not_found(Uuid key);
  static SessionRefError remote_ref(Uuid key, std::string origin_node_id);

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  SessionRefError(Kind kind, std::uint64_t capacity, std::string a, std::string b, Uuid key)
      : kind_(kind), capacity_(capacity), a_(std::move(a)), b_(std::move(b)), key_(key) {}
  Kind kind_;
  std::uint64_t capacity_ = 0;
  std::string a_;  // type_tag, origin_node_id
  std::string b_;  // the source's message
  Uuid key_;
};

}  // namespace travik::workflow
