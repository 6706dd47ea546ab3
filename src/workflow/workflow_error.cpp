// Texts of the engine's errors.
#include "workflow/workflow_error.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <limits>

#include "base/debug_text.h"

namespace travik::workflow {

// Holds each engine error as a kind plus one shared record, and renders it as text. The factories
// fill just the fields their kind uses, several of which serve different kinds under one name, and
// display(), debug() and cause() switch on the kind to read them back. A new kind therefore needs
// a factory and a case in both text methods that agree on the fields. The duration helpers and the
// session-reference errors at the end follow the same pattern of factory first, text on demand.
struct WorkflowError::Data {
  Kind kind;
  std::string step_name;
  // Depending on the kind, a message, an expected type, an event type, a request id or a step id.
  std::string text;
  // The prompt of an input request, or the type actually found when a downcast failed.
  std::string prompt;
  BoxedJson metadata;
  std::vector<std::string> keys;
  std::uint64_t first = 0;   // elapsed_ms, snapshot version
  std::uint64_t second = 0;  // supported version
  // Set by timeout() alone; a step timeout keeps its milliseconds in first.
  std::chrono::nanoseconds elapsed{0};
  // Set by serialization() alone, whose cases in the text methods read it without a check.
  std::optional<json::JsonError> json;
  // Set by step_failed() alone; it nests, so a failure can carry a chain of inner failures.
  std::optional<WorkflowError> source;
};

namespace {

// Pads the remainder with leading zeros to its full width, then drops trailing zeros: 50,000,000
// with 9 digits becomes "050000000" and then ".05". Without the padding it would read as half a
// second. A zero remainder gives no text, not even the point.
std::string trim_fraction(std::uint64_t remainder, int digits) {
  if (remainder == 0) return {};
  std::string text = fmt::format("{:0{}}", remainder, digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return "." + text;
}

}  // namespace

// Makes up a factory's whole body: it declares data, sets the kind, runs the assignments and
// returns. Several assignments are joined by commas into one statement, and a kind without fields
// leaves that statement empty. The caller's semicolon ends the return.
#define TRAVIK_MAKE(kind_name, ...)     \
  auto data = std::make_shared<Data>(); \
  data->kind = Kind::kind_name;         \
  __VA_ARGS__;                          \
  return WorkflowError(std::move(data))

WorkflowError WorkflowError::event_downcast_failed(std::string expected, std::string got) {
  TRAVIK_MAKE(EventDowncastFailed, data->text = std::move(expected), data->prompt = std::move(got));
}
WorkflowError WorkflowError::no_handler(std::string event_type) {
  TRAVIK_MAKE(NoHandler, data->text = std::move(event_type));
}
WorkflowError WorkflowError::timeout(std::chrono::nanoseconds elapsed) {
  TRAVIK_MAKE(Timeout, data->elapsed = elapsed);
}
// Keeps the whole inner error, which the text methods print recursively and cause() returns.
WorkflowError WorkflowError::step_failed(std::string step_name, WorkflowError source) {
  TRAVIK_MAKE(StepFailed, data->step_name = std::move(step_name), data->source = std::move(source));
}
WorkflowError WorkflowError::channel_closed() { TRAVIK_MAKE(ChannelClosed); }
WorkflowError WorkflowError::validation_failed(std::string message) {
  TRAVIK_MAKE(ValidationFailed, data->text = std::move(message));
}
WorkflowError WorkflowError::context(std::string message) { TRAVIK_MAKE(Context, data->text = std::move(message)); }
WorkflowError WorkflowError::serialization(json::JsonError error) {
  TRAVIK_MAKE(Serialization, data->json = std::move(error));
}
WorkflowError WorkflowError::binary_serialization(std::string message) {
  TRAVIK_MAKE(BinarySerialization, data->text = std::move(message));
}
// The snapshot's version goes first and the supported one second, the order in which the text
// prints them.
WorkflowError WorkflowError::snapshot_version_mismatch(std::uint32_t snapshot, std::uint32_t supported) {
  TRAVIK_MAKE(SnapshotVersionMismatch, data->first = snapshot, data->second = supported);
}
WorkflowError WorkflowError::paused() { TRAVIK_MAKE(Paused); }
WorkflowError WorkflowError::input_required(std::string request_id, std::string prompt, BoxedJson metadata) {
  TRAVIK_MAKE(InputRequired, data->text = std::move(request_id), data->prompt = std::move(prompt),
              data->metadata = std::move(metadata));
}
WorkflowError WorkflowError::session_refs_not_serializable(std::vector<std::string> keys) {
  TRAVIK_MAKE(SessionRefsNotSerializable, data->keys = std::move(keys));
}
WorkflowError WorkflowError::unknown_step(std::string step_id) {
  TRAVIK_MAKE(UnknownStep, data->text = std::move(step_id));
}
WorkflowError WorkflowError::other(std::string message) { TRAVIK_MAKE(Other, data->text = std::move(message)); }
WorkflowError WorkflowError::step_timeout(std::string step_name, std::uint64_t elapsed_ms) {
  TRAVIK_MAKE(StepTimeout, data->step_name = std::move(step_name), data->first = elapsed_ms);
}
// Takes the inner failure as text only, so this kind has no source and cause() returns nothing for
// it.
WorkflowError WorkflowError::sub_workflow_failed(std::string step_name, std::string message) {
  TRAVIK_MAKE(SubWorkflowFailed, data->step_name = std::move(step_name), data->text = std::move(message));
}
WorkflowError WorkflowError::aborted() { TRAVIK_MAKE(Aborted); }
#undef TRAVIK_MAKE

// The accessors return the stored field whatever the kind, so one the kind does not use reads as
// empty or zero.
WorkflowError::Kind WorkflowError::kind() const { return data_->kind; }
const std::string& WorkflowError::step_name() const { return data_->step_name; }
const std::string& WorkflowError::text() const { return data_->text; }
const std::vector<std::string>& WorkflowError::keys() const { return data_->keys; }
// For a version mismatch this same field holds the snapshot's version, so the kind has to be
// checked first.
std::uint64_t WorkflowError::elapsed_ms() const { return data_->first; }
std::chrono::nanoseconds WorkflowError::elapsed() const { return data_->elapsed; }
const std::optional<json::JsonError>& WorkflowError::json_error() const { return data_->json; }
// Points into the error's record and is valid only as long as that record is; null for kinds
// without a source.
const WorkflowError* WorkflowError::source() const { return data_->source ? &*data_->source : nullptr; }

// The text for people. Nested step failures read from the outside in, such as "step 'a' failed:
// step 'b' failed: workflow aborted".
std::string WorkflowError::display() const {
  const Data& d = *data_;
  switch (d.kind) {
    case Kind::EventDowncastFailed: return fmt::format("event downcast failed: expected {}, got {}", d.text, d.prompt);
    case Kind::NoHandler: return "no handler for event type: " + d.text;
    case Kind::Timeout: return "workflow timed out after " + compact_duration(d.elapsed);
    // The source is read unchecked because step_failed(), which makes this kind, always sets it.
    case Kind::StepFailed: return fmt::format("step '{}' failed: {}", d.step_name, d.source->display());
    case Kind::ChannelClosed: return "internal channel closed";
    case Kind::ValidationFailed: return "workflow validation failed: " + d.text;
    case Kind::Context: return "context error: " + d.text;
    case Kind::Serialization: return "serialization error: " + d.json->display();
    case Kind::BinarySerialization: return "binary serialization error: " + d.text;
    case Kind::SnapshotVersionMismatch:
      return fmt::format("snapshot version {} is newer than supported version {}", d.first, d.second);
    case Kind::Paused: return "workflow paused";
    case Kind::InputRequired: return "workflow paused for input: request_id=" + d.text;
    case Kind::SessionRefsNotSerializable:
      return "session refs cannot be serialized for snapshot: " + debug_quoted_list(d.keys);
    case Kind::UnknownStep:
      return fmt::format("unknown step id `{}` \u2014 not found in step deserializer registry", d.text);
    case Kind::Other: return d.text;
    case Kind::StepTimeout: return fmt::format("step '{}' timed out after {}ms", d.step_name, d.first);
    case Kind::SubWorkflowFailed: return fmt::format("sub-workflow '{}' failed: {}", d.step_name, d.text);
    case Kind::Aborted: return "workflow aborted";
  }
  // Reached only by a kind with no case above; as the switch has no default, compilers that warn
  // on unhandled enum values can point one out.
  return {};
}

// The structural form: the kind's name with its fields, strings quoted by the debug helpers.
// Doubled braces in the formats print as single ones.
std::string WorkflowError::debug() const {
  const Data& d = *data_;
  switch (d.kind) {
    case Kind::EventDowncastFailed:
      return fmt::format("EventDowncastFailed {{ expected: {}, got: {} }}", debug_quoted(d.text),
                         debug_quoted(d.prompt));
    case Kind::NoHandler: return fmt::format("NoHandler {{ event_type: {} }}", debug_quoted(d.text));
    case Kind::Timeout: return fmt::format("Timeout {{ elapsed: {} }}", compact_duration(d.elapsed));
    case Kind::StepFailed:
      return fmt::format("StepFailed {{ step_name: {}, source: {} }}", debug_quoted(d.step_name), d.source->debug());
    case Kind::ChannelClosed: return "ChannelClosed";
    case Kind::ValidationFailed: return fmt::format("ValidationFailed({})", debug_quoted(d.text));
    case Kind::Context: return fmt::format("Context({})", debug_quoted(d.text));
    case Kind::Serialization:
      return fmt::format("Serialization(Error({}, line: {}, column: {}))", debug_quoted(d.json->message()),
                         d.json->line(), d.json->column());
    case Kind::BinarySerialization: return fmt::format("BinarySerialization({})", debug_quoted(d.text));
    case Kind::SnapshotVersionMismatch:
      return fmt::format("SnapshotVersionMismatch {{ snapshot: {}, supported: {} }}", d.first, d.second);
    case Kind::Paused: return "Paused";
    case Kind::InputRequired:
      // The metadata is written as compact JSON, not as a quoted string.
      return fmt::format("InputRequired {{ request_id: {}, prompt: {}, metadata: {} }}", debug_quoted(d.text),
                         debug_quoted(d.prompt), d.metadata.get().dump());
    case Kind::SessionRefsNotSerializable:
      return fmt::format("SessionRefsNotSerializable {{ keys: {} }}", debug_quoted_list(d.keys));
    case Kind::UnknownStep: return fmt::format("UnknownStep {{ step_id: {} }}", debug_quoted(d.text));
    case Kind::Other: return fmt::format("Other({})", debug_quoted(d.text));
    case Kind::StepTimeout:
      return fmt::format("StepTimeout {{ step_name: {}, elapsed_ms: {} }}", debug_quoted(d.step_name), d.first);
    case Kind::SubWorkflowFailed:
      return fmt::format("SubWorkflowFailed {{ step_name: {}, message: {} }}", debug_quoted(d.step_name),
                         debug_quoted(d.text));
    case Kind::Aborted: return "Aborted";
  }
  return {};
}

// The next error down. A step failure gives its source, and a JSON error is wrapped as an Other
// with its text. An Other is its own cause, so code that follows causes has to stop there.
std::optional<WorkflowError> WorkflowError::cause() const {
  switch (data_->kind) {
    case Kind::StepFailed: return data_->source;
    case Kind::Serialization: return WorkflowError::other(data_->json->display());
    case Kind::Other: return *this;
    default: return std::nullopt;
  }
}

// Uses the largest unit that gives a whole part of at least 1, with the rest as a trimmed
// fraction: 1,500,000,000 ns is "1.5s", 1,050,000 ns is "1.05ms" and 999 ns is "999ns". A negative
// duration prints as "0ns".
std::string compact_duration(std::chrono::nanoseconds duration) {
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  if (total >= 1'000'000'000)
    return fmt::format("{}{}s", total / 1'000'000'000, trim_fraction(total % 1'000'000'000, 9));
  // The digit count has to match the unit's divisor, 6 for 1,000,000, or the fraction would be off
  // by powers of ten.
  if (total >= 1'000'000) return fmt::format("{}{}ms", total / 1'000'000, trim_fraction(total % 1'000'000, 6));
  if (total >= 1'000) return fmt::format("{}{}\u00b5s", total / 1'000, trim_fraction(total % 1'000, 3));
  return fmt::format("{}ns", total);
}

// Rounds down, so 1,999,999 ns gives 1; zero and negative durations give 0.
std::uint64_t whole_millis(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(duration.count()) / 1'000'000;
}

// The factories pass every argument in a fixed order, with empty values for those their kind does
// not use.
SessionRefError SessionRefError::capacity_exceeded(std::uint64_t capacity) {
  return SessionRefError(Kind::CapacityExceeded, capacity, {}, {}, {});
}
SessionRefError SessionRefError::serialization_failed(std::string type_tag, std::string source_message) {
  return SessionRefError(Kind::SerializationFailed, 0, std::move(type_tag), std::move(source_message), {});
}
SessionRefError SessionRefError::key_not_found(Uuid key) { return SessionRefError(Kind::KeyNotFound, 0, {}, {}, key); }
// The node id takes the text position that serialization_failed() uses for the type tag; display()
// tells them apart by kind.
SessionRefError SessionRefError::remote_ref(Uuid key, std::string origin_node_id) {
  return SessionRefError(Kind::RemoteRef, 0, std::move(origin_node_id), {}, key);
}

// Each case prints only what its factory filled in.
std::string SessionRefError::display() const {
  switch (kind_) {
    case Kind::CapacityExceeded:
      return fmt::format(
          "session ref registry capacity exceeded ({} entries) \u2014 too many live references in this workflow run",
          capacity_);
    case Kind::SerializationFailed: return fmt::format("session ref serialization failed for type_tag {}: {}", a_, b_);
    case Kind::KeyNotFound: return fmt::format("session ref key {} not found in source registry", key_.to_string());
    case Kind::RemoteRef:
      return fmt::format(
          "session ref `{}` is a remote ref on node `{}` \u2014 call peer.deref_session_ref() to resolve",
          key_.to_string(), a_);
  }
  return {};
}

}  // namespace travik::workflow
