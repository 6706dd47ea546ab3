#pragma once
// Content kind and MIME detection: pure functions the stores apply in put(). Nothing here fails; what
// matches nothing is ContentKind::Other. The text inputs are compared after lower-casing ASCII A-Z only:
// no trimming, no dot stripped, MIME parameters (after ";") kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "llm/media_source.h"

namespace travik::content {

struct Detected {
  llm::ContentKind kind = llm::ContentKind::Other;
  std::optional<std::string> mime_type;
  friend bool operator==(const Detected&, const Detected&) = default;
};

// An extension without its dot ("png", "x_t") to a kind.
llm::ContentKind from_extension(std::string_view ext);
// A MIME type ("image/png", "text/plain; charset=utf-8") to a kind.
llm::ContentKind from_mime(std::string_view mime);
// A kind's own wire name ("image", "three_d_model"), matched exactly; none for any other text.
std::optional<llm::ContentKind> from_name(std::string_view name);

// The declared MIME type when it names a kind (returned as given); else the leading bytes (returning the
// sniffed type); else the name's extension (returning the declared type, possibly absent).
Detected detect(std::optional<std::string_view> bytes, std::optional<std::string_view> mime,
                std::optional<std::string_view> name);
// The same for a file: at most 8192 leading bytes read once (read failures are not reported), then the
// path's extension; never a MIME type from the extension.
Detected detect_path(const std::filesystem::path& path);

// The file extension the local-file store gives a MIME type ("image/jpeg" -> "jpg"); none for others.
std::optional<std::string_view> extension_for_mime(std::optional<std::string_view> mime);

// The last component of a name read as a path (trailing "/" and "." components skipped); none for "..",
// a root or an empty name.
std::optional<std::string_view> file_name_of(std::string_view name);

// The extension of a name read as a path: the text after the last "." of its last component. A last
// component that is "..", or starts with its only ".", has none; neither has text that is not UTF-8.
std::optional<std::string_view> name_extension(std::string_view name);

}  // namespace travik::content
