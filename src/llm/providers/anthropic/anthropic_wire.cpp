// The field lists and tag tables of the Anthropic Messages wire records.
#include "llm/providers/anthropic/anthropic_wire.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/tagged_variant.h"

namespace travik::llm::providers::anthropic {
namespace {

using json::field;
using json::kDefault;

// The order matches the alternatives of both ContentBlock::Known and
// ContentBlockStartPayload::Value: position 1 is "tool_use", ToolUseBlock and StartToolUse. The
// list also decides which kinds unknown_block_type treats as known, so a name added here needs an
// alternative at the same position in both variants.
constexpr std::string_view kBlockNames[] = {"text", "tool_use", "thinking", "redacted_thinking"};
constexpr json::VariantTags<ContentBlock::Known> kBlockTags{"type", kBlockNames, "internally tagged enum ContentBlock"};

constexpr json::VariantTags<ContentBlockStartPayload::Value> kStartTags{
    "type", kBlockNames, "internally tagged enum ContentBlockStartPayload"};

// Same order as ContentBlockDeltaPayload::Value: "input_json_delta" at position 1 goes with
// InputJsonDelta. Keep the two in step when adding a kind.
constexpr std::string_view kDeltaNames[] = {"text_delta", "input_json_delta", "thinking_delta", "signature_delta"};
constexpr json::VariantTags<ContentBlockDeltaPayload::Value> kDeltaTags{
    "type", kDeltaNames, "internally tagged enum ContentBlockDeltaPayload"};

// Same order as StreamEvent::Value, from MessageStart at position 0 to StreamError at 7.
// "message_stop" and "ping" go with empty structs that have no field list, so the tag is all they
// carry.
constexpr std::string_view kEventNames[] = {"message_start",
                                            "content_block_start",
                                            "content_block_delta",
                                            "content_block_stop",
                                            "message_delta",
                                            "message_stop",
                                            "ping",
                                            "error"};
constexpr json::VariantTags<StreamEvent::Value> kEventTags{"type", kEventNames, "internally tagged enum StreamEvent"};

// Only the "type" of a block, read first to tell an unknown kind from a malformed known one.
struct BlockType {
  // Held as any JSON value, so a "type" that is a number still reads here and is turned away by
  // the is_string check instead.
  std::optional<Json> type;
  // The spec is a function-local static, built on the first call and shared from then on, so the
  // returned reference stays valid for later readers. The other json_spec functions work the same
  // way.
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct ContentBlockType", {field<&BlockType::type>("type")});
    return spec;
  }
};

// Gives the type name only when it is a string outside kBlockNames. For a made-up kind,
// {"type":"chart","x":1} gives "chart"; {"type":"text"} and {"type":5} give nullopt. So nullopt
// does not mean that the block is well formed, only that the full read must judge it.
std::optional<std::string> unknown_block_type(const json::Captured& captured) {
  BlockType peek;
  // A reader of its own over the captured text; ContentBlock::read_json opens another one for the
  // full read.
  auto reader = captured.open();
  // A failure of this peek is dropped on purpose: the caller then does the full read, whose status
  // is the one reported.
  if (!json::read_record(*reader, BlockType::json_spec(), &peek) || !peek.type || !peek.type->is_string())
    return std::nullopt;
  // Refers into `peek`, which is local; the return below copies the string out before `peek` goes
  // away.
  const auto& name = peek.type->get_ref<const std::string&>();
  if (std::ranges::find(kBlockNames, name) != std::end(kBlockNames)) return std::nullopt;
  return name;
}

}  // namespace

// Neither count is optional or has a default, so a usage object must carry both:
// {"input_tokens":12} alone fails.
const json::RecordSpec& AnthropicUsage::json_spec() {
  static const json::RecordSpec spec("struct AnthropicUsage",
                                     {
                                         field<&AnthropicUsage::input_tokens>("input_tokens"),
                                         field<&AnthropicUsage::output_tokens>("output_tokens"),
                                     });
  return spec;
}

// "type" is not listed in this or the other variant records, because the tag table that selects
// the record deals with it.
const json::RecordSpec& TextBlock::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlock::Text", {field<&TextBlock::text>("text")});
  return spec;
}

// `input` is kept as a JSON value of whatever shape the tool takes; this layer does not check it
// against a tool's parameters.
const json::RecordSpec& ToolUseBlock::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlock::ToolUse", {
                                                                                 field<&ToolUseBlock::id>("id"),
                                                                                 field<&ToolUseBlock::name>("name"),
                                                                                 field<&ToolUseBlock::input>("input"),
                                                                             });
  return spec;
}

