/*
 * Decides what kind of content something is from up to three clues: a declared MIME type, the
 * leading bytes and a name. The two detect functions try these in order of trust and stop at the
 * first that gives a kind other than Other. MIME text goes through from_mime, sniffed bytes become
 * MIME text first and take the same way, and names are cut down to an extension for
 * from_extension. The tables compare lower-cased text exactly, and no state is kept between calls.
 */
#include "content/detect.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>

#include "base/utf8.h"
#include "content/sniffer.h"

namespace travik::content {
namespace {

// Works byte by byte on a copy and changes A to Z only, so the bytes of multi-byte UTF-8
// characters pass through unchanged whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (auto option : options)
    if (text == option) return true;
  return false;
}

// Both the rows and their name lists are initializer_lists, whose backing arrays last only for the
// full call expression. A row must not be stored beyond the lookup call.
struct KindRow {
  llm::ContentKind kind;
  std::initializer_list<std::string_view> names;
};

// The first row holding the key wins, so a name listed twice would take the kind of the earlier
// row.
llm::ContentKind lookup(std::string_view key, std::initializer_list<KindRow> rows) {
  for (const auto& row : rows)
    if (one_of(key, row.names)) return row.kind;
  return llm::ContentKind::Other;
}

// Expects a subtype already lower-cased by from_mime. Exact names are tried first, substrings
// after.
llm::ContentKind application_kind(std::string_view subtype) {
  using enum llm::ContentKind;
  auto kind = lookup(
      subtype,
      {
          {Document,
           {"pdf", "rtf", "msword", "epub+zip", "vnd.oasis.opendocument.text", "vnd.oasis.opendocument.spreadsheet",
            "vnd.oasis.opendocument.presentation", "vnd.openxmlformats-officedocument.wordprocessingml.document",
            "vnd.openxmlformats-officedocument.spreadsheetml.sheet",
            "vnd.openxmlformats-officedocument.presentationml.presentation"}},
          {Archive, {"zip", "gzip", "x-tar", "x-bzip", "x-bzip2", "vnd.rar", "x-7z-compressed", "x-zip-compressed"}},
          {Cad,
           {"step", "iges", "acad", "x-step", "x-iges", "x-acad", "x-dxf", "x-dwg", "vnd.dwg", "vnd.dxf",
            "vnd.ms-pki.stl"}},
          {Data,
           {"json", "yaml", "toml", "x-yaml", "x-toml", "ld+json", "x-parquet", "vnd.apache.arrow.file",
            "vnd.apache.arrow.stream"}},
          {Font, {"vnd.ms-fontobject"}},
      });
  if (kind != Other || subtype == "octet-stream") return kind;
  // A marker may stand anywhere: "vnd.usdz+zip" is in no row but contains "usdz", so it becomes
  // ThreeDModel. "vnd.ms-pki.stl" also contains a marker and stays Cad only because the exact rows
  // are searched first.
  for (std::string_view marker : {"gltf", "ply", "usdz", "fbx", "obj", "stl"})
    if (subtype.find(marker) != std::string_view::npos) return ThreeDModel;
  return Other;
}

// The kind the sniffed bytes give, when they give one other than Other.
std::optional<Detected> from_bytes(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto sniffed = sniff_mime(bytes);
  if (!sniffed) return std::nullopt;
  auto kind = from_mime(*sniffed);
  // A recognised signature without a useful kind counts as no answer. An ELF file sniffs as
  // "application/x-executable", which maps to Other, so the caller goes on to the name.
  if (kind == llm::ContentKind::Other) return std::nullopt;
  return Detected{kind, std::string(*sniffed)};
}

llm::ContentKind kind_of_name(std::optional<std::string_view> name) {
  if (!name) return llm::ContentKind::Other;
  auto ext = name_extension(*name);
  return ext ? from_extension(*ext) : llm::ContentKind::Other;
}

}  // namespace

// "PNG" is lowered to "png" and gives Image, while ".png" with its dot equals no entry and gives
// Other.
llm::ContentKind from_extension(std::string_view ext) {
  if (ext.empty()) return llm::ContentKind::Other;
  using enum llm::ContentKind;
  return lookup(
      ascii_lower(ext),
      {
          {Image, {"png", "jpg", "jpeg", "gif", "webp", "tif", "tiff", "bmp", "svg", "ico", "avif", "heic", "heif"}},
          {Audio, {"mp3", "wav", "ogg", "aac", "m4a", "wma", "flac", "opus"}},
          {Video, {"mp4", "mov", "mkv", "avi", "wmv", "flv", "m4v", "webm"}},
          {Document,
           {"md", "markdown", "pdf", "doc", "docx", "ppt", "pptx", "xls", "xlsx", "odt", "ods", "odp", "rtf", "txt",
            "htm", "html", "epub"}},
          {ThreeDModel, {"glb", "gltf", "obj", "fbx", "usd", "usdz", "stl", "ply", "dae", "3ds", "abc", "blend"}},
          {Cad,
           {"stp", "step", "igs", "iges", "dwg", "dxf", "sat", "x_t", "x_b", "ipt", "iam", "prt", "asm", "sldprt",
            "sldasm"}},
          {Archive, {"zip", "tar", "tgz", "gz", "bz2", "xz", "7z", "rar", "zst"}},
          {Font, {"ttf", "otf", "eot", "woff", "woff2"}},
          {Code, {"c",   "h",   "rs",   "py",   "js",   "ts",    "go",    "cc",    "hh",    "cs",  "rb",
                  "kt",  "sh",  "tsx",  "jsx",  "cpp",  "cxx",   "hpp",   "php",   "lua",   "zsh", "ps1",
                  "sql", "vue", "java", "bash", "fish", "swift", "scala", "astro", "svelte"}},
          {Data,
           {"json", "jsonl", "ndjson", "yaml", "yml", "toml", "csv", "tsv", "xml", "ipc", "arrow", "parquet",
            "feather"}},
      });
}

