// Rendering of chat messages into the OpenAI Chat Completions "messages" array.
#include "llm/providers/openai/openai_format_render.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <variant>

#include "base/diag/diagnostics.h"
#include "base/json/writer.h"
#include "llm/providers/common/render_warnings.h"

namespace travik::llm::providers::openai_format {
namespace {

constexpr std::string_view kTarget = "travik_llm::providers::openai_format";

constexpr std::string_view kImageLocalFileDropped =
    "openai-compat: local file source is not supported — use a URL or base64 source instead; image content "
    "dropped.";
constexpr std::string_view kFileLocalFileDropped =
    "openai-compat: local file source is not supported — use a URL or base64 source instead; file content "
    "dropped.";
constexpr std::string_view kAudioLocalFileDropped =
    "openai-compat: local file source is not supported — use a URL or base64 source instead; audio content "
    "dropped.";
constexpr std::string_view kAudioUrlDropped =
    "openai-compat: audio URL inputs are not supported; pass base64 data via AudioContent::from_base64 instead. "
    "Audio content dropped.";
constexpr std::string_view kVideoDropped =
    "openai-compat: video chat input is not supported by this provider; video content dropped.";

// The content store warnings name OpenAI as the target whichever OpenAI-format provider renders.
constexpr ProviderId kStoreWarningTarget = ProviderId::OpenAi;

std::string data_url(std::string_view media_type, std::string_view data) {
  std::string url;
  url.reserve(13 + media_type.size() + data.size());
  url.append("data:").append(media_type).append(";base64,").append(data);
  return url;
}

// Provider files and handles need a content store, which this dialect never has; a local path would mean
// reading the caller's disk. Each is dropped with its warning.
void warn_store_only_source(const ImageSource& source, MediaKind kind) {
  if (const auto* file = source.get_if<ImageSource::ProviderFile>()) {
    warn_foreign_provider_file(kStoreWarningTarget, file->provider, file->id, kind);
  } else if (const auto* handle = source.get_if<ImageSource::Handle>()) {
    warn_handle_without_store(kStoreWarningTarget, handle->handle, kind);
  }
}

// The "format" of an input_audio part. "audio/mpeg" is the registered type of MP3, and the dialect names
// that format "mp3": sent as "mpeg" the request is refused.
std::string audio_format(const std::optional<std::string>& media_type) {
  constexpr std::string_view kPrefix = "audio/";
  if (!media_type || !std::string_view(*media_type).starts_with(kPrefix)) return "mp3";
  std::string format = media_type->substr(kPrefix.size());
  if (format == "mpeg") return "mp3";
  return format;
}

// Whether the dialect carries an image or file from this source; a dropped one is warned about here.
bool carried_url_or_data(const ImageSource& source, MediaKind kind, std::string_view local_file_dropped) {
  switch (source.kind()) {
    case ImageSource::Kind::Url:
    case ImageSource::Kind::Base64: return true;
    case ImageSource::Kind::File: TRAVIK_WARN(kTarget, local_file_dropped); return false;
    case ImageSource::Kind::ProviderFile:
    case ImageSource::Kind::Handle: warn_store_only_source(source, kind); return false;
  }
  return false;
}

bool carried_image(const ImageContent& image) {
  return carried_url_or_data(image.source, MediaKind::Image, kImageLocalFileDropped);
}

// Whether the dialect carries the part; a dropped part is warned about here, once.
bool carried(const ContentPart& part) {
  switch (part.kind()) {
    case ContentPart::Kind::Text: return true;
    case ContentPart::Kind::Image: return carried_image(*part.get_if<ImageContent>());
    case ContentPart::Kind::File:
      return carried_url_or_data(part.get_if<FileContent>()->source, MediaKind::File, kFileLocalFileDropped);
    case ContentPart::Kind::Audio: {
      const ImageSource& source = part.get_if<AudioContent>()->source;
      switch (source.kind()) {
        case ImageSource::Kind::Base64: return true;
        case ImageSource::Kind::Url: TRAVIK_WARN(kTarget, kAudioUrlDropped); return false;
        case ImageSource::Kind::File: TRAVIK_WARN(kTarget, kAudioLocalFileDropped); return false;
        case ImageSource::Kind::ProviderFile:
        case ImageSource::Kind::Handle: warn_store_only_source(source, MediaKind::Audio); return false;
      }
      return false;
    }
    case ContentPart::Kind::Video: TRAVIK_WARN(kTarget, kVideoDropped); return false;
  }
  return false;
}

// The parts the dialect carries, in order; the dropped ones are warned about as they are passed.
std::vector<const ContentPart*> carried_parts(const std::vector<ContentPart>& parts) {
  std::vector<const ContentPart*> kept;
  kept.reserve(parts.size());
  for (const ContentPart& part : parts)
    if (carried(part)) kept.push_back(&part);
  return kept;
}

// Members are written in sorted key order: a ValueEncoder sorts them anyway, a TextEncoder writes them as
// called, and both must give the same text.

void write_image_url_part(json::Encoder& out, std::string_view url) {
  out.begin_object();
  out.key("image_url");
  out.begin_object();
  out.key("url");
  out.write_string(url);
  out.end_object();
  out.key("type");
  out.write_string("image_url");
  out.end_object();
}

// A URL or base64 source, which carried_url_or_data let through.
void write_url_or_data(json::Encoder& out, const ImageSource& source, std::string_view media_type) {
  if (const auto* url = source.get_if<ImageSource::Url>()) return write_image_url_part(out, url->url);
  write_image_url_part(out, data_url(media_type, source.get_if<ImageSource::Base64>()->data));
}

void write_image(json::Encoder& out, const ImageContent& image) {
  write_url_or_data(out, image.source, image.media_type.value_or("image/png"));
}

// A part that carried() let through.
void write_part(json::Encoder& out, const ContentPart& part) {
  switch (part.kind()) {
    case ContentPart::Kind::Text:
      out.begin_object();
      out.key("text");
      out.write_string(part.get_if<TextPart>()->text);
      out.key("type");
      out.write_string("text");
      out.end_object();
      return;
    case ContentPart::Kind::Image: return write_image(out, *part.get_if<ImageContent>());
    case ContentPart::Kind::File: {
      const FileContent& file = *part.get_if<FileContent>();
      return write_url_or_data(out, file.source, file.media_type);
    }
    case ContentPart::Kind::Audio: {
      const AudioContent& audio = *part.get_if<AudioContent>();
      out.begin_object();
      out.key("input_audio");
      out.begin_object();
      out.key("data");
      out.write_string(audio.source.get_if<ImageSource::Base64>()->data);
      out.key("format");
      out.write_string(audio_format(audio.media_type));
      out.end_object();
      out.key("type");
      out.write_string("input_audio");
      out.end_object();
      return;
    }
    case ContentPart::Kind::Video: return;
  }
}

void write_parts(json::Encoder& out, const std::vector<const ContentPart*>& parts) {
  out.begin_array();
  for (const ContentPart* part : parts) write_part(out, *part);
  out.end_array();
}

void write_tool_calls(json::Encoder& out, const std::vector<ToolCall>& calls) {
  out.begin_array();
  for (const ToolCall& call : calls) {
    out.begin_object();
    out.key("function");
    out.begin_object();
    // "arguments" is always a string of JSON text, whatever JSON value the call holds.
    out.key("arguments");
    out.write_string(json::write_json_text(call.arguments.get()));
    out.key("name");
    out.write_string(call.name);
    out.end_object();
    out.key("id");
    out.write_string(call.id);
    out.key("type");
    out.write_string("function");
    out.end_object();
  }
  out.end_array();
}

// A message's "content" as the dialect carries it, its dropped media already warned about.
struct CarriedContent {
  const std::string* text = nullptr;      // a text (a tool message's output included)
  bool image = false;                     // an image content the dialect carries
  std::vector<const ContentPart*> parts;  // the carried parts of a part list
};

CarriedContent carried_content(const MessageContent& content) {
  CarriedContent carried;
  switch (content.kind()) {
    case MessageContent::Kind::Text: carried.text = content.text_value(); break;
    case MessageContent::Kind::Image: carried.image = carried_image(*content.image_value()); break;
    case MessageContent::Kind::Parts: carried.parts = carried_parts(*content.parts_value()); break;
  }
  return carried;
}

// A text as a string (also when empty), an image or a part list as an array of what is carried.
void write_content(json::Encoder& out, const MessageContent& content, const CarriedContent& carried) {
  if (carried.text) return out.write_string(*carried.text);
  if (content.kind() == MessageContent::Kind::Image) {
    out.begin_array();
    if (carried.image) write_image(out, *content.image_value());
    out.end_array();
    return;
  }
  write_parts(out, carried.parts);
}

ToolMessageContent from_parts(const std::vector<ContentPart>& parts) {
  auto [text, media] = split_text_parts(parts);
  return {std::move(text), std::move(media)};
}

template <class Write>
Json value_of(Write write) {
  json::ValueEncoder encoder;
  write(encoder);
  Json value;
  encoder.take(value);
  return value;
}

}  // namespace

Json image_part_to_json(const ImageContent& image) {
  if (!carried_image(image)) return nullptr;
  return value_of([&](json::Encoder& out) { write_image(out, image); });
}

Json part_to_json(const ContentPart& part) {
  if (!carried(part)) return nullptr;
  return value_of([&](json::Encoder& out) { write_part(out, part); });
}

Json content_to_json(const MessageContent& content) {
  const CarriedContent carried = carried_content(content);
  return value_of([&](json::Encoder& out) { write_content(out, content, carried); });
}

ToolMessageContent tool_output_content(const ChatMessage& message, ProviderId provider) {
  if (message.role != Role::Tool) return {};
  if (!message.tool_result) {
    switch (message.content.kind()) {
      case MessageContent::Kind::Text: return {*message.content.text_value(), {}};
      case MessageContent::Kind::Parts: return from_parts(*message.content.parts_value());
      case MessageContent::Kind::Image: return {{}, {ContentPart::image(*message.content.image_value())}};
    }
    return {};
  }
  const ToolOutput& result = *message.tool_result;
  if (!result.llm_override) return {json_text_form(result.data.get()), {}};
  const LlmPayload& payload = *result.llm_override;
  switch (payload.kind()) {
    case LlmPayload::Kind::Text: return {payload.get_if<LlmPayload::Text>()->text, {}};
    case LlmPayload::Kind::Json: return {json_text_form(payload.get_if<LlmPayload::Json>()->value.get()), {}};
    case LlmPayload::Kind::Parts: return from_parts(payload.get_if<LlmPayload::Parts>()->parts);
    case LlmPayload::Kind::ProviderRaw: {
      // A raw payload meant for another dialect is ignored: the model sees the result's data instead.
      const auto* raw = payload.get_if<LlmPayload::ProviderRaw>();
      if (raw->provider == provider) return {json_text_form(raw->value.get()), {}};
      return {json_text_form(result.data.get()), {}};
    }
  }
  return {};
}

void write_messages(json::Encoder& out, const std::vector<ChatMessage>& messages, ProviderId provider) {
  out.begin_array();
  for (const ChatMessage& message : messages) {
    ToolMessageContent tool;
    CarriedContent content;
    if (message.role == Role::Tool) {
      tool = tool_output_content(message, provider);
      content.text = &tool.text;
    } else {
      content = carried_content(message.content);
    }
    // A message that calls tools sends a null content unless it has text to say. OpenAI-compatible servers get
    // an empty text instead: some (llama.cpp's) refuse a null content with a 500.
    const std::string* text = message.content.text_value();
    const bool no_content = !message.tool_calls.empty() && (text == nullptr || text->empty());

    out.begin_object();
    out.key("content");
    if (no_content && provider == ProviderId::OpenAiCompat) out.write_string("");
    else if (no_content) out.write_null();
    else write_content(out, message.content, content);
    out.key("role");
    out.write_string(role_name(message.role));
    if (message.tool_call_id) {
      out.key("tool_call_id");
      out.write_string(*message.tool_call_id);
    }
    if (!message.tool_calls.empty()) {
      out.key("tool_calls");
      write_tool_calls(out, message.tool_calls);
    }
    out.end_object();

    if (!tool.parts.empty()) {
      const std::vector<const ContentPart*> media = carried_parts(tool.parts);
      if (!media.empty()) {
        out.begin_object();
        out.key("content");
        write_parts(out, media);
        out.key("role");
        out.write_string("user");
        out.end_object();
      }
    }
  }
  out.end_array();
}

Json messages_to_json(const std::vector<ChatMessage>& messages, ProviderId provider) {
  return value_of([&](json::Encoder& out) { write_messages(out, messages, provider); });
}

}  // namespace travik::llm::providers::openai_format
