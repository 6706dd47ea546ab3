// The Anthropic Messages body: messages, system text, tools and sampling options.
#include "llm/providers/anthropic/anthropic_body.h"

#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "base/json/writer.h"
#include "llm/providers/common/render_warnings.h"
#include "llm/providers/openai/response_format_wire.h"
#include "llm/tool.h"

namespace travik::llm::providers::anthropic {
namespace {

constexpr std::string_view kTarget = "travik_llm::providers::anthropic";
// Every body carries max_tokens, because the Messages API requires it; a request that sets no
// limit gets this one.
constexpr std::uint32_t kDefaultMaxTokens = 4096;

constexpr std::string_view kImageLocalFileDropped =
    "anthropic: local file source is not supported — use a URL or base64 source instead; image content dropped.";
constexpr std::string_view kFileLocalFileDropped =
    "anthropic: local file source is not supported — use a URL or base64 source instead; file content dropped.";
constexpr std::string_view kAudioDropped = "anthropic: audio chat input is not supported; audio content dropped.";
constexpr std::string_view kVideoDropped = "anthropic: video chat input is not supported; video content dropped.";

// Single-precision options travel as the double they widen to; a NaN or infinity is written as null.
Json widened(float value) {
  // A finite value keeps its exact single-precision amount, so 0.7f goes out as about
  // 0.69999998808 and not as 0.7.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

Json text_block(std::string text) { return {{"text", std::move(text)}, {"type", "text"}}; }

// The "source" of an image or document block, or null when only a content store could deliver it (a
// handle, another provider's file) or it would mean reading the caller's disk (a local path).
Json block_source(const ImageSource& source, std::string_view media_type, MediaKind kind,
                  std::string_view local_file_warning) {
  // Only the base64 case writes media_type, so a caller's fallback type matters for inline data
  // alone. The kind serves the warnings, not the block.
  switch (source.kind()) {
    case ImageSource::Kind::Url: return {{"type", "url"}, {"url", source.get_if<ImageSource::Url>()->url}};
    case ImageSource::Kind::Base64:
      return {{"data", source.get_if<ImageSource::Base64>()->data}, {"media_type", media_type}, {"type", "base64"}};
    case ImageSource::Kind::ProviderFile: {
      const auto* file = source.get_if<ImageSource::ProviderFile>();
      // A file id means something only to the service that issued it, so the id is sent just when
      // the file belongs to Anthropic. Any other owner ends in a warning and null.
      if (file->provider == ProviderId::Anthropic) return {{"file_id", file->id}, {"type", "file"}};
      warn_foreign_provider_file(ProviderId::Anthropic, file->provider, file->id, kind);
      return nullptr;
    }
    case ImageSource::Kind::Handle:
      warn_handle_without_store(ProviderId::Anthropic, source.get_if<ImageSource::Handle>()->handle, kind);
      return nullptr;
    case ImageSource::Kind::File: TRAVIK_WARN(kTarget, local_file_warning); return nullptr;
  }
  // Each case above returns, so this is reached only by a kind value outside the listed ones;
  // callers read null as "dropped".
  return nullptr;
}

Json blocks_of_parts(const std::vector<ContentPart>& parts) {
  // Created as an explicit array so that a list whose parts were all dropped gives [] and not
  // null. The kept blocks stay in the order of their parts.
  Json out = Json::array();
  for (const ContentPart& part : parts) {
    if (auto block = media_block_to_json(part)) out.push_back(std::move(*block));
  }
  return out;
}

// The id written here is the one a later Tool message has to repeat in its tool_call_id, since
// that is how the result block refers back to this call.
Json tool_use_block(const ToolCall& call) {
  return {{"id", call.id}, {"input", call.arguments.get()}, {"name", call.name}, {"type", "tool_use"}};
}

// The text block comes first and the calls follow in their own order. Empty text adds no block, so
// a turn with "" and two calls gives exactly two tool_use blocks.
Json assistant_with_tool_calls(const ChatMessage& message) {
  Json blocks = Json::array();
  // Media in such a turn is not sent: the service takes text and tool calls here.
  if (auto text = message.content.text_content(); text && !text->empty()) blocks.push_back(text_block(*text));
  for (const ToolCall& call : message.tool_calls) blocks.push_back(tool_use_block(call));
  return blocks;
}

// Two spaces per level and ": " after names, scalars written as everywhere else; empty containers stay "{}"
// and "[]".
void append_pretty(std::string& out, const Json& value, std::size_t depth) {
  const bool object = value.is_object();
  // The recursion ends here: scalars and empty containers are written in place, without line
  // breaks.
  if ((!object && !value.is_array()) || value.empty()) {
    json::append_json_text(out, value);
    return;
  }
  out.push_back(object ? '{' : '[');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Children sit one level deeper than their container. At depth 0, {"a":[1]} gives "{", then
    // "a" after two spaces, 1 after four, "]" after two, and "}" at the margin.
    out.append(first ? "\n" : ",\n").append(2 * (depth + 1), ' ');
    first = false;
    if (object) {
      // Only object iterators have a key; asking an array iterator for one makes nlohmann::json
      // throw, hence the test.
      json::append_json_string(out, it.key());
      out.append(": ");
    }
    append_pretty(out, *it, depth + 1);
  }
  out.push_back('\n');
  // The closing bracket is indented at the container's own depth. The opening one needs no indent,
  // because the caller has already placed the line start or the member name before it.
  out.append(2 * depth, ' ').push_back(object ? '}' : ']');
}

Json entry(std::string_view role, Json content) { return {{"content", std::move(content)}, {"role", role}}; }

Json tool_entry(const ToolDefinition& tool) {
  return {{"description", tool.description}, {"input_schema", tool.parameters.get()}, {"name", tool.name}};
}

}  // namespace

Json image_block_to_json(const ImageContent& image) {
  Json source =
      block_source(image.source, image.media_type.value_or("image/png"), MediaKind::Image, kImageLocalFileDropped);
  if (source.is_null()) return nullptr;
  return {{"source", std::move(source)}, {"type", "image"}};
}

std::optional<Json> media_block_to_json(const ContentPart& part) {
  switch (part.kind()) {
    case ContentPart::Kind::Text: return text_block(part.get_if<TextPart>()->text);
    case ContentPart::Kind::Image: {
      Json block = image_block_to_json(*part.get_if<ImageContent>());
      // The null marker has to become nullopt here. Wrapped in the optional it would count as a
      // block, and blocks_of_parts would push a null into the array.
      if (block.is_null()) return std::nullopt;
      return block;
    }
    case ContentPart::Kind::File: {
      const FileContent& file = *part.get_if<FileContent>();
      Json source = block_source(file.source, file.media_type, MediaKind::Document, kFileLocalFileDropped);
      if (source.is_null()) return std::nullopt;
      return Json{{"source", std::move(source)}, {"type", "document"}};
    }
    case ContentPart::Kind::Audio: TRAVIK_WARN(kTarget, kAudioDropped); return std::nullopt;
    case ContentPart::Kind::Video: TRAVIK_WARN(kTarget, kVideoDropped); return std::nullopt;
  }
  return std::nullopt;
}

Json message_to_json(const MessageContent& content) {
  switch (content.kind()) {
    case MessageContent::Kind::Text: return *content.text_value();
    case MessageContent::Kind::Image: {
      Json out = Json::array();
      Json block = image_block_to_json(*content.image_value());
      // A dropped image leaves an empty array, so the entry still has array content and the
      // message keeps its place in the conversation.
      if (!block.is_null()) out.push_back(std::move(block));
      return out;
    }
    case MessageContent::Kind::Parts: return blocks_of_parts(*content.parts_value());
  }
  return nullptr;
}

Json tool_result_content(const Json& data) {
  // A string goes out without JSON quoting. An object such as {"a":1} instead becomes an array
  // with one text block whose text is {"a":1}.
  if (data.is_string()) return data;
  return Json::array({text_block(json::write_json_text(data))});
}

Json tool_message_result_content(const ChatMessage& message) {
  // The sources are tried in order: without a tool result the message's own text is used, or "" if
  // it has none; with one, its override comes before its data.
  if (!message.tool_result) return message.content.text_content().value_or("");
  const ToolOutput& result = *message.tool_result;
  if (!result.llm_override) return tool_result_content(result.data.get());
  const LlmPayload& payload = *result.llm_override;
  switch (payload.kind()) {
    case LlmPayload::Kind::Text: return payload.get_if<LlmPayload::Text>()->text;
    case LlmPayload::Kind::Json: return tool_result_content(payload.get_if<LlmPayload::Json>()->value.get());
    // The service reads a tool result's array as its own content blocks, so parts go out as those blocks.
    case LlmPayload::Kind::Parts: return blocks_of_parts(payload.get_if<LlmPayload::Parts>()->parts);
    case LlmPayload::Kind::ProviderRaw: {
      const auto* raw = payload.get_if<LlmPayload::ProviderRaw>();
      // The raw value is passed on unchanged, so whoever supplies it must give something the
      // service accepts as the content of a tool_result.
      if (raw->provider == ProviderId::Anthropic) return raw->value.get();
      return tool_result_content(result.data.get());  // meant for another dialect
    }
  }
  return "";
}

std::string json_mode_instruction(const Json& response_format) {
  // Kept in a named local because the schema pointer may point into it; it has to live until
  // append_pretty has run.
  const Json member = response_format_member(response_format);
  const Json* schema = response_format_schema(member);
  // With no schema found, the whole response_format value is printed as the schema.
  if (!schema) schema = &response_format;
  std::string instruction = "You must respond with a JSON object that matches this exact JSON Schema:\n\n";
  append_pretty(instruction, *schema, 0);
  return instruction + "\n\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.";
}

Json build_messages_body(std::string_view default_model, const CompletionRequest& request, bool stream) {
  std::vector<std::string> system_texts;
  Json messages = Json::array();
  for (const ChatMessage& message : request.messages) {
    switch (message.role) {
      case Role::System:
        // System texts are collected from anywhere in the conversation, in order, and leave no
        // entry in messages. A message without text adds nothing.
        if (auto text = message.content.text_content()) system_texts.push_back(std::move(*text));
        break;
      case Role::User: messages.push_back(entry("user", message_to_json(message.content))); break;
      case Role::Assistant:
        messages.push_back(entry("assistant", message.tool_calls.empty() ? message_to_json(message.content)
                                                                         : assistant_with_tool_calls(message)));
        break;
      case Role::Tool:
        // Without a call id there is no tool_use block to refer to, so the content goes out as an
        // ordinary user turn.
        if (!message.tool_call_id) {
          messages.push_back(entry("user", message_to_json(message.content)));
          break;
        }
        // Each tool message becomes its own user entry with a single tool_result block; two
        // results in a row give two user entries, not one merged entry.
        messages.push_back(entry("user", Json::array({Json{{"content", tool_message_result_content(message)},
                                                           {"tool_use_id", *message.tool_call_id},
                                                           {"type", "tool_result"}}})));
        break;
    }
  }

  Json body = Json::object();
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  body["messages"] = std::move(messages);
  body["model"] = request.model ? *request.model : std::string(default_model);
  body["stream"] = stream;

  std::optional<std::string> system;
  // The optional tells "no system text" from an empty one, and puts the separator only between
  // texts: "A" and "B" give "A\n\nB", while "A" alone stays "A".
  for (std::string& text : system_texts) {
    if (system) system->append("\n\n").append(text);
    else system = std::move(text);
  }
  // A plain-text format asks for nothing beyond the default.
  if (request.response_format && response_format_type(request.response_format->get()) != "text") {
    std::string instruction = json_mode_instruction(request.response_format->get());
    system = system ? *system + "\n\n" + instruction : std::move(instruction);
  }
  if (system) body["system"] = std::move(*system);

  // Options the request leaves unset are omitted rather than written as null, which leaves the
  // service's own defaults in force.
  if (request.temperature) body["temperature"] = widened(*request.temperature);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const ToolDefinition& tool : request.tools) tools.push_back(tool_entry(tool));
    body["tools"] = std::move(tools);
  }
  if (request.top_p) body["top_p"] = widened(*request.top_p);
  return body;
}

}  // namespace travik::llm::providers::anthropic
