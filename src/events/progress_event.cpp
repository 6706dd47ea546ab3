// ProgressEvent's debug and JSON forms.

#include "events/progress_event.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/json/record.h"
#include "events/json_form_internal.h"

namespace travik::events {

namespace {

// A UUID as its canonical 36-character text.
struct UuidTextCodec {
  // A value that is not a string fails in read_string; a string that is no UUID fails in
  // Uuid::parse, whose message is rewrapped as a decoding error. `out` is assigned only after both
  // steps succeed.
  static json::Status read(json::Decoder& d, Uuid& out) {
    std::string text;
    if (auto st = d.read_string("a formatted UUID string", text); !st) return st;
    auto parsed = Uuid::parse(text);
    if (!parsed) return std::unexpected(json::custom(std::move(parsed.error())));
    out = *parsed;
    return {};
  }
  static void write(json::Encoder& e, const Uuid& value) { e.write_string(value.to_string()); }
};

}  // namespace

// The enumerator's value is the index into EnumNames, so that array must keep the declaration
// order of ProgressKind: SubWorkflow is 2 and picks the third name. There is no range check, so
// `kind` must be a declared enumerator.
std::string_view progress_kind_name(ProgressKind kind) {
  return json::EnumNames<ProgressKind>::names[static_cast<std::size_t>(kind)];
}

// Built on the first call and shared by every later one. A new member has to be listed here to
// reach to_json, and separately in debug_string and operator==.
const json::RecordSpec& ProgressEvent::json_spec() {
  static const json::RecordSpec spec("struct ProgressEvent",
                                     {
                                         json::field<&ProgressEvent::kind>("kind"),
                                         json::field<&ProgressEvent::current>("current"),
                                         json::field<&ProgressEvent::total>("total", json::kSkipNone),
                                         json::field<&ProgressEvent::percent>("percent", json::kSkipNone),
                                         json::field<&ProgressEvent::label>("label"),
                                         json::field<&ProgressEvent::run_id, UuidTextCodec>("run_id"),
                                     });
  return spec;
}

std::string ProgressEvent::debug_string() const {
  // Doubled braces are fmt's escape for one literal brace; the single pairs take the arguments in
  // order.
  return fmt::format(
      "ProgressEvent {{ kind: {}, current: {}, total: {}, percent: {}, label: {}, run_id: {} }}",
      progress_kind_name(kind), current, debug_optional(total, [](std::uint32_t v) { return std::to_string(v); }),
      debug_optional(percent, [](float v) { return debug_float_text(v); }), debug_quoted(label), run_id.to_string());
}

Json ProgressEvent::to_json() const {
  return detail::record_json(*this, "ProgressEvent serialization should never fail");
}

}  // namespace travik::events
