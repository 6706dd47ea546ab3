// The snapshot's JSON text: a compact and an indented writer, and the reader with its exact messages.
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <memory>

#include "base/json/decoder.h"
#include "base/json/record.h"
#include "base/json/text_values.h"
#include "base/json/writer.h"
#include "workflow/snapshot_internal.h"
#include "workflow/snapshot_json.h"

namespace travik::workflow {

namespace {
using json::Status;
using snapshot_internal::describe;

// --- Writing ---------------------------------------------------------------------------------------------

void write_bytes(json::Encoder& out, const std::vector<std::uint8_t>& bytes) {
  // Bytes are written as plain numbers, so {1, 255} becomes [1,255]; read_byte_payload accepts
  // that form back.
  out.begin_array();
  for (auto byte : bytes) out.write_u64(byte);
  out.end_array();
}

// The externally tagged form: {"Json": v}, {"Bytes": [..]} or {"Native": [..]}.
void write_state_value(json::Encoder& out, const StateValue& value) {
  // The object holds exactly one key, and the tags must stay spelled as in kStateTags, which the
  // reader matches against.
  out.begin_object();
  switch (value.kind) {
    case StateValue::Kind::Json:
      out.key("Json");
      out.write_value(value.json.get());
      break;
    case StateValue::Kind::Bytes:
      out.key("Bytes");
      write_bytes(out, value.bytes);
      break;
    case StateValue::Kind::Native:
      out.key("Native");
      write_bytes(out, value.bytes);
      break;
  }
  out.end_object();
}

Result<std::string, WorkflowError> write_snapshot(const WorkflowSnapshot& s, bool pretty) {
  // Checked before any text is produced, so a snapshot that from_json would refuse for its depth
  // is reported when it is saved rather than when it is loaded. The 1 stands for the tag object
  // around each state value. A depth equal to the limit still passes.
  if (snapshot_internal::deepest_level(s, 1) > static_cast<std::size_t>(kJsonMaxDepth)) {
    return fail(WorkflowError::serialization(json::JsonError(
        json::JsonError::Kind::syntax, "recursion limit exceeded: the snapshot nests deeper than its reader accepts")));
  }
  std::string text;
  // Compact and indented text share this one path and differ only in the indent, so the fields and
  // their order cannot drift apart.
  json::PrettyTextEncoder out(text, {.indent = pretty ? 2u : 0u, .signed_exponent = false});
  out.begin_object();
  out.key("version");
  out.write_u64(s.version);
  out.key("workflow_name");
  out.write_string(s.workflow_name);
  out.key("run_id");
  out.write_string(s.run_id.to_string());
  out.key("timestamp");
  out.write_string(format_rfc3339(s.timestamp));
  out.key("context_state");
  out.begin_object();
  for (const auto& [name, value] : s.context_state) {
    out.key(name);
    write_state_value(out, value);
  }
  out.end_object();
  out.key("collected_events");
  out.begin_object();
  for (const auto& [name, list] : s.collected_events) {
    out.key(name);
    out.begin_array();
    for (const auto& value : list) out.write_value(value);
    out.end_array();
  }
  out.end_object();
  out.key("pending_events");
  out.begin_array();
  for (const auto& event : s.pending_events) {
    out.begin_object();
    out.key("event_type");
    out.write_string(event.event_type);
    out.key("data");
    out.write_value(event.data.get());
    out.key("source_step");
    // An absent step is written as null, not left out, so each event object has all three keys.
    if (event.source_step) out.write_string(*event.source_step);
    else out.write_null();
    out.end_object();
  }
  out.end_array();
  out.key("metadata");
  out.begin_object();
  for (const auto& [name, value] : s.metadata) {
    out.key(name);
    out.write_value(value);
  }
  out.end_object();
  out.end_object();
  return text;
}

// --- Reading ---------------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 8> kFields = {"version",       "workflow_name",    "run_id",         "timestamp",
                                                     "context_state", "collected_events", "pending_events", "metadata"};
// The position of a name is the index that read_event_field switches on, so the two must change
// together.
constexpr std::array<std::string_view, 3> kEventFields = {"event_type", "data", "source_step"};
// The position is cast straight to StateValue::Kind, so this order must match the enum.
constexpr std::array<std::string_view, 3> kStateTags = {"Json", "Bytes", "Native"};

Status read_byte_payload(json::Decoder& d, std::vector<std::uint8_t>& out) {
  // The payload is read whole as a JSON value first, because either a string or an array is
  // accepted.
  Json value;
  if (auto st = d.read_value(value); !st) return st;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // A string stands for its own raw bytes, with no decoding: "AB" gives {65, 66}.
    out.assign(text.begin(), text.end());
    return {};
  }
  if (!value.is_array()) return fail(json::invalid_type(describe(value), "byte array"));
  out.reserve(value.size());
  for (const auto& element : value) {
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values. 256 and -1 fail as invalid values, while 1.5 or a nested array fails as an invalid
    // type.
    if (element.is_number_unsigned()) {
      if (element.get<std::uint64_t>() > 255) return fail(json::invalid_value(describe(element), "u8"));
      out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    } else if (element.is_number_integer()) {
      // A value built in memory may hold a small non-negative number as a signed integer.
      const auto number = element.get<std::int64_t>();
      if (number < 0 || number > 255) return fail(json::invalid_value(describe(element), "u8"));
      out.push_back(static_cast<std::uint8_t>(number));
    } else {
      return fail(json::invalid_type(describe(element), "u8"));
    }
  }
  return {};
}

