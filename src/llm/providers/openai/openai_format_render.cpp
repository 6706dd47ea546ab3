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

Json image_url_part(std::string url) {
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}};
}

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

Json file_part_to_json(const FileContent& file) {
  switch (file.source.kind()) {
    case ImageSource::Kind::Url: return image_url_part(file.source.get_if<ImageSource::Url>()->url);
    case ImageSource::Kind::Base64:
      return image_url_part(data_url(file.media_type, file.source.get_if<ImageSource::Base64>()->data));
    case ImageSource::Kind::File: TRAVIK_WARN(kTarget, kFileLocalFileDropped); return nullptr;
    case ImageSource::Kind::ProviderFile:
    case ImageSource::Kind::Handle: warn_store_only_source(file.source, MediaKind::File); return nullptr;
  }
  return nullptr;
}

Json audio_part_to_json(const AudioContent& audio) {
  switch (audio.source.kind()) {
    case ImageSource::Kind::Base64:
      return Json{{"type", "input_audio"},
                  {"input_audio", Json{{"data", audio.source.get_if<ImageSource::Base64>()->data},
                                       {"format", audio_format(audio.media_type)}}}};
    case ImageSource::Kind::Url: TRAVIK_WARN(kTarget, kAudioUrlDropped); return nullptr;
    case ImageSource::Kind::File: TRAVIK_WARN(kTarget, kAudioLocalFileDropped); return nullptr;
    case ImageSource::Kind::ProviderFile:
    case ImageSource::Kind::Handle: warn_store_only_source(audio.source, MediaKind::Audio); return nullptr;
  }
  return nullptr;
}

// Converts each part, leaving out the dropped ones.
Json parts_to_json(const std::vector<ContentPart>& parts) {
  Json out = Json::array();
  for (const ContentPart& part : parts) {
    Json rendered = part_to_json(part);
    if (!rendered.is_null()) out.push_back(std::move(rendered));
  }
  return out;
}

Json tool_calls_to_json(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (const ToolCall& call : calls) {
    // "arguments" is always a string of JSON text, whatever JSON value the call holds.
    out.push_back(
        Json{{"id", call.id},
             {"type", "function"},
             {"function", Json{{"name", call.name}, {"arguments", json::write_json_text(call.arguments.get())}}}});
  }
  return out;
}

ToolMessageContent from_parts(const std::vector<ContentPart>& parts) {
  auto [text, media] = split_text_parts(parts);
  return {std::move(text), std::move(media)};
}

}  // namespace

Json image_part_to_json(const ImageContent& image) {
  switch (image.source.kind()) {
    case ImageSource::Kind::Url: return image_url_part(image.source.get_if<ImageSource::Url>()->url);
    case ImageSource::Kind::Base64:
      return image_url_part(
          data_url(image.media_type.value_or("image/png"), image.source.get_if<ImageSource::Base64>()->data));
    case ImageSource::Kind::File: TRAVIK_WARN(kTarget, kImageLocalFileDropped); return nullptr;
    case ImageSource::Kind::ProviderFile:
    case ImageSource::Kind::Handle: warn_store_only_source(image.source, MediaKind::Image); return nullptr;
  }
  return nullptr;
}

Json part_to_json(const ContentPart& part) {
  switch (part.kind()) {
    case ContentPart::Kind::Text: return Json{{"type", "text"}, {"text", part.get_if<TextPart>()->text}};
    case ContentPart::Kind::Image: return image_part_to_json(*part.get_if<ImageContent>());
    case ContentPart::Kind::File: return file_part_to_json(*part.get_if<FileContent>());
    case ContentPart::Kind::Audio: return audio_part_to_json(*part.get_if<AudioContent>());
    case ContentPart::Kind::Video: TRAVIK_WARN(kTarget, kVideoDropped); return nullptr;
  }
  return nullptr;
}

Json content_to_json(const MessageContent& content) {
  switch (content.kind()) {
    case MessageContent::Kind::Text: return *content.text_value();
    case MessageContent::Kind::Image: {
      Json out = Json::array();
      Json image = image_part_to_json(*content.image_value());
      if (!image.is_null()) out.push_back(std::move(image));
      return out;
    }
    case MessageContent::Kind::Parts: return parts_to_json(*content.parts_value());
  }
  return nullptr;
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

Json messages_to_json(const std::vector<ChatMessage>& messages, ProviderId provider) {
  Json out = Json::array();
  for (const ChatMessage& message : messages) {
    Json content;
    std::vector<ContentPart> extra_parts;
    if (message.role == Role::Tool) {
      ToolMessageContent tool = tool_output_content(message, provider);
      content = std::move(tool.text);
      extra_parts = std::move(tool.parts);
    } else {
      content = content_to_json(message.content);
    }

    Json object{{"role", std::string(role_name(message.role))}, {"content", std::move(content)}};
    if (message.tool_call_id) object["tool_call_id"] = *message.tool_call_id;
    if (!message.tool_calls.empty()) {
      object["tool_calls"] = tool_calls_to_json(message.tool_calls);
      const std::string* text = message.content.text_value();
      if (text == nullptr || text->empty()) object["content"] = nullptr;
    }
    out.push_back(std::move(object));

    if (!extra_parts.empty()) {
      Json media = parts_to_json(extra_parts);
      if (!media.empty()) out.push_back(Json{{"role", "user"}, {"content", std::move(media)}});
    }
  }
  return out;
}

}  // namespace travik::llm::providers::openai_format
