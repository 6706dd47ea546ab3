// Debug forms, JSON forms and readers of the built-in events.

#include "events/builtin_events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "events/event_types.h"
#include "events/json_form_internal.h"

namespace travik::events {

namespace {

// JSON values appear in debug forms as their compact text.
std::string json_text(const BoxedJson& value) { return json::write_json_text(value.get()); }

// Needs a default-constructible Record with a static json_spec(), which tells read_record which
// members of `out` to fill.
template <class Record>
Result<Record, json::JsonError> read_record_value(const Json& value) {
  Record out;
  auto st =
      json::read_json_value(value, [&](json::Decoder& d) { return json::read_record(d, Record::json_spec(), &out); });
  // On failure the error is moved to the caller and `out` is dropped, so a partly filled record
  // never gets out.
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace

// --- StartEvent

const json::RecordSpec& StartEvent::json_spec() {
  // Built on the first call and kept for the rest of the process; the language makes that first
  // initialization thread-safe, so the returned reference can be shared between threads.
  static const json::RecordSpec spec("struct StartEvent", {json::field<&StartEvent::data>("data")});
  return spec;
}

// Doubled braces are fmt's escape for single ones: data {"a":1} gives StartEvent { data: {"a":1}
// }.
std::string StartEvent::debug_string() const { return fmt::format("StartEvent {{ data: {} }}", json_text(data)); }

Json StartEvent::to_json() const { return detail::record_json(*this, "StartEvent serialization should never fail"); }

// --- StopEvent

const json::RecordSpec& StopEvent::json_spec() {
  static const json::RecordSpec spec("struct StopEvent", {json::field<&StopEvent::result>("result")});
  return spec;
}

std::string StopEvent::debug_string() const { return fmt::format("StopEvent {{ result: {} }}", json_text(result)); }

Json StopEvent::to_json() const { return detail::record_json(*this, "StopEvent serialization should never fail"); }

// The error keeps its detail here; read_stop_event, the registry's form of this reader, reduces it
// to null.
Result<StopEvent, json::JsonError> StopEvent::from_json(const Json& value) {
  return read_record_value<StopEvent>(value);
}

// --- InputRequestEvent

const json::RecordSpec& InputRequestEvent::json_spec() {
  // The fields stand in declaration order, which is not the order of the JSON form: there the
  // members are sorted by name, so "metadata" comes first.
  static const json::RecordSpec spec("struct InputRequestEvent",
                                     {
                                         json::field<&InputRequestEvent::request_id>("request_id"),
                                         json::field<&InputRequestEvent::prompt>("prompt"),
                                         json::field<&InputRequestEvent::metadata>("metadata"),
                                     });
  return spec;
}

// The two strings go through debug_quoted, while metadata is written as JSON text. An event with
// id r1, prompt Name? and null metadata reads InputRequestEvent { request_id: "r1", prompt:
// "Name?", metadata: null }.
std::string InputRequestEvent::debug_string() const {
  return fmt::format("InputRequestEvent {{ request_id: {}, prompt: {}, metadata: {} }}", debug_quoted(request_id),
                     debug_quoted(prompt), json_text(metadata));
}

Json InputRequestEvent::to_json() const {
  return detail::record_json(*this, "InputRequestEvent serialization should never fail");
}

// {"request_id":"r1","prompt":"Name?"} is an error, because a missing "metadata" is not taken as
// null.
Result<InputRequestEvent, json::JsonError> InputRequestEvent::from_json(const Json& value) {
  return read_record_value<InputRequestEvent>(value);
}

// --- InputResponseEvent

const json::RecordSpec& InputResponseEvent::json_spec() {
  // This event has no from_json and no built-in registry reader, so try_deserialize returns null
  // for its name unless a reader is registered separately.
  static const json::RecordSpec spec("struct InputResponseEvent",
                                     {
                                         json::field<&InputResponseEvent::request_id>("request_id"),
                                         json::field<&InputResponseEvent::response>("response"),
                                     });
  return spec;
}

std::string InputResponseEvent::debug_string() const {
  return fmt::format("InputResponseEvent {{ request_id: {}, response: {} }}", debug_quoted(request_id),
                     json_text(response));
}

Json InputResponseEvent::to_json() const {
  return detail::record_json(*this, "InputResponseEvent serialization should never fail");
}

// --- DynamicEvent

std::string DynamicEvent::debug_string() const {
  // The type name is shown here because it is data of this event, unlike the fixed names of the
  // other events.
  return fmt::format("DynamicEvent {{ event_type: {}, data: {} }}", debug_quoted(event_type_), json_text(data_));
}

// The type name has to be kept beside this value by whoever stores it, since try_deserialize takes
// name and data separately. After release_data() the result is null.
Json DynamicEvent::to_json() const { return data_.get(); }

}  // namespace travik::events