Status read_state_value(json::Decoder& d, StateValue& out) {
  std::size_t index = 0;
  bool has_payload = false;
  if (auto st = d.begin_enum(kStateTags, index, has_payload); !st) return st;
  // The payload is read inside a lambda so that each outcome, good or bad, passes through
  // end_enum. The map, list and snapshot readers close their containers the same way.
  Status inside = [&]() -> Status {
    // A tag that stands alone, without a payload, is refused for all three kinds.
    if (!has_payload) return fail(json::invalid_type("unit variant", "newtype variant"));
    out.kind = static_cast<StateValue::Kind>(index);
    if (index == 0) return d.read_value(out.json.get());
    return read_byte_payload(d, out.bytes);
  }();
  return d.end_enum(std::move(inside));
}

// Reads an object of arbitrary keys. For each entry `read_value` receives the key and must itself
// consume the value from the same decoder and store it.
template <class ReadValue>
Status read_map(json::Decoder& d, ReadValue read_value) {
  if (auto st = d.begin_map("a map"); !st) return st;
  Status inside = [&]() -> Status {
    for (;;) {
      std::string_view key;
      bool has = false;
      if (auto st = d.next_key(key, has); !st) return st;
      if (!has) return {};
      // The key is copied into a string of its own before the value is read, because the view
      // comes from the decoder, which moves on while the value is read.
      if (auto st = read_value(std::string(key)); !st) return st;
    }
  }();
  return d.end_map(std::move(inside));
}

// A sequence, each element read by `read_element(T&)` and appended to `out`.
template <class T, class ReadElement>
Status read_list(json::Decoder& d, std::vector<T>& out, ReadElement read_element) {
  if (auto st = d.begin_seq("a sequence"); !st) return st;
  Status inside = [&]() -> Status {
    for (;;) {
      bool has = false;
      if (auto st = d.next_element(has); !st) return st;
      if (!has) return {};
      // A fresh element for each round, so nothing carries over from the one before, and a failed
      // element is not appended.
      T element;
      if (auto st = read_element(element); !st) return st;
      out.push_back(std::move(element));
    }
  }();
  return d.end_seq(std::move(inside));
}

// A null clears the step; otherwise an empty string is put in place first so that there is
// something to read into.
Status read_source_step(json::Decoder& d, std::optional<std::string>& out) {
  bool is_null = false;
  if (auto st = d.next_is_null(is_null); !st) return st;
  if (is_null) {
    out.reset();
    return {};
  }
  out.emplace();
  return d.read_string("a string", *out);
}

Status read_event_field(json::Decoder& d, std::size_t index, SerializedEvent& out) {
  switch (index) {
    case 0: return d.read_string("a string", out.event_type);
    case 1: return d.read_value(out.data.get());
    default: return read_source_step(d, out.source_step);
  }
}

Status read_event(json::Decoder& d, SerializedEvent& out) {
  // Flags in the order of kEventFields: source_step is the one field not marked as required, which
  // leaves it unset when the key is absent.
  static constexpr std::array<bool, 3> kRequired{true, true, false};
  auto read_one = [&out](std::size_t index, json::Decoder& value) { return read_event_field(value, index, out); };
  return json::read_fields(d, "struct SerializedEvent", kEventFields, kRequired, kEventFields.size(), read_one);
}

