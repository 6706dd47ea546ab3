// WorkflowCheckpoint's JSON reader (the fallback form of a stored checkpoint), equality and decode().

#include "persist/checkpoint.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/float_text.h"

#include "base/json/record.h"
#include "base/json/text_values.h"

namespace travik::persist {
namespace {

// Keeps the timestamp as RFC 3339 text in the JSON record, using the same parser and formatter as
// the MessagePack form, so both stored forms share one notation.
struct TimestampCodec {
  static json::Status read(json::Decoder& d, WideInstant& out) {
    std::string text;
    if (auto st = d.read_string("an RFC 3339 formatted date and time string", text); !st) return st;
    // Only whitespace may follow the offset.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    auto parsed = parse_rfc3339_wide(text);
    // The parser's own text becomes the error, and out is assigned only after a successful parse.
    if (!parsed) return std::unexpected(json::custom(std::move(parsed.error())));
    out = *parsed;
    return {};
  }
  static void write(json::Encoder& e, const WideInstant& value) { e.write_string(format_rfc3339(value)); }
};

// A JSON value in the words of json_map_of's message.
std::string found_kind(const Json& value) {
  // json_map_of returns objects before it gets here. The JSON library keeps a parsed 5 as unsigned
  // and a parsed -5 as signed, hence two integer cases with the same wording.
  switch (value.type()) {
    case Json::value_t::null: return "unit";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", display_float_text(value.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", debug_quoted(value.get<std::string>()));
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace

const json::RecordSpec& SerializedEvent::json_spec() {
  // A function-local static is built on the first call, with concurrent first calls waiting for
  // it, and lives until the program ends, so the returned reference stays valid.
  static const json::RecordSpec spec("struct SerializedEvent",
                                     {
                                         json::field<&SerializedEvent::event_type>("event_type"),
                                         json::field<&SerializedEvent::data>("data"),
                                     });
  return spec;
}

const json::RecordSpec& WorkflowCheckpoint::json_spec() {
  // These keys are the same texts the MessagePack writer emits. Changing one here alone would make
  // the two stored forms disagree on the field's name.
  static const json::RecordSpec spec("struct WorkflowCheckpoint",
                                     {
                                         json::field<&WorkflowCheckpoint::workflow_name>("workflow_name"),
                                         json::field<&WorkflowCheckpoint::run_id, json::UuidTextCodec>("run_id"),
                                         json::field<&WorkflowCheckpoint::timestamp, TimestampCodec>("timestamp"),
                                         json::field<&WorkflowCheckpoint::state>("state"),
                                         json::field<&WorkflowCheckpoint::pending_events>("pending_events"),
                                         json::field<&WorkflowCheckpoint::metadata>("metadata"),
                                     });
  return spec;
}

bool operator==(const SerializedEvent& a, const SerializedEvent& b) {
  return a.event_type == b.event_type && a.data == b.data;
}

bool operator==(const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) {
  return a.workflow_name == b.workflow_name && a.run_id == b.run_id && a.timestamp == b.timestamp &&
         a.state == b.state && a.pending_events == b.pending_events && a.metadata == b.metadata;
}

Result<WorkflowCheckpoint, json::JsonError> WorkflowCheckpoint::from_json(std::string_view bytes) {
  return json::from_json_text<WorkflowCheckpoint>(bytes);
}

PersistResult<WorkflowCheckpoint> WorkflowCheckpoint::decode(std::string_view bytes) {
  // Trying MessagePack first does not mistake JSON text for it: a text starting with '{' has the
  // first byte 0x7b, which MessagePack reads as the integer 123. That is neither a map nor an
  // array, so from_msgpack fails and the JSON reader gets the same bytes.
  if (auto packed = from_msgpack(bytes)) return std::move(*packed);
  auto text = from_json(bytes);
  if (!text) return std::unexpected(PersistError::serialization(std::move(text.error())));
  return std::move(*text);
}

Result<JsonMap, std::string> json_map_of(Json value) {
  if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", found_kind(value)));
  JsonMap out;
  // The value was taken by copy or move and belongs to this function, so members can be moved out
  // of it. Keys of a JSON object are unique, so emplace drops nothing.
  for (auto& [key, member] : value.items()) out.emplace(key, std::move(member));
  return out;
}

Result<WideInstant, std::string> timestamp_of(std::string_view text) {
  // Empty text asks for the current time instead of failing; text made only of blanks still goes
  // to the parser.
  if (text.empty()) return wide_now();
  auto parsed = parse_rfc3339_wide(text);
  if (!parsed) return std::unexpected("invalid timestamp (expected RFC-3339): " + parsed.error());
  return *parsed;
}

}  // namespace travik::persist