// `signature` may be absent or null, while `thinking` must be present.
const json::RecordSpec& ThinkingBlock::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlock::Thinking",
                                     {
                                         field<&ThinkingBlock::thinking>("thinking"),
                                         field<&ThinkingBlock::signature>("signature"),
                                     });
  return spec;
}

const json::RecordSpec& RedactedThinkingBlock::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlock::RedactedThinking",
                                     {field<&RedactedThinkingBlock::data>("data")});
  return spec;
}

// Reads a block in two passes over one capture: first only the type, then, unless that is an
// unknown kind, the whole block under kBlockTags. Without the capture the peek would use up the
// decoder's input. `out` is assigned only on success, so a failed read leaves it as it was.
json::Status ContentBlock::read_json(json::Decoder& d, ContentBlock& out) {
  std::unique_ptr<json::Captured> captured;
  if (auto st = d.capture(captured); !st) return st;
  if (auto type = unknown_block_type(*captured)) {
    // An unknown kind counts as a successful read, so one new kind of block does not fail the
    // whole reply. Its other keys are dropped here.
    out.value_ = UnknownBlock{std::move(*type)};
    return {};
  }
  // Known lacks UnknownBlock, which has no tag of its own, so the tag table needs no entry for it.
  Known known;
  auto reader = captured->open();
  if (auto st = json::read_tagged_variant(*reader, kBlockTags, known); !st) return st;
  // Moves the alternative that was read from the narrower variant into the wider Value, which
  // keeps the same block type.
  std::visit([&](auto& block) { out.value_ = std::move(block); }, known);
  return {};
}

void ContentBlock::write_json(json::Encoder& e) const {
  std::visit(
      [&]<class Block>(const Block& block) {
        // Only the type was kept, so an unknown block is written as an object with that single key
        // and does not come back as it was received.
        if constexpr (std::is_same_v<Block, UnknownBlock>) {
          e.begin_object();
          e.key("type");
          e.write_string(block.type);
          e.end_object();
        } else {
          // kBlockTags is typed on Known, so the block is copied into that variant before writing.
          json::write_tagged_variant(e, kBlockTags, Known(block));
        }
      },
      value_);
}

// `content` and `model` are required; `stop_reason` and `usage` may be missing or null. Callers
// must allow for a reply without token counts.
const json::RecordSpec& AnthropicResponse::json_spec() {
  static const json::RecordSpec spec("struct AnthropicResponse",
                                     {
                                         field<&AnthropicResponse::content>("content"),
                                         field<&AnthropicResponse::model>("model"),
                                         field<&AnthropicResponse::stop_reason>("stop_reason"),
                                         field<&AnthropicResponse::usage>("usage"),
                                     });
  return spec;
}

// Unlike the whole reply, the opening event may leave out the model, so a stream can start without
// the name needed for pricing.
const json::RecordSpec& MessageStartPayload::json_spec() {
  static const json::RecordSpec spec("struct MessageStartPayload", {
                                                                       field<&MessageStartPayload::model>("model"),
                                                                       field<&MessageStartPayload::usage>("usage"),
                                                                   });
  return spec;
}

const json::RecordSpec& MessageDeltaPayload::json_spec() {
  static const json::RecordSpec spec("struct MessageDeltaPayload",
                                     {field<&MessageDeltaPayload::stop_reason>("stop_reason")});
  return spec;
}

// A separate record from AnthropicUsage, because that one would demand "input_tokens" as well;
// here {"output_tokens":7} is enough.
const json::RecordSpec& MessageDeltaUsage::json_spec() {
  static const json::RecordSpec spec("struct MessageDeltaUsage",
                                     {field<&MessageDeltaUsage::output_tokens>("output_tokens")});
  return spec;
}

const json::RecordSpec& StreamErrorPayload::json_spec() {
  static const json::RecordSpec spec("struct StreamErrorPayload", {field<&StreamErrorPayload::message>("message")});
  return spec;
}

const json::RecordSpec& StartText::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlockStartPayload::Text",
                                     {field<&StartText::text>("text")});
  return spec;
}