// Reads the value of one field, with `index` being its position in kFields. Both the object and
// the positional form come through here, so the two accept the same values.
Status read_field(json::Decoder& d, std::size_t index, WorkflowSnapshot& s) {
  switch (index) {
    case 0: {
      std::uint64_t version = 0;
      // The u32 maximum is passed as the limit, which is what the narrowing cast below relies on.
      if (auto st = d.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32", version); !st) return st;
      s.version = static_cast<std::uint32_t>(version);
      return {};
    }
    case 1: return d.read_string("a string", s.workflow_name);
    case 2: return json::read_uuid_text(d, s.run_id);
    case 3: return json::read_rfc3339_text(d, s.timestamp);
    case 4:
      return read_map(d, [&](std::string key) -> Status {
        StateValue value;
        if (auto st = read_state_value(d, value); !st) return st;
        // A key repeated inside this map overwrites the earlier value, and collected_events and
        // metadata do the same. A repeated top-level field is an error instead.
        s.context_state.insert_or_assign(std::move(key), std::move(value));
        return {};
      });
    case 5:
      return read_map(d, [&](std::string key) -> Status {
        std::vector<Json> list;
        if (auto st = read_list(d, list, [&d](Json& value) { return d.read_value(value); }); !st) return st;
        s.collected_events.insert_or_assign(std::move(key), std::move(list));
        return {};
      });
    case 6: return read_list(d, s.pending_events, [&d](SerializedEvent& event) { return read_event(d, event); });
    default:
      return read_map(d, [&](std::string key) -> Status {
        Json value;
        if (auto st = d.read_value(value); !st) return st;
        s.metadata.insert_or_assign(std::move(key), std::move(value));
        return {};
      });
  }
}

Status read_snapshot(json::Decoder& d, WorkflowSnapshot& s) {
  json::Form form{};
  if (auto st = d.begin_struct("struct WorkflowSnapshot", form); !st) return st;
  Status inside = [&]() -> Status {
    if (form == json::Form::array) {
      // In the positional form the elements must follow kFields without gaps. An array of three
      // elements fails at idx 3 with a reported length of 3.
      for (std::size_t idx = 0; idx < kFields.size(); ++idx) {
        bool has = false;
        if (auto st = d.next_element(has); !st) return st;
        if (!has) {
          // The version alone may be left out; the next field is then the first one missing.
          return fail(json::invalid_length(idx == 0 ? 1 : idx, json::with_elements("struct WorkflowSnapshot", 8)));
        }
        if (auto st = read_field(d, idx, s); !st) return st;
      }
      return {};
    }
    std::array<bool, 8> seen{};
    for (;;) {
      std::string_view key;
      bool has = false;
      if (auto st = d.next_key(key, has); !st) return st;
      if (!has) break;
      auto index = json::find_name(kFields, key);
      // Unknown keys are skipped together with their values, so additional fields do not stop a
      // snapshot from loading.
      if (!index) {
        if (auto st = d.skip(); !st) return st;
        continue;
      }
      // Tested before the value is read, so a second occurrence cannot overwrite the first.
      if (seen[*index]) return fail(json::duplicate_field(kFields[*index]));
      seen[*index] = true;
      if (auto st = read_field(d, *index, s); !st) return st;
    }
    // Starts at 1 because the version is optional. Missing fields are reported in kFields order:
    // without run_id and metadata, the error names run_id.
    for (std::size_t idx = 1; idx < kFields.size(); ++idx) {
      if (!seen[idx]) return fail(json::missing_field(kFields[idx]));
    }
    // An object without a version counts as version 1.
    if (!seen[0]) s.version = 1;
    return {};
  }();
  return d.end_struct(form, std::move(inside));
}
}  // namespace

// Leaves the decoder open after the snapshot, since the enclosing record may go on; the caller has
// to finish the decoder and compare the version itself.
json::Status read_workflow_snapshot(json::Decoder& decoder, WorkflowSnapshot& snapshot) {
  snapshot.version = 1;
  return read_snapshot(decoder, snapshot);
}

Result<std::string, WorkflowError> WorkflowSnapshot::to_json() const { return write_snapshot(*this, false); }

Result<std::string, WorkflowError> WorkflowSnapshot::to_json_pretty() const { return write_snapshot(*this, true); }

Result<WorkflowSnapshot, WorkflowError> WorkflowSnapshot::from_json(std::string_view text) {
  auto decoder = json::make_text_decoder(text);
  WorkflowSnapshot snapshot;
  snapshot.version = 1;
  if (auto st = read_snapshot(*decoder, snapshot); !st)
    return fail(WorkflowError::serialization(std::move(st.error())));
  // The end of the text is checked before the version, so a fault there is reported in preference
  // to a version mismatch.
  if (auto st = decoder->finish(); !st) return fail(WorkflowError::serialization(std::move(st.error())));
  // Only a newer version is refused; equal and older ones load. Because the whole text is read
  // first, a newer snapshot with a layout this reader cannot follow gives a serialization error
  // instead.
  if (snapshot.version > SNAPSHOT_VERSION) {
    return fail(WorkflowError::snapshot_version_mismatch(snapshot.version, SNAPSHOT_VERSION));
  }
  return snapshot;
}

// Builds the same tagged form as the text writer but as a Json value: the single byte 7 of kind
// Bytes gives {"Bytes": [7]}.
Json state_value_to_json(const StateValue& value) {
  json::ValueEncoder out;
  write_state_value(out, value);
  Json form;
  out.take(form);
  return form;
}

// The inverse of state_value_to_json, going through the same reader as from_json; failures come
// back as plain message text.
Result<StateValue, std::string> state_value_from_json(const Json& value) {
  auto decoder = json::make_value_decoder(value);
  StateValue out;
  if (auto st = read_state_value(*decoder, out); !st) return fail(st.error().display());
  if (auto st = decoder->finish(); !st) return fail(st.error().display());
  return out;
}

}  // namespace travik::workflow
