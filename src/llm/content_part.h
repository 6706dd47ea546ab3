#pragma once
// What a chat message says: plain text, one image (the single-image shorthand), or an ordered list of typed
// parts (text, image, file, audio, video). Audio, video and file content exist only as parts.
//
// JSON: MessageContent carries no tag (a string, an ImageContent object, or an array of parts); a part is
// tagged by "type" ("text", "image", "file", "audio", "video"; inside a message the tag may also be the
// variant index 0 to 4).

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "llm/media_source.h"

namespace travik::llm {

struct ImageContent {
  ImageSource source;
  std::optional<std::string> media_type;  // MIME type such as "image/png"

  static const json::RecordSpec& json_spec();
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

struct AudioContent {
  ImageSource source;
  std::optional<std::string> media_type;
  std::optional<float> duration_seconds;  // not finite: written as null, so it reads back absent

  static const json::RecordSpec& json_spec();
  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

struct VideoContent {
  ImageSource source;
  std::optional<std::string> media_type;
  std::optional<float> duration_seconds;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const VideoContent&, const VideoContent&) = default;
};

struct FileContent {
  ImageSource source;
  std::string media_type;  // required for documents
  std::optional<std::string> filename;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

struct TextPart {
  std::string text;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const TextPart&, const TextPart&) = default;
};

class ContentPart {
 public:
  // Variant order is the wire contract (a tag may be given as its index).
  enum class Kind { Text, Image, File, Audio, Video };
  using Value = std::variant<TextPart, ImageContent, FileContent, AudioContent, VideoContent>;

  ContentPart() : value_(TextPart{}) {}
  ContentPart(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static ContentPart text(std::string text) { return ContentPart(TextPart{std::move(text)}); }
  static ContentPart image(ImageContent image) { return ContentPart(std::move(image)); }
  static ContentPart file(FileContent file) { return ContentPart(std::move(file)); }
  static ContentPart audio(AudioContent audio) { return ContentPart(std::move(audio)); }
  static ContentPart video(VideoContent video) { return ContentPart(std::move(video)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  std::string_view tag() const;  // "text", "image", "file", "audio", "video"
  const Value& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  static json::Status read_json(json::Decoder& d, ContentPart& out);
  void write_json(json::Encoder& e) const;

  friend bool operator==(const ContentPart&, const ContentPart&) = default;

 private:
  Value value_;
};

inline constexpr std::string_view kContentPartTags[] = {"text", "image", "file", "audio", "video"};

class MessageContent {
 public:
  enum class Kind { Text, Image, Parts };
  using Value = std::variant<std::string, ImageContent, std::vector<ContentPart>>;

  MessageContent() = default;                                // empty text
  MessageContent(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static MessageContent text(std::string text) { return MessageContent(std::move(text)); }
  static MessageContent image(ImageContent image) { return MessageContent(std::move(image)); }
  static MessageContent parts(std::vector<ContentPart> parts) { return MessageContent(std::move(parts)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  std::string_view kind_name() const;  // "text", "image", "parts"
  const Value& value() const { return value_; }
  const std::string* text_value() const { return std::get_if<std::string>(&value_); }
  const ImageContent* image_value() const { return std::get_if<ImageContent>(&value_); }
  const std::vector<ContentPart>* parts_value() const { return std::get_if<std::vector<ContentPart>>(&value_); }

  // Text: the text (also when empty). Image: absent. Parts: the text parts joined with "\n", absent when
  // there is no text part.
  std::optional<std::string> text_content() const;
  // Every variant as a list of parts (copies).
  std::vector<ContentPart> as_parts() const;
  // References into this content, in content order. The single image of Image content counts as an image.
  std::vector<const ImageContent*> image_parts() const;
  std::vector<const FileContent*> file_parts() const;
  std::vector<const AudioContent*> audio_parts() const;
  std::vector<const VideoContent*> video_parts() const;
  bool has_images() const;
  bool has_files() const;
  bool has_audio() const;
  bool has_video() const;

  static json::Status read_json(json::Decoder& d, MessageContent& out);
  void write_json(json::Encoder& e) const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;

 private:
  Value value_;
};

}  // namespace travik::llm