// "input" is not listed, so one sent with the start event is ignored; the arguments come from the
// InputJsonDelta pieces that follow.
const json::RecordSpec& StartToolUse::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlockStartPayload::ToolUse",
                                     {
                                         field<&StartToolUse::id>("id"),
                                         field<&StartToolUse::name>("name"),
                                     });
  return spec;
}

// kDefault lets the key be absent and leaves the text empty. It does not make the member optional,
// so an explicit null still fails.
const json::RecordSpec& StartThinking::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlockStartPayload::Thinking",
                                     {field<&StartThinking::thinking>("thinking", kDefault)});
  return spec;
}

const json::RecordSpec& StartRedactedThinking::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlockStartPayload::RedactedThinking",
                                     {field<&StartRedactedThinking::data>("data", kDefault)});
  return spec;
}

// The tag is read straight from the decoder, with no capture, since Value has no alternative for
// an unknown kind.
json::Status ContentBlockStartPayload::read_json(json::Decoder& d, ContentBlockStartPayload& out) {
  return json::read_tagged_variant(d, kStartTags, out.value_);
}
void ContentBlockStartPayload::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kStartTags, value_); }

const json::RecordSpec& TextDelta::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlockDeltaPayload::TextDelta",
                                     {field<&TextDelta::text>("text")});
  return spec;
}

// One piece need not be valid JSON: {"a": and 1} may come as two events. It therefore stays a
// string, and is parsed only after the pieces are joined.
const json::RecordSpec& InputJsonDelta::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlockDeltaPayload::InputJsonDelta",
                                     {field<&InputJsonDelta::partial_json>("partial_json")});
  return spec;
}

const json::RecordSpec& ThinkingDelta::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlockDeltaPayload::ThinkingDelta",
                                     {field<&ThinkingDelta::thinking>("thinking")});
  return spec;
}

const json::RecordSpec& SignatureDelta::json_spec() {
  static const json::RecordSpec spec("struct variant ContentBlockDeltaPayload::SignatureDelta",
                                     {field<&SignatureDelta::signature>("signature")});
  return spec;
}

json::Status ContentBlockDeltaPayload::read_json(json::Decoder& d, ContentBlockDeltaPayload& out) {
  return json::read_tagged_variant(d, kDeltaTags, out.value_);
}
void ContentBlockDeltaPayload::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kDeltaTags, value_); }

const json::RecordSpec& MessageStart::json_spec() {
  static const json::RecordSpec spec("struct variant StreamEvent::MessageStart",
                                     {field<&MessageStart::message>("message")});
  return spec;
}

const json::RecordSpec& ContentBlockStart::json_spec() {
  static const json::RecordSpec spec("struct variant StreamEvent::ContentBlockStart",
                                     {
                                         field<&ContentBlockStart::index>("index"),
                                         field<&ContentBlockStart::content_block>("content_block"),
                                     });
  return spec;
}

const json::RecordSpec& ContentBlockDelta::json_spec() {
  static const json::RecordSpec spec("struct variant StreamEvent::ContentBlockDelta",
                                     {
                                         field<&ContentBlockDelta::index>("index"),
                                         field<&ContentBlockDelta::delta>("delta"),
                                     });
  return spec;
}

// The stop names no kind, only an index, so the consumer must remember which blocks it has open;
// StreamEventReader keeps OpenToolUse entries for that.
const json::RecordSpec& ContentBlockStop::json_spec() {
  static const json::RecordSpec spec("struct variant StreamEvent::ContentBlockStop",
                                     {field<&ContentBlockStop::index>("index")});
  return spec;
}

// `usage` stands beside `delta`, not inside it:
// {"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}}. Without it the event still
// reads.
const json::RecordSpec& MessageDelta::json_spec() {
  static const json::RecordSpec spec("struct variant StreamEvent::MessageDelta",
                                     {
                                         field<&MessageDelta::delta>("delta"),
                                         field<&MessageDelta::usage>("usage"),
                                     });
  return spec;
}

const json::RecordSpec& StreamError::json_spec() {
  static const json::RecordSpec spec("struct variant StreamEvent::Error", {field<&StreamError::error>("error")});
  return spec;
}

// Picks the event by its tag; nested start and delta payloads then go through their own read_json,
// so a bad inner block fails the whole event.
json::Status StreamEvent::read_json(json::Decoder& d, StreamEvent& out) {
  return json::read_tagged_variant(d, kEventTags, out.value_);
}
void StreamEvent::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kEventTags, value_); }

}  // namespace travik::llm::providers::anthropic
