/*
 * Turns a CompletionRequest into the JSON body of a Gemini request. build_generate_body walks the
 * messages once, setting system texts aside and rendering the other roles in order into
 * `contents`. Media from messages and from tool results take the same path, through
 * media_part_to_json to source_to_part, where the kind of source picks the wire shape. A source
 * that cannot be sent is logged and left out, and the rest of the request is still built. No state
 * is kept between calls.
 */
#include "llm/providers/gemini/gemini_body.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <string_view>

#include "base/diag/diagnostics.h"
#include "llm/providers/common/render_warnings.h"
#include "llm/providers/openai/response_format_wire.h"

namespace travik::llm::providers::gemini {
namespace {

constexpr std::string_view kTarget = "travik_llm::providers::gemini";

// What differs between the media kinds when a source is rendered; the rest of source_to_part is
// common to them.
struct MediaRules {
  MediaKind kind;
  std::string_view default_mime;  // empty for files, which always carry their type
  std::string_view local_file_warning;
};

constexpr MediaRules kImage{MediaKind::Image, "image/png",
                            "gemini: local file source is not supported — use a URL or base64 source instead; image "
                            "content dropped."};
constexpr MediaRules kAudio{MediaKind::Audio, "audio/mp3",
                            "gemini: local file source is not supported — use a URL or base64 source instead; audio "
                            "content dropped."};
constexpr MediaRules kVideo{MediaKind::Video, "video/mp4",
                            "gemini: local file source is not supported — use a URL or base64 source instead; video "
                            "content dropped."};
constexpr MediaRules kFile{MediaKind::File, "",
                           "gemini: local file source is not supported — use a URL or base64 source instead; file "
                           "content dropped."};

// A URL and the id of a file held by Gemini both go out in this shape, as a reference without the
// bytes.
Json file_data(std::string mime, std::string uri) {
  return Json{{"fileData", Json{{"fileUri", std::move(uri)}, {"mimeType", std::move(mime)}}}};
}

// Gives the wire part for a source, or nullopt after logging why it was dropped. Callers skip a
// nullopt and carry on with the next part.
std::optional<Json> source_to_part(const ImageSource& source, const std::optional<std::string>& media_type,
                                   const MediaRules& rules) {
  // A media type that is set wins, even an empty one; the default steps in when there is none, so
  // an untyped image goes out as "image/png".
  std::string mime = media_type ? *media_type : std::string(rules.default_mime);
  switch (source.kind()) {
    case ImageSource::Kind::Url: return file_data(std::move(mime), source.get_if<ImageSource::Url>()->url);
    case ImageSource::Kind::Base64:
      return Json{{"inlineData", Json{{"data", source.get_if<ImageSource::Base64>()->data}, {"mimeType", mime}}}};
    case ImageSource::Kind::File: TRAVIK_WARN(kTarget, rules.local_file_warning); return std::nullopt;
    case ImageSource::Kind::ProviderFile: {
      const auto* file = source.get_if<ImageSource::ProviderFile>();
      // An id means something just to the service that issued it, so a file of another provider is
      // dropped with a warning.
      if (file->provider == ProviderId::Gemini) return file_data(std::move(mime), file->id);
      warn_foreign_provider_file(ProviderId::Gemini, file->provider, file->id, rules.kind);
      return std::nullopt;
    }
    case ImageSource::Kind::Handle:
      warn_handle_without_store(ProviderId::Gemini, source.get_if<ImageSource::Handle>()->handle, rules.kind);
      return std::nullopt;
  }
  return std::nullopt;
}

// Single-precision options travel as the double they widen to; a NaN or infinity is written as null.
Json widened(float value) {
  // Checked before the widening because JSON has no NaN or infinity. A finite 0.7f goes out as the
  // nearest double to that float, about 0.69999999, not as 0.7.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// The response settings of a response format: plain text asks for nothing; a JSON object for the JSON type
// alone; anything else for the JSON type and a schema, the one a schema format carries, else the format itself.
void add_response_format(Json& config, const Json& format) {
  // Kept as a named local because `type` is a view and `schema` a pointer, and either may refer
  // into it.
  const Json member = response_format_member(format);
  const std::string_view type = response_format_type(member);
  if (type == "text") return;
  config["responseMimeType"] = "application/json";
  if (type == "json_object") return;
  const Json* schema = response_format_schema(member);
  config["responseSchema"] = schema ? *schema : format;
}

// Writes a key for each option that is set, so an empty object means there is nothing to
// configure, and build_generate_body then leaves "generationConfig" out. A text response format
// adds no key either.
Json generation_config(const CompletionRequest& request) {
  Json config = Json::object();
  if (request.temperature) config["temperature"] = widened(*request.temperature);
  if (request.max_tokens) config["maxOutputTokens"] = *request.max_tokens;
  if (request.top_p) config["topP"] = widened(*request.top_p);
  if (request.response_format) add_response_format(config, request.response_format->get());
  return config;
}

Json tools_json(const std::vector<ToolDefinition>& tools) {
  Json declarations = Json::array();
  for (const ToolDefinition& tool : tools) {
    declarations.push_back(
        Json{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters.get()}});
  }
  // All declarations share one entry of the tools array: two tools give one object with two
  // declarations, not two objects.
  return Json::array({Json{{"functionDeclarations", std::move(declarations)}}});
}

Json content(std::string_view role, Json parts) { return Json{{"role", role}, {"parts", std::move(parts)}}; }

// Media parts have no "text" member and so count as not empty.
bool is_empty_text_part(const Json& part) {
  auto text = part.find("text");
  return text != part.end() && text->is_string() && text->get_ref<const std::string&>().empty();
}

// Without tool calls the parts stay as rendered, an empty text included. With calls, empty texts
// are dropped and the calls follow the parts that are left: a message with the text "" and one
// call becomes a single functionCall part.
Json assistant_parts(const ChatMessage& message) {
  Json parts = content_to_parts(message);
  if (message.tool_calls.empty()) return parts;
  Json kept = Json::array();
  for (Json& part : parts) {
    if (!is_empty_text_part(part)) kept.push_back(std::move(part));
  }
  for (const ToolCall& call : message.tool_calls) {
    kept.push_back(Json{{"functionCall", Json{{"name", call.name}, {"args", call.arguments.get()}}}});
  }
  return kept;
}

// The response object of a tool message and the media that follow it in a content of their own.
std::pair<Json, std::vector<ContentPart>> tool_response(const ChatMessage& message) {
  // The response comes from the first source that applies: the message's own content when there is
  // no tool result, then the result's override for the model, then the result's data.
  if (!message.tool_result) {
    const MessageContent& body = message.content;
    if (const std::string* text = body.text_value()) return {Json{{"result", *text}}, {}};
    // An image has no place in the response object, so the object stays empty and the image is
    // handed back as media.
    if (const ImageContent* image = body.image_value()) return {Json::object(), {ContentPart::image(*image)}};
    return tool_parts_to_response(*body.parts_value());
  }
  const ToolOutput& output = *message.tool_result;
  if (output.llm_override) {
    const LlmPayload& payload = *output.llm_override;
    switch (payload.kind()) {
      case LlmPayload::Kind::Text: return {Json{{"result", payload.get_if<LlmPayload::Text>()->text}}, {}};
      case LlmPayload::Kind::Json: return {tool_data_to_response(payload.get_if<LlmPayload::Json>()->value.get()), {}};
      case LlmPayload::Kind::Parts: return tool_parts_to_response(payload.get_if<LlmPayload::Parts>()->parts);
      case LlmPayload::Kind::ProviderRaw: {
        const auto* raw = payload.get_if<LlmPayload::ProviderRaw>();
        // Sent as it stands, without the "result" wrapping that tool_data_to_response gives to
        // values that are not objects.
        if (raw->provider == ProviderId::Gemini) return {raw->value.get(), {}};
        break;  // meant for another provider: the data speaks
      }
    }
  }
  return {tool_data_to_response(output.data.get()), {}};
}

// Adds one or two user contents: the functionResponse, then the media that came with it. The
// second is left out when there are no media or every one of them was dropped, so no content with
// empty parts is added here.
void add_tool_message(const ChatMessage& message, Json& contents) {
  auto [response, media] = tool_response(message);
  // The response is tied to its call by function name; a message without a name is sent as
  // "unknown".
  Json call_response{{"name", message.name.value_or("unknown")}, {"response", std::move(response)}};
  contents.push_back(content("user", Json::array({Json{{"functionResponse", std::move(call_response)}}})));
  Json parts = Json::array();
  for (const ContentPart& part : media) {
    if (auto rendered = media_part_to_json(part)) parts.push_back(std::move(*rendered));
  }
  if (!parts.empty()) contents.push_back(content("user", std::move(parts)));
}

}  // namespace

std::optional<Json> image_part_to_json(const ImageContent& image) {
  return source_to_part(image.source, image.media_type, kImage);
}

std::optional<Json> media_part_to_json(const ContentPart& part) {
  switch (part.kind()) {
    case ContentPart::Kind::Text: return Json{{"text", part.get_if<TextPart>()->text}};
    case ContentPart::Kind::Image: return image_part_to_json(*part.get_if<ImageContent>());
    case ContentPart::Kind::Audio: {
      const auto* audio = part.get_if<AudioContent>();
      return source_to_part(audio->source, audio->media_type, kAudio);
    }
    case ContentPart::Kind::Video: {
      const auto* video = part.get_if<VideoContent>();
      return source_to_part(video->source, video->media_type, kVideo);
    }
    case ContentPart::Kind::File: {
      const auto* file = part.get_if<FileContent>();
      return source_to_part(file->source, file->media_type, kFile);
    }
  }
  return std::nullopt;
}

// Keeps the order of the message's parts. Dropped media leave no gap or placeholder, so the array
// can be shorter than the message's list, or empty.
Json content_to_parts(const ChatMessage& message) {
  Json parts = Json::array();
  const MessageContent& body = message.content;
  if (const std::string* text = body.text_value()) {
    parts.push_back(Json{{"text", *text}});
  } else if (const ImageContent* image = body.image_value()) {
    if (auto rendered = image_part_to_json(*image)) parts.push_back(std::move(*rendered));
  } else {
    for (const ContentPart& part : *body.parts_value()) {
      if (auto rendered = media_part_to_json(part)) parts.push_back(std::move(*rendered));
    }
  }
  return parts;
}

// Separates text from media, each in its original order: the parts "a", an image and "b" give
// {"result": "a\nb"} and the image.
std::pair<Json, std::vector<ContentPart>> tool_parts_to_response(const std::vector<ContentPart>& parts) {
  std::string text;
  bool has_text = false;
  std::vector<ContentPart> media;
  for (const ContentPart& part : parts) {
    if (const TextPart* piece = part.get_if<TextPart>()) {
      // Asks whether a text part came before, not whether `text` is empty: "" followed by "b"
      // gives "\nb", and a single empty text still yields a "result" member.
      if (has_text) text.push_back('\n');
      text.append(piece->text);
      has_text = true;
    } else {
      media.push_back(part);
    }
  }
  return {has_text ? Json{{"result", std::move(text)}} : Json::object(), std::move(media)};
}

Json tool_data_to_response(const Json& data) {
  // Objects pass through unchanged and other values are wrapped to make one: 5 becomes {"result":
  // 5}, and null becomes {"result": null}.
  if (data.is_object()) return data;
  return Json{{"result", data}};
}

Json build_generate_body(const CompletionRequest& request) {
  std::vector<std::string> system_texts;
  Json contents = Json::array();
  for (const ChatMessage& message : request.messages) {
    switch (message.role) {
      case Role::System:
        // System messages are collected from anywhere in the conversation and take no place in
        // `contents`; one without text content adds nothing.
        if (auto text = message.content.text_content()) system_texts.push_back(std::move(*text));
        break;
      case Role::User: contents.push_back(content("user", content_to_parts(message))); break;
      case Role::Assistant: contents.push_back(content("model", assistant_parts(message))); break;
      case Role::Tool:
        // Without a call id there is no call to answer, so the message's content goes out as an
        // ordinary user turn and its tool result is not consulted.
        if (message.tool_call_id) add_tool_message(message, contents);
        else contents.push_back(content("user", content_to_parts(message)));
        break;
    }
  }

  Json body = Json::object();
  if (!system_texts.empty()) {
    // Joins the system texts with a blank line between them, in message order: "a" and "b" become
    // "a\n\nb" in a single part.
    std::string joined = system_texts.front();
    for (std::size_t text_idx = 1; text_idx < system_texts.size(); ++text_idx) {
      joined.append("\n\n").append(system_texts[text_idx]);
    }
    body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", std::move(joined)}}})}};
  }
  if (Json config = generation_config(request); !config.empty()) body["generationConfig"] = std::move(config);
  if (!request.tools.empty()) body["tools"] = tools_json(request.tools);
  body["contents"] = std::move(contents);
  return body;
}

}  // namespace travik::llm::providers::gemini
