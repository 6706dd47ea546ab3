#pragma once
// Where the bytes of a piece of media come from (ImageSource, also called MediaSource: it serves every media
// kind), and the handle a content store issues for content put into it. Nothing here is checked beyond its
// shape: a URL is any text, base64 data is not decoded, a path need not exist; each consumer decides which
// variants it accepts.
//
// JSON: {"type": "url", "url": ...}, {"type": "base64", "data": ...}, {"type": "file", "path": ...},
// {"type": "provider_file", "provider": ..., "id": ...}, {"type": "handle", "handle": {...}}; the tag may
// stand anywhere when read, and the array form ["url", "https://..."] is read too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"
#include "llm/provider_id.h"

namespace travik::llm {

// The taxonomy of stored content (variant index 0 to 10).
enum class ContentKind { Image, Audio, Video, Document, ThreeDModel, Cad, Archive, Font, Code, Data, Other };

inline constexpr std::string_view kContentKindNames[] = {
    "image", "audio", "video", "document", "three_d_model", "cad", "archive", "font", "code", "data", "other"};

std::string_view content_kind_name(ContentKind kind);

// A reference to content registered with a content store, with the metadata captured when it was put.
struct ContentHandle {
  std::string id;  // chosen by the issuing store; opaque to everyone else
  ContentKind kind = ContentKind::Image;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> display_name;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const ContentHandle&, const ContentHandle&) = default;
};

class ImageSource {
 public:
  struct Url {
    std::string url;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const Url&, const Url&) = default;
  };
  struct Base64 {
    std::string data;  // base64 text only, no "data:" prefix
    static const json::RecordSpec& json_spec();
    friend bool operator==(const Base64&, const Base64&) = default;
  };
  struct File {
    std::string path;  // the path's bytes as the OS gives them; may be invalid UTF-8 (then it cannot be written)
    static const json::RecordSpec& json_spec();
    friend bool operator==(const File&, const File&) = default;
  };
  struct ProviderFile {
    ProviderId provider = ProviderId::OpenAi;
    std::string id;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const ProviderFile&, const ProviderFile&) = default;
  };
  struct Handle {
    ContentHandle handle;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const Handle&, const Handle&) = default;
  };

  // Variant order is the wire contract (position 0 to 4).
  enum class Kind { Url, Base64, File, ProviderFile, Handle };
  using Value = std::variant<Url, Base64, File, ProviderFile, Handle>;

  ImageSource() : value_(Url{}) {}
  ImageSource(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static ImageSource url(std::string url) { return ImageSource(Url{std::move(url)}); }
  static ImageSource base64(std::string data) { return ImageSource(Base64{std::move(data)}); }
  static ImageSource file(std::string path) { return ImageSource(File{std::move(path)}); }
  static ImageSource provider_file(ProviderId provider, std::string id) {
    return ImageSource(ProviderFile{provider, std::move(id)});
  }
  static ImageSource handle(ContentHandle handle) { return ImageSource(Handle{std::move(handle)}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  std::string_view tag() const;  // "url", "base64", "file", "provider_file", "handle"
  const Value& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  static json::Status read_json(json::Decoder& d, ImageSource& out);
  // A file source whose path is not valid UTF-8 fails the write with "path contains invalid UTF-8 characters".
  void write_json(json::Encoder& e) const;

  friend bool operator==(const ImageSource&, const ImageSource&) = default;

 private:
  Value value_;
};

// Alias used where the media is not an image.
using MediaSource = ImageSource;

inline constexpr std::string_view kImageSourceTags[] = {"url", "base64", "file", "provider_file", "handle"};

}  // namespace travik::llm

namespace travik::json {
template <>
struct EnumNames<llm::ContentKind> {
  static constexpr auto& names = llm::kContentKindNames;
};
}  // namespace travik::json
