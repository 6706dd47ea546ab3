// Generated media: MediaType wire names and MIME strings, the written forms of MediaOutput and the
// generated records byte for byte, and reading tables with the exact texts.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/media_output.h"
#include "support/record_cases.h"

namespace travik::llm {
namespace {

using testing::Case;
using testing::outcome;
using testing::read_value;

// Pins the JSON contract of media types and of the records that carry them, in both directions.
// Writing tests build an object and compare its exact text, where key order matters and unset
// fields are mostly left out. Reading tables pair an input with one expected string: "ok " plus
// the value written again, or the full error text. The generated records all wrap a media object,
// so their tables build inputs and expected texts from the same small helpers near the middle.
TEST(MediaType, WireNamesAndMimeStrings) {
  using K = MediaType::Kind;
  struct Row {
    K kind;
    const char* wire;
    const char* mime;
  };
  // Picks kinds whose MIME string can't be derived from the wire name by a simple rule: mkv gives
  // video/x-matroska, mp3 gives audio/mpeg, and fbx has the generic application/octet-stream.
  // web_m and webm_audio are separate kinds that differ in their MIME family.
  const std::vector<Row> rows = {
      {K::png, "png", "image/png"},
      {K::web_p, "web_p", "image/webp"},
      {K::ico, "ico", "image/x-icon"},
      {K::web_m, "web_m", "video/webm"},
      {K::mkv, "mkv", "video/x-matroska"},
      {K::mp3, "mp3", "audio/mpeg"},
      {K::m4a, "m4a", "audio/mp4"},
      {K::webm_audio, "webm_audio", "audio/webm"},
      {K::fbx, "fbx", "application/octet-stream"},
      {K::ply, "ply", "application/x-ply"},
      {K::usdz, "usdz", "model/vnd.usdz+zip"},
      {K::pdf, "pdf", "application/pdf"},
  };
  for (const Row& row : rows) {
    MediaType type(row.kind);
    EXPECT_EQ(type.wire_name(), row.wire);
    EXPECT_EQ(type.mime_type(), row.mime);
    // A named kind is written with its tag alone; the MIME string stays out of the JSON because
    // the kind implies it.
    EXPECT_EQ(json::to_json_text(type).value(), std::string(R"({"type":")") + row.wire + "\"}");
  }
  // An other type keeps its MIME text as given. Upper case is not folded, and the value does not
  // turn into the png kind.
  MediaType other = MediaType::other("IMAGE/PNG");
  EXPECT_EQ(other.mime_type(), "IMAGE/PNG");
  EXPECT_EQ(json::to_json_text(other).value(), R"({"type":"other","mime":"IMAGE/PNG"})");
}

TEST(MediaType, ReadsTaggedObjectsOnly) {
  // The error lists accepted names in this fixed order, so adding or moving a kind changes two
  // expectations below.
  const std::string all_names =
      "`png`, `jpeg`, `web_p`, `gif`, `svg`, `bmp`, `tiff`, `avif`, `ico`, `mp4`, `web_m`, `mov`, `avi`, `mkv`, "
      "`mp3`, `wav`, `ogg`, `flac`, `aac`, `m4a`, `webm_audio`, `glb`, `gltf`, `obj`, `fbx`, `usdz`, `stl`, `ply`, "
      "`pdf`, `other`";
  // Key order is free, and a stray mime beside a named kind is dropped. An other type holding
  // image/png stays other. In the array form the tag is taken off before counting, so ["other"]
  // reports length 0 where 1 is needed, while ["gif"] needs nothing more.
  const std::vector<Case> cases = {
      {R"({"type":"web_p"})", R"(ok {"type":"web_p"})"},
      {R"({"mime":"x","type":"png"})", R"(ok {"type":"png"})"},
      {R"({"type":"webm_audio"})", R"(ok {"type":"webm_audio"})"},
      {R"({"type":"other","mime":"image/png"})", R"(ok {"type":"other","mime":"image/png"})"},
      {R"({"type":"webp"})", "unknown variant `webp`, expected one of " + all_names},
      {R"({"type":"PNG"})", "unknown variant `PNG`, expected one of " + all_names},
      {R"({"type":"other"})", "missing field `mime`"},
      {R"({"type":"other","mime":5})", "invalid type: integer `5`, expected a string"},
      {R"({"mime":"x"})", "missing field `type`"},
      {"\"image/png\"", "invalid type: string \"image/png\", expected internally tagged enum MediaType"},
      {R"(["other"])", "invalid length 0, expected struct variant MediaType::Other with 1 element"},
      {R"(["other","image/heic"])", R"(ok {"type":"other","mime":"image/heic"})"},
      {R"(["gif"])", R"(ok {"type":"gif"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_value<MediaType>(c.input), c.expected) << c.input;
  // Repeated keys are tested from text, since a parsed Json object holds one entry per key.
  EXPECT_EQ(outcome(json::from_json_text<MediaType>(R"({"type":"other","mime":"a","mime":"b"})")),
            "duplicate field `mime`");
  // Column 20 is the closing quote of the second "type" key: the brace and first pair fill columns
  // 1 to 13, the comma is 14 and the key spans 15 to 20.
  EXPECT_EQ(outcome(json::from_json_text<MediaType>(R"({"type":"png","type":"gif"})")),
            "duplicate field `type` at line 1 column 20");
}

TEST(MediaOutput, WrittenKeysAndValueOrder) {
  // Unset url-like fields vanish from the output, but metadata is written as null even when
  // nothing was set.
  MediaOutput out{.url = "https://x/y.png", .media_type = MediaType::Kind::png};
  EXPECT_EQ(json::to_json_text(out).value(),
            R"({"url":"https://x/y.png","media_type":{"type":"png"},"metadata":null})");

  MediaOutput full{.url = "u",
                   .base64 = "QQ==",
                   .raw_content = "<svg/>",
                   .media_type = MediaType::other("image/heic"),
                   .file_size = 1234,
                   .metadata = Json::parse(R"({"seed":7})")};
  EXPECT_EQ(json::to_json_text(full).value(),
            R"({"url":"u","base64":"QQ==","raw_content":"<svg/>","media_type":{"type":"other","mime":"image/heic"},)"
            R"("file_size":1234,"metadata":{"seed":7}})");
  // Going through a Json value sorts the keys at each level, so mime now precedes type inside
  // media_type. Reading must therefore not depend on order, which the round trip below confirms.
  Json value;
  ASSERT_TRUE(json::to_json_value(full, value));
  EXPECT_EQ(json::write_json_text(value),
            R"({"base64":"QQ==","file_size":1234,"media_type":{"mime":"image/heic","type":"other"},)"
            R"("metadata":{"seed":7},"raw_content":"<svg/>","url":"u"})");
  auto back = json::from_json_value<MediaOutput>(value);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, full);
}

TEST(MediaOutput, ReadingTable) {
  // metadata may be null but must be present, while url and file_size may be null or missing
  // alike. The array form follows the written order (url, base64, raw_content, media_type,
  // file_size, metadata) and needs all six places, so five elements fail even with the leading
  // nulls.
  const std::vector<Case> cases = {
      {R"({"media_type":{"type":"png"},"metadata":null})", R"(ok {"media_type":{"type":"png"},"metadata":null})"},
      {R"({"media_type":{"type":"png"}})", "missing field `metadata`"},
      {R"({"metadata":null})", "missing field `media_type`"},
      {R"({"media_type":"image/png","metadata":null})",
       "invalid type: string \"image/png\", expected internally tagged enum MediaType"},
      {R"({"media_type":{"type":"png"},"metadata":null,"file_size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"media_type":{"type":"png"},"metadata":null,"url":null,"file_size":null})",
       R"(ok {"media_type":{"type":"png"},"metadata":null})"},
      {R"([null,null,null,{"type":"mp3"},9,{"k":1}])",
       R"(ok {"media_type":{"type":"mp3"},"file_size":9,"metadata":{"k":1}})"},
      {R"([null,null,null,{"type":"mp3"},9])", "invalid length 5, expected struct MediaOutput with 6 elements"},
      {"true", "invalid type: boolean `true`, expected struct MediaOutput"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_value<MediaOutput>(c.input), c.expected) << c.input;
}

// The smallest media object the reader accepts: both keys are required.
constexpr const char* kMedia = R"({"media_type":{"type":"png"},"metadata":null})";

// The argument must be empty or start with a comma, as it is pasted straight after the media
// object. Passing ,"width":1 yields an object with media followed by width.
std::string with_media(const std::string& rest) { return std::string(R"({"media":)") + kMedia + rest + "}"; }

TEST(GeneratedMedia, ReadingTables) {
  // Width is a u32, so 4294967296 (2 to the 32nd) is one past the largest value. 1.0 is refused
  // although it is whole, because the number's written form decides its type. A null height
  // disappears on writing.
  const std::vector<Case> images = {
      {with_media(""), "ok " + with_media("")},
      {with_media(R"(,"width":1024,"height":null)"), "ok " + with_media(R"(,"width":1024)")},
      {with_media(R"(,"width":-1)"), "invalid value: integer `-1`, expected u32"},
      {with_media(R"(,"width":1.0)"), "invalid type: floating point `1.0`, expected u32"},
      {with_media(R"(,"width":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {R"({"width":1})", "missing field `media`"},
      {std::string("[") + kMedia + ",1]", "invalid length 2, expected struct GeneratedImage with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct GeneratedImage"},
  };
  for (const Case& c : images) EXPECT_EQ(read_value<GeneratedImage>(c.input), c.expected) << c.input;

  // An integer is accepted for a float field and comes back as 24.0. The output puts
  // duration_seconds before fps whatever the input order.
  const std::vector<Case> videos = {
      {with_media(R"(,"fps":24,"duration_seconds":0.5)"), "ok " + with_media(R"(,"duration_seconds":0.5,"fps":24.0)")},
      {with_media(R"(,"fps":"24")"), "invalid type: string \"24\", expected f32"},
      {std::string("[") + kMedia + ",1,2,3]", "invalid length 4, expected struct GeneratedVideo with 5 elements"},
  };
  for (const Case& c : videos) EXPECT_EQ(read_value<GeneratedVideo>(c.input), c.expected) << c.input;

  // Channels is a u8: 255 fits and 256 does not. Optional fields may be left out of an object, but
  // the array form needs a null in each place.
  const std::vector<Case> audio = {
      {with_media(R"(,"channels":255,"sample_rate":44100)"),
       "ok " + with_media(R"(,"sample_rate":44100,"channels":255)")},
      {with_media(R"(,"channels":256)"), "invalid value: integer `256`, expected u8"},
      {std::string("[") + kMedia + ",null,null,null]", "ok " + with_media("")},
      {std::string("[") + kMedia + "]", "invalid length 1, expected struct GeneratedAudio with 4 elements"},
  };
  for (const Case& c : audio) EXPECT_EQ(read_value<GeneratedAudio>(c.input), c.expected) << c.input;

  // Both flags are required, unlike the optional counts, and 1 does not pass for true. The vertex
  // count 18446744073709551615 is the u64 maximum and must survive without passing through a
  // double.
  const std::vector<Case> models = {
      {with_media(R"(,"has_textures":true,"has_animations":false)"),
       "ok " + with_media(R"(,"has_textures":true,"has_animations":false)")},
      {with_media(R"(,"has_textures":true)"), "missing field `has_animations`"},
      {with_media(R"(,"has_animations":true)"), "missing field `has_textures`"},
      {with_media(R"(,"vertex_count":18446744073709551615,"has_textures":false,"has_animations":false)"),
       "ok " + with_media(R"(,"vertex_count":18446744073709551615,"has_textures":false,"has_animations":false)")},
      {with_media(R"(,"has_textures":1,"has_animations":false)"), "invalid type: integer `1`, expected a boolean"},
      {std::string("[") + kMedia + ",null,null,true]",
       "invalid length 4, expected struct Generated3DModel with 5 elements"},
  };
  for (const Case& c : models) EXPECT_EQ(read_value<Generated3DModel>(c.input), c.expected) << c.input;
}

TEST(GeneratedMedia, NonFiniteFloatsWriteNullAndReadBackAbsent) {
  GeneratedVideo video{.media = {.url = "u", .media_type = MediaType::Kind::mp4},
                       .fps = std::numeric_limits<float>::quiet_NaN()};
  // JSON has no NaN, so a set but non-finite fps becomes null, whereas the unset duration_seconds
  // is omitted.
  EXPECT_EQ(json::to_json_text(video).value(),
            R"({"media":{"url":"u","media_type":{"type":"mp4"},"metadata":null},"fps":null})");
  Json value;
  ASSERT_TRUE(json::to_json_value(video, value));
  auto back = json::from_json_value<GeneratedVideo>(value);
  ASSERT_TRUE(back) << back.error().display();
  // The null reads back as no value, so the round trip loses the difference between NaN and unset.
  // That is why fps is checked here rather than the whole record.
  EXPECT_FALSE(back->fps.has_value());

  GeneratedAudio clip{.media = {.base64 = "AA==", .media_type = MediaType::Kind::wav}, .duration_seconds = 0.7f};
  // Reuses value from above; the expected text shows that the video's keys are gone. 0.7f has no
  // exact float form, and widening it to double exposes 0.699999988079071.
  ASSERT_TRUE(json::to_json_value(clip, value));
  EXPECT_EQ(
      json::write_json_text(value),
      R"({"duration_seconds":0.699999988079071,"media":{"base64":"AA==","media_type":{"type":"wav"},"metadata":null}})");
}

}  // namespace
}  // namespace travik::llm
