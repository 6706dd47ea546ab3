// Content kind and MIME detection as tables: extensions, MIME texts, leading bytes, the three steps of
// detect(), detect_path() on real files, and the extensions the local-file store gives MIME types.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "content/detect.h"
#include "content/sniffer.h"
#include "support/mock_http.h"

namespace travik::content {
namespace {

using enum llm::ContentKind;

TEST(ContentDetect, FromExtension) {
  const std::pair<const char*, llm::ContentKind> cases[] = {
      {"png", Image},     {"PNG", Image},       {"Jpeg", Image},        {"heif", Image},
      {"", Other},        {".png", Other},      {"tar.gz", Other},      {"c", Code},
      {"h", Code},        {"x_t", Cad},         {"sldasm", Cad},        {"mp3", Audio},
      {"opus", Audio},    {"webm", Video},      {"M4V", Video},         {"md", Document},
      {"epub", Document}, {"glb", ThreeDModel}, {"blend", ThreeDModel}, {"zst", Archive},
      {"woff2", Font},    {"svelte", Code},     {"ps1", Code},          {"feather", Data},
      {"jsonl", Data},    {"png ", Other},      {"exe", Other},
  };
  for (const auto& [ext, kind] : cases) EXPECT_EQ(from_extension(ext), kind) << '"' << ext << '"';
}

TEST(ContentDetect, FromNameMatchesWireNamesExactly) {
  const std::pair<const char*, std::optional<llm::ContentKind>> cases[] = {
      {"image", Image},    {"three_d_model", ThreeDModel},
      {"cad", Cad},        {"other", Other},
      {"Image", {}},       {"image ", {}},
      {"ThreeDModel", {}}, {"", {}},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(from_name(name), kind) << '"' << name << '"';
}

TEST(ContentDetect, FromMime) {
  const std::pair<const char*, llm::ContentKind> cases[] = {
      {"IMAGE/SVG+XML", Image},
      {"image", Image},
      {"audio/anything", Audio},
      {"video/mp4", Video},
      {"model/", ThreeDModel},
      {"model/gltf-binary", ThreeDModel},
      {"font/woff2", Font},
      {"text/plain", Code},
      {"text", Code},
      {"text/plain; charset=utf-8", Code},
      {"text/html", Document},
      {"text/rtf", Document},
      {"text/csv", Data},
      {"text/tab-separated-values", Data},
      {"application/json", Data},
      {"application/json; charset=utf-8", Other},
      {"application/vnd.ms-pki.stl", Cad},
      {"application/x-object", ThreeDModel},
      {"application/sla-stl", ThreeDModel},
      {"application/octet-stream", Other},
      {"application/pdf", Document},
      {"application/epub+zip", Document},
      {"application/x-7z-compressed", Archive},
      {"application/vnd.ms-fontobject", Font},
      {"application/x-dwg", Cad},
      {"application/wasm", Other},
      {"multipart/form-data", Other},
      {"", Other},
  };
  for (const auto& [mime, kind] : cases) EXPECT_EQ(from_mime(mime), kind) << '"' << mime << '"';
}

std::string with_zeros(std::string head, std::size_t total) {
  head.resize(std::max(head.size(), total), '\0');
  return head;
}

std::string zip_with_mimetype(std::string_view mime) {
  std::string bytes("PK\x03\x04", 4);
  bytes.resize(30, '\0');
  return bytes + "mimetype" + std::string(mime);
}

TEST(ContentDetect, LeadingBytes) {
  std::string tar(512, '\0');
  tar.replace(257, 5, "ustar");
  std::string dicom(132, '\0');
  dicom.replace(128, 4, "DICM");
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0WAVE", 12), "audio/x-wav"},
      {std::string("RIFF\0\0\0\0AVI ", 12), "video/x-msvideo"},
      {std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       "video/mp4"},
      {std::string("\0\0\0\x18"
                   "ftypM4A ",
                   12),
       "audio/m4a"},
      {std::string("\0\0\0\x18"
                   "ftypqt  ",
                   12),
       "video/quicktime"},
      {std::string("\0\0\0\x18"
                   "ftypavif",
                   12),
       "image/avif"},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       "image/heif"},
      {"\x1A\x45\xDF\xA3\x93\x42\x82\x88matroska", "video/x-matroska"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm", "video/webm"},
      {"ID3\x04", "audio/mpeg"},
      {"fLaC", "audio/x-flac"},
      {with_zeros("OggS", 28) + "OpusHead", "audio/opus"},
      {"OggS\0", "audio/ogg"},
      {"MThd", "audio/midi"},
      {"wOFF", "application/font-woff"},
      {"OTTO", "application/font-sfnt"},
      {"%PDF-1.7", "application/pdf"},
      {"{\\rtf1", "application/rtf"},
      {"PK\x03\x04rest", "application/zip"},
      {zip_with_mimetype("application/epub+zip"), "application/epub+zip"},
      {zip_with_mimetype("application/vnd.oasis.opendocument.text"), "application/vnd.oasis.opendocument.text"},
      {std::string("PK\x03\x04", 4) + "....[Content_Types].xml....word/document.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {tar, "application/x-tar"},
      {"\x1F\x8B\x08\x00", "application/gzip"},
      {"BZh91", "application/x-bzip2"},
      {"7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
      {std::string("\xFD"
                   "7zXZ\0",
                   6),
       "application/x-xz"},
      {"\x28\xB5\x2F\xFD", "application/zstd"},
      {dicom, "application/dicom"},
      {"\x7F"
       "ELF\x02",
       "application/x-executable"},
      {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
      {"SQLite format 3", std::nullopt},  // the signature includes its NUL
      {std::string("SQLite format 3\0", 16), "application/vnd.sqlite3"},
      {"  <!DOCTYPE html><html>", "text/html"},
      {"<?xml version=\"1.0\"?>", "text/xml"},
      {"#!/bin/sh\n", "text/x-shellscript"},
      {"hello, world", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, mime] : cases) EXPECT_EQ(sniff_mime(bytes), mime) << ::testing::PrintToString(bytes);
}

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kPdf = "%PDF-1.4\n";
const std::string kWoff = "wOFF\0\x01\0\0";

TEST(ContentDetect, DetectTriesDeclaredTypeThenBytesThenName) {
  struct Case {
    const char* name;
    std::optional<std::string_view> bytes, mime, file_name;
    Detected expected;
  };
  const Case cases[] = {
      {"octet-stream declared, PNG bytes", kPng, "application/octet-stream", std::nullopt, {Image, "image/png"}},
      {"declared image wins over PDF bytes", kPdf, "image/png", std::nullopt, {Image, "image/png"}},
      {"declared type kept as given", std::nullopt, "IMAGE/PNG", std::nullopt, {Image, "IMAGE/PNG"}},
      {"name only", std::nullopt, std::nullopt, "photo.JPG", {Image, std::nullopt}},
      {"URL with a query", std::nullopt, std::nullopt, "https://x.test/cat.png?size=2", {Other, std::nullopt}},
      {"URL path", std::nullopt, std::nullopt, "https://x.test/a/cat.png", {Image, std::nullopt}},
      {"only a dot and an extension", std::nullopt, std::nullopt, ".png", {Other, std::nullopt}},
      {"woff sniffed as other, extension decides", kWoff, std::nullopt, "f.woff", {Font, std::nullopt}},
      {"unknown declared type survives the name",
       std::nullopt,
       "application/x-thing",
       "a.pdf",
       {Document, "application/x-thing"}},
      {"nothing at all", "plain text", "application/x-thing", std::nullopt, {Other, "application/x-thing"}},
      {"empty bytes are not sniffed", "", std::nullopt, "a.mp3", {Audio, std::nullopt}},
      {"name ending in ..", std::nullopt, std::nullopt, "dir/a.png/..", {Other, std::nullopt}},
      {"trailing slash", std::nullopt, std::nullopt, "dir/a.png/", {Image, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.bytes, c.mime, c.file_name), c.expected) << c.name;
}

TEST(ContentDetect, DetectPathReadsLeadingBytesThenExtension) {
  testing::TempDir dir;
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  EXPECT_EQ(detect_path(dir.path() / "missing.mp3"), (Detected{Audio, std::nullopt}));
  EXPECT_EQ(detect_path(write("photo.bin", "\xFF\xD8\xFF\xE0 jpeg")), (Detected{Image, "image/jpeg"}));
  EXPECT_EQ(detect_path(write("notes.md", "# title")), (Detected{Document, std::nullopt}));
  EXPECT_EQ(detect_path(write("empty.wav", "")), (Detected{Audio, std::nullopt}));
  // Only the first 8192 bytes are read: a signature further in is not seen.
  std::string late(9000, ' ');
  late.replace(8500, 4, "%PDF");
  EXPECT_EQ(detect_path(write("late.txt", late)), (Detected{Document, std::nullopt}));
  EXPECT_EQ(detect_path(std::filesystem::path(std::string("a\0b.png", 7))), (Detected{Image, std::nullopt}));
}

TEST(ContentDetect, ExtensionForMime) {
  const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> cases[] = {
      {"IMAGE/JPEG", "jpg"},        {"image/jpg", std::nullopt},
      {"audio/x-wav", "wav"},       {"audio/mp3", "mp3"},
      {"model/gltf-binary", "glb"}, {"application/json", "json"},
      {"text/plain", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt}, {"image/png; q=1", std::nullopt},
  };
  for (const auto& [mime, ext] : cases) EXPECT_EQ(extension_for_mime(mime), ext) << mime.value_or("<none>");
}

TEST(ContentDetect, NameExtensionTakesTheLastComponentOnly) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"a.png", "png"},
      {"a.b/c", std::nullopt},
      {"a.b/../../x", std::nullopt},
      {".bashrc", std::nullopt},
      {"..png", "png"},
      {"..", std::nullopt},
      {"a.", ""},
      {"dir/x.tar.gz", "gz"},
      {"", std::nullopt},
      {"a.\xff", std::nullopt},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(name_extension(name), ext) << name;
}

}  // namespace
}  // namespace travik::content