// The array index is cast straight to the enum, so kContentKindNames must list its names in the
// order of the enumerators' values, starting at zero.
std::optional<llm::ContentKind> from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(llm::kContentKindNames); ++i)
    if (name == llm::kContentKindNames[i]) return static_cast<llm::ContentKind>(i);
  return std::nullopt;
}

// Splits at the first slash; text without one is taken as a bare type, so "image" alone gives
// Image. Parameters stay in the subtype: "text/csv; header=present" does not equal "csv" and gives
// Code, the fallback for text.
llm::ContentKind from_mime(std::string_view mime) {
  std::string lowered = ascii_lower(mime);
  // The type and subtype are views into the lowered string, which therefore has to stay alive and
  // unchanged until the end of the function.
  std::string_view text = lowered;
  auto slash = text.find('/');
  std::string_view type = slash == std::string_view::npos ? text : text.substr(0, slash);
  std::string_view subtype = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  using enum llm::ContentKind;
  if (type == "image") return Image;
  if (type == "audio") return Audio;
  if (type == "video") return Video;
  if (type == "model") return ThreeDModel;
  if (type == "font") return Font;
  if (type == "text") {
    if (one_of(subtype, {"html", "markdown", "richtext", "rtf"})) return Document;
    if (one_of(subtype, {"csv", "tab-separated-values"})) return Data;
    return Code;
  }
  if (type == "application") return application_kind(subtype);
  return Other;
}

// Takes components from the right. For "a/b/./" it skips the empty one and ".", then returns "b".
// The result is a view into the caller's text.
std::optional<std::string_view> file_name_of(std::string_view name) {
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.rfind('/');
    std::string_view component = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (component.empty() || component == ".") continue;
    // The real name behind ".." depends on the directories before it, so the search ends here and
    // does not fall back to an earlier component.
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  auto last = file_name_of(name);
  if (!last) return std::nullopt;
  auto dot = last->rfind('.');
  // "a.tar.gz" gives "gz" and ".profile" gives none. A trailing dot, as in "a.", gives an
  // extension that is present but empty, which from_extension maps to Other.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto ext = last->substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  return ext;
}

Detected detect(std::optional<std::string_view> bytes, std::optional<std::string_view> mime,
                std::optional<std::string_view> name) {
  std::optional<std::string> declared;
  if (mime) declared.emplace(*mime);
  // A declared type that maps to Other does not end the search. With "application/octet-stream"
  // and PNG bytes the result is Image with "image/png"; if the bytes tell nothing either, the
  // declared text is returned beside the kind of the name.
  if (mime && from_mime(*mime) != llm::ContentKind::Other) return {from_mime(*mime), declared};
  if (bytes) {
    if (auto sniffed = from_bytes(*bytes)) return *sniffed;
  }
  return {kind_of_name(name), declared};
}

Detected detect_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() would end at an embedded NUL and open a different, shorter path, so such a path is
  // judged by its extension alone.
  if (native.find('\0') == std::string::npos) {
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::array<char, 8192> buffer;
      ssize_t got;
      // A read interrupted by a signal is repeated. A short read is accepted as it is, since
      // signatures are matched on whatever arrived.
      do {
        got = ::read(fd, buffer.data(), buffer.size());
      } while (got < 0 && errno == EINTR);
      ::close(fd);
      // Zero means an empty file and a negative count a failed read; both fall through to the
      // extension.
      if (got > 0) {
        if (auto sniffed = from_bytes(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return *sniffed;
      }
    }
  }
  return {kind_of_name(native), std::nullopt};
}

// The views returned point at string literals and stay valid for the whole program. A type with
// parameters equals no entry and gives none.
std::optional<std::string_view> extension_for_mime(std::optional<std::string_view> mime) {
  if (!mime || mime->empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", "png"},         {"image/jpeg", "jpg"},       {"image/gif", "gif"},
      {"image/webp", "webp"},       {"image/svg+xml", "svg"},    {"audio/mpeg", "mp3"},
      {"audio/mp3", "mp3"},         {"audio/wav", "wav"},        {"audio/x-wav", "wav"},
      {"audio/ogg", "ogg"},         {"audio/flac", "flac"},      {"video/mp4", "mp4"},
      {"video/webm", "webm"},       {"application/pdf", "pdf"},  {"application/zip", "zip"},
      {"application/json", "json"}, {"model/gltf+json", "gltf"}, {"model/gltf-binary", "glb"},
  };
  std::string lowered = ascii_lower(*mime);
  for (const auto& [type, ext] : kTable)
    if (lowered == type) return ext;
  return std::nullopt;
}

}  // namespace travik::content
