#pragma once
// Generated media: one MediaOutput per item (where it is, its format, size and provider data) and
// the four records that wrap it with what is known for its kind. Completion responses carry lists
// of images, videos and audio clips; compute results carry all four kinds.
//
// JSON forms:
//   MediaType    {"type": "png"} / {"type": "other", "mime": "..."}; wire names "web_p", "web_m",
//                "webm_audio"; a bare string (a MIME string) is a type error.
//   MediaOutput  "url", "base64", "raw_content" only when present; "media_type" always;
//                "file_size" only when present; "metadata" always (required on read, null allowed).
//   Generated*   "media" first (nested), then each optional field only when present; the two flags
//                of Generated3DModel are required. Non-finite floats are written as null.
// Every record also reads from an array of all its fields in order (null for an absent optional).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/boxed_json.h"
#include "base/json/decoder.h"
#include "base/json/record_fwd.h"
#include "base/json/unit_kind.h"

namespace travik::llm {

class MediaType {
 public:
  // Variant indexes, in this order: images 0-8, video 9-13, audio 14-20, 3-D 21-27, document 28.
  enum class Kind {
    png,
    jpeg,
    web_p,
    gif,
    svg,
    bmp,
    tiff,
    avif,
    ico,
    mp4,
    web_m,
    mov,
    avi,
    mkv,
    mp3,
    wav,
    ogg,
    flac,
    aac,
    m4a,
    webm_audio,
    glb,
    gltf,
    obj,
    fbx,
    usdz,
    stl,
    ply,
    pdf,
    other,
  };

  struct Other {
    std::string mime;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const Other&, const Other&) = default;
  };
  // One field-less alternative per named format, in Kind order, then Other.
  using Value = json::UnitKindsThen<static_cast<std::size_t>(Kind::other), Other>;

  MediaType() = default;
  MediaType(Kind kind);  // NOLINT(google-explicit-constructor)
  // Never folded into a named format, even when `mime` equals one of their MIME strings.
  static MediaType other(std::string mime) {
    MediaType type;
    type.value_ = Other{std::move(mime)};
    return type;
  }
  // The named format whose MIME string equals `mime` with its ASCII letters lower-cased, else Other
  // holding that lower-cased text. Parameters (";...") are not stripped.
  static MediaType from_mime(std::string_view mime);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // "png", "web_p", ..., "other".
  std::string_view wire_name() const;
  // "image/png", ...; Fbx reports "application/octet-stream"; Other its own text unchanged.
  std::string_view mime_type() const;

  friend bool operator==(const MediaType&, const MediaType&) = default;

  static json::Status read_json(json::Decoder& d, MediaType& out);
  void write_json(json::Encoder& e) const;

 private:
  Value value_;
};

struct MediaOutput {
  std::optional<std::string> url;
  std::optional<std::string> base64;
  std::optional<std::string> raw_content;  // text formats (SVG, OBJ, glTF JSON)
  MediaType media_type;
  std::optional<std::uint64_t> file_size;  // bytes
  BoxedJson metadata;                      // null when none

  friend bool operator==(const MediaOutput&, const MediaOutput&) = default;
  static const json::RecordSpec& json_spec();
};

struct GeneratedImage {
  MediaOutput media;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
  static const json::RecordSpec& json_spec();
};

struct GeneratedVideo {
  MediaOutput media;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<float> duration_seconds;
  std::optional<float> fps;

  friend bool operator==(const GeneratedVideo&, const GeneratedVideo&) = default;
  static const json::RecordSpec& json_spec();
};

struct GeneratedAudio {
  MediaOutput media;
  std::optional<float> duration_seconds;
  std::optional<std::uint32_t> sample_rate;  // Hz
  std::optional<std::uint8_t> channels;

  friend bool operator==(const GeneratedAudio&, const GeneratedAudio&) = default;
  static const json::RecordSpec& json_spec();
};

// Only ever read (compute results); writing uses the same field list.
struct Generated3DModel {
  MediaOutput media;
  std::optional<std::uint64_t> vertex_count;
  std::optional<std::uint64_t> face_count;
  bool has_textures = false;
  bool has_animations = false;

  friend bool operator==(const Generated3DModel&, const Generated3DModel&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::llm
