// Chat messages, content parts, media sources and provider ids: reading (from text and from Json values, with
// the reader's exact texts), the written text byte for byte, and the content operations.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/chat_message.h"
#include "llm/content_part.h"
#include "llm/counting/chat_window.h"
#include "llm/counting/message_text.h"
#include "llm/media_source.h"
#include "llm/provider_id.h"
#include "support/record_cases.h"

namespace travik::llm {
namespace {

// Checks how chat messages and their pieces are read, written and queried. Most reading tests are
// tables: each case names a target type, an input and the expected outcome, and run_cases passes
// them with read_message_as to a shared checker that reads from text and from a Json value. An
// outcome is "ok: " plus the value written again, or the error text, whose long tails come from
// the string constants below. The remaining tests build objects directly to pin the written bytes,
// the round trips, the content queries, the tool result view and the token counting view.
enum class MessageTarget { provider, kind, handle, source, part, content, message, messages };

// text_expected: where reading text words the error differently (a unit enum given in neither of its two text
// forms is "expected value" there).
using MessageCase = testing::TargetCase<MessageTarget>;
using testing::message_outcome;
using testing::read_both;

// Turns the run-time target into a compile-time type, since read_both is a template. A new target
// needs an enumerator and a case here; without the case control drops to the final return, whose
// text matches no expected outcome in the tables. Leaving out a default label lets the compiler
// warn about an enumerator that was forgotten.
std::string read_message_as(MessageTarget target, const std::string& input, bool from_text) {
  switch (target) {
    case MessageTarget::provider: return read_both<ProviderId>(input, from_text);
    case MessageTarget::kind: return read_both<ContentKind>(input, from_text);
    case MessageTarget::handle: return read_both<ContentHandle>(input, from_text);
    case MessageTarget::source: return read_both<ImageSource>(input, from_text);
    case MessageTarget::part: return read_both<ContentPart>(input, from_text);
    case MessageTarget::content: return read_both<MessageContent>(input, from_text);
    case MessageTarget::message: return read_both<ChatMessage>(input, from_text);
    case MessageTarget::messages: return read_both<std::vector<ChatMessage>>(input, from_text);
  }
  return "unreachable";
}

// Binds the shared checker to this file's dispatcher, so that the tables need to give only
// targets, inputs and outcomes.
void run_cases(const std::vector<MessageCase>& cases) { testing::check_both_sources(cases, read_message_as); }

// Tail of the unknown variant error for providers, appended after the rejected name and a comma.
// The order is part of the compared text, and the name parsing test further down relies on the
// same string.
const std::string kSevenProviders =
    "expected one of `openai`, `openai_compat`, `azure`, `anthropic`, `gemini`, `responses`, `fal`";
// The position in this list is also the index accepted for a buffered source tag: 0 reads as url
// and 1 as base64 in the cases below, and 9 is refused against the range 0 to 4.
const std::string kFiveSources = "expected one of `url`, `base64`, `file`, `provider_file`, `handle`";
const std::string kElevenKinds =
    "expected one of `image`, `audio`, `video`, `document`, `three_d_model`, `cad`, `archive`, `font`, `code`, "
    "`data`, `other`";
// Positions matter here as well: inside message content the tag 1 reads as image and 3 as audio,
// while 5 lies just past the end.
const std::string kFiveParts = "expected one of `text`, `image`, `file`, `audio`, `video`";
const std::string kFourRoles = "expected one of `system`, `user`, `assistant`, `tool`";
// Content that fits no form gives this one text, whatever went wrong inside. A bad tag or a bad
// nested source in a message is therefore reported without its own reason.
const std::string kUntagged = "data did not match any variant of untagged enum MessageContent";

TEST(LlmProviderId, ReadsNamesOnly) {
  // Besides the plain string, a name may be given as an object with one key and a null payload,
  // and it is written back as the plain string. Matching is exact, so OpenAI with capitals is as
  // unknown as groq.
  run_cases({
      {MessageTarget::provider, R"("openai_compat")", R"(ok: "openai_compat")"},
      {MessageTarget::provider, R"("fal")", R"(ok: "fal")"},
      {MessageTarget::provider, R"({"gemini":null})", R"(ok: "gemini")"},
      {MessageTarget::provider, R"("OpenAI")", "unknown variant `OpenAI`, " + kSevenProviders},
      {MessageTarget::provider, R"("groq")", "unknown variant `groq`, " + kSevenProviders},
      {MessageTarget::provider, R"("bedrock")", "unknown variant `bedrock`, " + kSevenProviders},
  });
  // {"gemini": 1} fails (the unit payload must be null); the value reader words it as a type error.
  Json value = Json::parse(R"({"gemini":1})");
  EXPECT_FALSE(json::from_json_value<ProviderId>(value));
  // Only failure is checked from text, because the two readers word this error differently.
  EXPECT_FALSE(json::from_json_text<ProviderId>(R"({"gemini":1})"));
  // Walks the enum by number, which needs the provider values to run from 0 to kProviderIdCount -
  // 1 without gaps. Each name must lead back to the id it came from.
  for (std::size_t k = 0; k < kProviderIdCount; ++k) {
    auto id = static_cast<ProviderId>(k);
    EXPECT_EQ(provider_id_from_name(provider_id_name(id)), id);
  }
  // The variant name is a second spelling, used apart from the JSON name openai_compat. The lookup
  // by name doesn't take such a spelling: Gemini with a capital gives no result instead of an
  // error.
  EXPECT_EQ(provider_id_variant_name(ProviderId::OpenAiCompat), "OpenAiCompat");
  EXPECT_EQ(provider_id_from_name("Gemini"), std::nullopt);
}

TEST(LlmProviderId, ParsingANameFailsAsTheJsonReaderDoes) {
  // Unlike provider_id_from_name, which yields an empty optional for an unknown name, this
  // function returns an error that carries a message. The loop shows that it accepts each name the
  // enum can produce.
  for (std::size_t k = 0; k < kProviderIdCount; ++k) {
    auto id = static_cast<ProviderId>(k);
    EXPECT_EQ(parse_provider_id(provider_id_name(id)), id);
  }
  // The trailing blank in the last name shows that input is not trimmed before it is compared.
  for (const char* name : {"OpenAI", "groq", "", "openai "}) {
    auto parsed = parse_provider_id(name);
    // Stops the test here on an unexpected success, as the next line reads the error, which exists
    // only after a failure.
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().display(), "unknown variant `" + std::string(name) + "`, " + kSevenProviders);
  }
}

TEST(LlmMediaSource, Reading) {
  // In the array form the tag is removed before elements are counted, so
  // ["provider_file","openai"] reports length 1 of 2. A handle has five places (id, kind,
  // mime_type, byte_size, display_name) but needs only the first two: ["h","font"] is read, while
  // ["h"] fails with length 1. byte_size is a u64, so its maximum 18446744073709551615 must come
  // back unchanged, and -1, 1.5 and the string "5" are each refused with their own wording.
  run_cases({
      // Tag first, last, or in the array form.
      {MessageTarget::source, R"({"type":"url","url":"https://x/a.png"})",
       R"(ok: {"type":"url","url":"https://x/a.png"})"},
      {MessageTarget::source, R"({"url":"u","type":"url"})", R"(ok: {"type":"url","url":"u"})"},
      {MessageTarget::source, R"(["url","u"])", R"(ok: {"type":"url","url":"u"})"},
      {MessageTarget::source, R"(["provider_file","anthropic","f1"])",
       R"(ok: {"type":"provider_file","provider":"anthropic","id":"f1"})"},
      // Extra keys, other variants' fields included, are dropped.
      {MessageTarget::source, R"({"type":"base64","data":"QUJD","media_type":"image/png"})",
       R"(ok: {"type":"base64","data":"QUJD"})"},
      {MessageTarget::source, R"({"type":"url","url":"u","data":"d"})", R"(ok: {"type":"url","url":"u"})"},
      {MessageTarget::source, R"({"type":"file","path":"/tmp/a b.png"})",
       R"(ok: {"type":"file","path":"/tmp/a b.png"})"},
      {MessageTarget::source, R"({"type":"provider_file","provider":"openai_compat","id":"file-1"})",
       R"(ok: {"type":"provider_file","provider":"openai_compat","id":"file-1"})"},
      {MessageTarget::source, R"({"type":"handle","handle":{"kind":"image","id":"h1"}})",
       R"(ok: {"type":"handle","handle":{"id":"h1","kind":"image"}})"},
      {MessageTarget::source,
       R"({"type":"handle","handle":{"display_name":"d","byte_size":18446744073709551615,"mime_type":"a/b","kind":"three_d_model","id":"h"}})",
       R"(ok: {"type":"handle","handle":{"id":"h","kind":"three_d_model","mime_type":"a/b","byte_size":18446744073709551615,"display_name":"d"}})"},
      {MessageTarget::source, R"({"type":"handle","handle":{"id":"h","kind":"cad","byte_size":null,"mime_type":null}})",
       R"(ok: {"type":"handle","handle":{"id":"h","kind":"cad"}})"},
      {MessageTarget::source, R"({"type":"handle","handle":["h","font"]})",
       R"(ok: {"type":"handle","handle":{"id":"h","kind":"font"}})"},
      {MessageTarget::source, R"({"type":"handle","handle":["h",{"data":null},"t/x",5,"n"]})",
       R"(ok: {"type":"handle","handle":{"id":"h","kind":"data","mime_type":"t/x","byte_size":5,"display_name":"n"}})"},
      // Missing pieces.
      {MessageTarget::source, R"({"type":"url"})", "missing field `url`"},
      {MessageTarget::source, R"({"url":"u"})", "missing field `type`"},
      {MessageTarget::source, R"({"type":"provider_file"})", "missing field `provider`"},
      {MessageTarget::source, R"({"type":"provider_file","provider":"azure"})", "missing field `id`"},
      {MessageTarget::source, R"([])", "missing field `type`"},
      {MessageTarget::source, R"(["url"])",
       "invalid length 0, expected struct variant ImageSource::Url with 1 element"},
      {MessageTarget::source, R"(["provider_file","openai"])",
       "invalid length 1, expected struct variant ImageSource::ProviderFile with 2 elements"},
      {MessageTarget::source, R"({"type":"handle","handle":{"kind":"image"}})", "missing field `id`"},
      {MessageTarget::source, R"({"type":"handle","handle":{}})", "missing field `id`"},
      {MessageTarget::source, R"({"type":"handle","handle":["h"]})",
       "invalid length 1, expected struct ContentHandle with 5 elements"},
      // Tags: exact names only; a lone source takes no index.
      {MessageTarget::source, R"({"type":"URL","url":"u"})", "unknown variant `URL`, " + kFiveSources},
      {MessageTarget::source, R"({"type":"Url","url":"u"})", "unknown variant `Url`, " + kFiveSources},
      {MessageTarget::source, R"({"type":"image_url","url":"u"})", "unknown variant `image_url`, " + kFiveSources},
      {MessageTarget::source, R"({"type":0,"url":"u"})", "invalid type: integer `0`, expected variant identifier"},
      // Field values.
      {MessageTarget::source, R"({"type":"url","url":5})", "invalid type: integer `5`, expected a string"},
      {MessageTarget::source, R"({"type":"file","path":5})", "invalid type: integer `5`, expected path string"},
      {MessageTarget::source, R"({"type":"provider_file","provider":"Anthropic","id":"f"})",
       "unknown variant `Anthropic`, " + kSevenProviders},
      {MessageTarget::source, R"({"type":"handle","handle":{"id":"h","kind":"model"}})",
       "unknown variant `model`, " + kElevenKinds},
      {MessageTarget::source, R"({"type":"handle","handle":{"id":"h","kind":"image","byte_size":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {MessageTarget::source, R"({"type":"handle","handle":{"id":"h","kind":"image","byte_size":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {MessageTarget::source, R"({"type":"handle","handle":{"id":"h","kind":"image","byte_size":"5"}})",
       "invalid type: string \"5\", expected u64"},
      {MessageTarget::source, R"({"type":"handle","handle":"h"})",
       "invalid type: string \"h\", expected struct ContentHandle"},
      // Not an object or an array.
      {MessageTarget::source, R"("https://x")",
       "invalid type: string \"https://x\", expected internally tagged enum ImageSource"},
      {MessageTarget::source, "5", "invalid type: integer `5`, expected internally tagged enum ImageSource"},
      {MessageTarget::source, "null", "invalid type: null, expected internally tagged enum ImageSource"},
  });
}

TEST(LlmMediaSource, ContentKinds) {
  // A content kind follows the same rules as a provider id: an exact name, or an object with that
  // name as its single key and null as the payload.
  run_cases({
      {MessageTarget::kind, R"("three_d_model")", R"(ok: "three_d_model")"},
      {MessageTarget::kind, R"({"other":null})", R"(ok: "other")"},
      {MessageTarget::kind, R"("Image")", "unknown variant `Image`, " + kElevenKinds},
  });
  // Checked from a Json value alone, because the text reader words a wrong type for a plain enum
  // differently.
  EXPECT_EQ(message_outcome(json::from_json_value<ContentKind>(Json(3))),
            "invalid type: integer `3`, expected string or map");
  // The number of keys is checked before the names: neither a nor b is a known kind, yet the error
  // speaks of the single key.
  EXPECT_EQ(message_outcome(json::from_json_value<ContentKind>(Json::parse(R"({"a":null,"b":null})"))),
            "invalid value: map, expected map with a single key");
}

TEST(LlmMediaSource, WritingForms) {
  // Through a Json value the keys come out sorted: "type" after "data", "handle", "id", "path", "provider",
  // before "url".
  const std::vector<std::pair<ImageSource, std::string>> cases = {
      {ImageSource::url("u"), R"({"type":"url","url":"u"})"},
      {ImageSource::base64("QQ=="), R"({"data":"QQ==","type":"base64"})"},
      {ImageSource::file("/p"), R"({"path":"/p","type":"file"})"},
      {ImageSource::provider_file(ProviderId::Fal, "i"), R"({"id":"i","provider":"fal","type":"provider_file"})"},
      {ImageSource::handle({"h", ContentKind::Code, std::nullopt, 7u, std::nullopt}),
       R"({"handle":{"byte_size":7,"id":"h","kind":"code"},"type":"handle"})"},
  };
  // Each source is written to a Json value, compared as sorted text, then read back and compared
  // with the original. The handle case leaves two optional fields unset and they stay out of the
  // text, so the comparison also shows that missing keys restore as unset.
  for (const auto& [source, sorted] : cases) {
    Json value;
    ASSERT_TRUE(json::to_json_value(source, value));
    EXPECT_EQ(json::write_json_text(value), sorted);
    auto back = json::from_json_value<ImageSource>(value);
    ASSERT_TRUE(back) << sorted;
    EXPECT_EQ(*back, source);
  }
  // A path that is not UTF-8 cannot be written, as text or as a value.
  ImageSource bad = ImageSource::file(std::string("/tmp/\xff.png"));
  // Byte 0xff cannot occur in UTF-8. The hex escape in the literal ends at the dot, since a dot is
  // not a hex digit; a following letter from a to f would become part of the escape. Building the
  // source succeeds, and the failure appears only on writing.
  EXPECT_EQ(json::to_json_text(bad).error().message(), "path contains invalid UTF-8 characters");
  Json value;
  // The value route must refuse the path too, with the same message, or the bad bytes would
  // surface only when the value is turned into text later.
  EXPECT_EQ(json::to_json_value(bad, value).error().message(), "path contains invalid UTF-8 characters");
}

TEST(LlmContentPart, Reading) {
  // Durations are stored as float and written as double, so 0.1 comes back as 0.10000000149011612
  // while 1.5, which a float holds exactly, is unchanged. A file part must have a media_type and
  // refuses null for it; for image, audio and video it is optional. In the array form an image
  // still needs both places, so giving the source alone is length 1 of 2, and the error names
  // ImageContent because the fields belong to that struct.
  run_cases({
      {MessageTarget::part, R"({"type":"text","text":"hi"})", R"(ok: {"type":"text","text":"hi"})"},
      {MessageTarget::part, R"({"text":"hi","type":"text"})", R"(ok: {"type":"text","text":"hi"})"},
      {MessageTarget::part, R"(["text","hi"])", R"(ok: {"type":"text","text":"hi"})"},
      {MessageTarget::part, R"({"type":"image","source":{"type":"url","url":"u"}})",
       R"(ok: {"type":"image","source":{"type":"url","url":"u"}})"},
      {MessageTarget::part,
       R"({"type":"audio","source":{"type":"base64","data":"d"},"media_type":"audio/wav","duration_seconds":1.5})",
       R"(ok: {"type":"audio","source":{"type":"base64","data":"d"},"media_type":"audio/wav","duration_seconds":1.5})"},
      {MessageTarget::part, R"({"type":"video","source":{"type":"url","url":"u"},"duration_seconds":0.1})",
       R"(ok: {"type":"video","source":{"type":"url","url":"u"},"duration_seconds":0.10000000149011612})"},
      {MessageTarget::part,
       R"({"type":"video","source":{"type":"url","url":"u"},"duration_seconds":null,"media_type":null})",
       R"(ok: {"type":"video","source":{"type":"url","url":"u"}})"},
      {MessageTarget::part,
       R"({"type":"file","source":{"type":"file","path":"/a.pdf"},"media_type":"application/pdf","filename":"a.pdf"})",
       R"(ok: {"type":"file","source":{"type":"file","path":"/a.pdf"},"media_type":"application/pdf","filename":"a.pdf"})"},
      // A lone part accepts tag names only; inside a message an index works (see LlmChatMessage).
      {MessageTarget::part, R"({"type":"Text","text":"hi"})", "unknown variant `Text`, " + kFiveParts},
      {MessageTarget::part, R"({"text":"hi"})", "missing field `type`"},
      {MessageTarget::part, R"({"type":"text"})", "missing field `text`"},
      {MessageTarget::part, R"({"type":"file","source":{"type":"url","url":"u"}})", "missing field `media_type`"},
      {MessageTarget::part, R"({"type":"file"})", "missing field `source`"},
      {MessageTarget::part, R"(["text"])",
       "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
      {MessageTarget::part, R"(["image",{"type":"url","url":"u"}])",
       "invalid length 1, expected struct ImageContent with 2 elements"},
      {MessageTarget::part, R"("hi")", "invalid type: string \"hi\", expected internally tagged enum ContentPart"},
      // The part's own tag takes names only, but its fields are buffered, so the nested source's tag may be an
      // index there (and a bad index names the range).
      {MessageTarget::part, R"({"type":"image","source":{"type":0,"url":"u"}})",
       R"(ok: {"type":"image","source":{"type":"url","url":"u"}})"},
      {MessageTarget::part, R"({"type":"image","source":{"type":9,"url":"u"}})",
       "invalid value: integer `9`, expected variant index 0 <= i < 5"},
      {MessageTarget::part, R"({"type":"file","source":{"type":"url","url":"u"},"media_type":null})",
       "invalid type: null, expected a string"},
  });
}

TEST(LlmMessageContent, ReadingTriesTextImageParts) {
  // The forms are tried in turn and the first that fits wins. An object with a source reads as a
  // single image, and a type key beside it is dropped as an extra. The empty array has no source,
  // so it can't be an image and becomes an empty list of parts. In the mixed list, the tag 1
  // selects image and the inner tag 0 selects url; the tag 5 is out of range, and Text with a
  // capital matches no name, so both lists are rejected as a whole.
  run_cases({
      {MessageTarget::content, R"("hello")", R"(ok: "hello")"},
      {MessageTarget::content, R"("")", R"(ok: "")"},
      {MessageTarget::content, R"({"source":{"type":"url","url":"u"}})", R"(ok: {"source":{"type":"url","url":"u"}})"},
      {MessageTarget::content, R"({"type":"image","source":{"type":"url","url":"u"},"media_type":"image/png"})",
       R"(ok: {"source":{"type":"url","url":"u"},"media_type":"image/png"})"},
      // [source, media_type] is the image's array form, so it reads as Image, not as parts.
      {MessageTarget::content, R"([{"type":"url","url":"u"},null])", R"(ok: {"source":{"type":"url","url":"u"}})"},
      {MessageTarget::content, R"([{"type":"url","url":"u"},"image/jpeg"])",
       R"(ok: {"source":{"type":"url","url":"u"},"media_type":"image/jpeg"})"},
      {MessageTarget::content, R"([])", R"(ok: [])"},
      {MessageTarget::content, R"([{"type":"text","text":"a"},{"type":1,"source":{"type":0,"url":"u"}}])",
       R"(ok: [{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}}])"},
      {MessageTarget::content, R"([{"type":5,"text":"a"}])", kUntagged},
      {MessageTarget::content, R"([{"type":"Text","text":"a"}])", kUntagged},
      {MessageTarget::content, "null", kUntagged},
      {MessageTarget::content, "3", kUntagged},
      {MessageTarget::content, R"({"media_type":"image/png"})", kUntagged},
  });
}

TEST(LlmMessageContent, Operations) {
  auto image = ImageContent{ImageSource::url("u"), std::nullopt};
  // Text parts are joined with a newline and other parts are skipped, so a, image, b gives "a\nb"
  // with no gap for the image.
  auto parts = MessageContent::parts({ContentPart::text("a"), ContentPart::image(image), ContentPart::text("b")});
  EXPECT_EQ(parts.text_content(), "a\nb");
  EXPECT_TRUE(parts.has_images());
  EXPECT_FALSE(parts.has_files());
  EXPECT_EQ(parts.as_parts().size(), 3u);
  ASSERT_EQ(parts.image_parts().size(), 1u);
  // Compares addresses, not values: image_parts must point at the image stored in the content
  // rather than at a copy. Such pointers are valid only while the content object lives and its
  // list of parts is not changed.
  EXPECT_EQ(parts.image_parts()[0], &std::get<ImageContent>(parts.parts_value()->at(1).value()));

  // No text at all and empty text are different answers. A list with only an image gives no value,
  // two empty text parts give the single newline that joins them, and plain empty text gives an
  // empty string.
  EXPECT_EQ(MessageContent::parts({ContentPart::image(image)}).text_content(), std::nullopt);
  EXPECT_EQ(MessageContent::parts({ContentPart::text(""), ContentPart::text("")}).text_content(), "\n");
  EXPECT_EQ(MessageContent::text("").text_content(), "");

  // An empty list counts as having no text, in contrast to the empty string above, and each of the
  // four queries must answer false for it.
  auto empty = MessageContent::parts({});
  EXPECT_EQ(empty.text_content(), std::nullopt);
  EXPECT_TRUE(empty.as_parts().empty());
  EXPECT_FALSE(empty.has_images() || empty.has_audio() || empty.has_video() || empty.has_files());

  // A lone image behaves like a list with one image part, so callers can loop over as_parts and
  // image_parts without treating this form separately.
  auto single = MessageContent::image(image);
  EXPECT_EQ(single.text_content(), std::nullopt);
  EXPECT_EQ(single.image_parts().size(), 1u);
  EXPECT_TRUE(single.audio_parts().empty());
  EXPECT_TRUE(single.has_images());
  ASSERT_EQ(single.as_parts().size(), 1u);
  EXPECT_EQ(single.as_parts()[0].kind(), ContentPart::Kind::Image);

  auto text = MessageContent::text("x");
  // Plain text is also presented as one part, equal to a text part built directly.
  ASSERT_EQ(text.as_parts().size(), 1u);
  EXPECT_EQ(text.as_parts()[0], ContentPart::text("x"));
  EXPECT_FALSE(text.has_images());

  // The braces fill source, media type and duration for audio and video; a file has source, media
  // type and filename, and here the media type is given.
  auto media = MessageContent::parts({ContentPart::audio({ImageSource::url("a"), {}, {}}),
                                      ContentPart::video({ImageSource::url("v"), {}, {}}),
                                      ContentPart::file({ImageSource::url("f"), "application/pdf", {}})});
  EXPECT_TRUE(media.has_audio() && media.has_video() && media.has_files());
  // Having a source is not enough to count as an image: the kind of part decides, and these three
  // all carry URL sources.
  EXPECT_FALSE(media.has_images());
}

TEST(LlmChatMessage, Reading) {
  // The array form follows the written order: role, content, tool_call_id, name, tool_calls,
  // tool_result. Only the first two are needed, so ["system","be brief"] is read and ["user"]
  // fails. Null means unset for the optional fields, but tool_calls is a list and refuses null; an
  // empty list is accepted and left out on writing. Arguments are kept as Json, hence b,a comes
  // back as a,b. A source tag of 7 inside content gives the general content error, not the index
  // range that a lone part reports. Cases with a fourth string state the text reader's wording.
  run_cases({
      {MessageTarget::message, R"({"role":"user","content":"hi"})", R"(ok: {"role":"user","content":"hi"})"},
      {MessageTarget::message, R"({"content":"hi","role":{"tool":null},"extra":1})",
       R"(ok: {"role":"tool","content":"hi"})"},
      {MessageTarget::message,
       R"({"role":"tool","content":"","tool_call_id":"c1","name":"f","tool_calls":[],"tool_result":null})",
       R"(ok: {"role":"tool","content":"","tool_call_id":"c1","name":"f"})"},
      {MessageTarget::message,
       R"({"role":"assistant","content":"","name":null,"tool_call_id":null,"tool_calls":[{"id":"c","name":"f","arguments":{"b":1,"a":2}}]})",
       R"(ok: {"role":"assistant","content":"","tool_calls":[{"id":"c","name":"f","arguments":{"a":2,"b":1}}]})"},
      {MessageTarget::message,
       R"({"role":"tool","content":"","tool_result":{"data":{"x":[1]},"llm_override":{"kind":"text","text":"t"}}})",
       R"(ok: {"role":"tool","content":"","tool_result":{"data":{"x":[1]},"llm_override":{"kind":"text","text":"t"}}})"},
      // Inside a message the part and source tags may be indexes.
      {MessageTarget::message,
       R"({"role":"user","content":[{"type":3,"source":{"type":1,"data":"d"},"duration_seconds":2}]})",
       R"(ok: {"role":"user","content":[{"type":"audio","source":{"type":"base64","data":"d"},"duration_seconds":2.0}]})"},
      {MessageTarget::message, R"({"role":"user","content":[{"type":"image","source":{"type":7,"url":"u"}}]})",
       kUntagged},
      // Array form.
      {MessageTarget::message, R"(["system","be brief"])", R"(ok: {"role":"system","content":"be brief"})"},
      {MessageTarget::message, R"(["tool","r","c1","f",[],null])",
       R"(ok: {"role":"tool","content":"r","tool_call_id":"c1","name":"f"})"},
      {MessageTarget::message, R"(["user"])", "invalid length 1, expected struct ChatMessage with 6 elements"},
      // Failures.
      {MessageTarget::message, R"({})", "missing field `role`"},
      {MessageTarget::message, R"({"role":"user"})", "missing field `content`"},
      {MessageTarget::message, R"({"content":"x"})", "missing field `role`"},
      {MessageTarget::message, R"({"role":"User","content":"x"})", "unknown variant `User`, " + kFourRoles},
      {MessageTarget::message, R"({"role":{"user":null,"tool":null},"content":"x"})",
       "invalid value: map, expected map with a single key", "expected value"},
      {MessageTarget::message, R"({"role":1,"content":"x"})", "invalid type: integer `1`, expected string or map",
       "expected value"},
      {MessageTarget::message, R"({"role":"user","content":null})", kUntagged},
      {MessageTarget::message, R"({"role":"user","content":5})", kUntagged},
      {MessageTarget::message, R"({"role":"user","content":"x","tool_calls":null})",
       "invalid type: null, expected a sequence"},
      {MessageTarget::message, R"({"role":"user","content":"x","name":5})",
       "invalid type: integer `5`, expected a string"},
      {MessageTarget::message, R"({"role":"user","content":"x","tool_call_id":true})",
       "invalid type: boolean `true`, expected a string"},
      {MessageTarget::message, R"("hi")", "invalid type: string \"hi\", expected struct ChatMessage"},
      {MessageTarget::messages, R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])",
       R"(ok: [{"role":"user","content":"a"},{"role":"assistant","content":"b"}])"},
      {MessageTarget::messages, R"({"role":"user","content":"a"})", "invalid type: map, expected a sequence"},
  });
}

TEST(LlmChatMessage, ArrayFormTooLongAndDuplicateKeys) {
  // Surplus elements: from a value "fewer elements in array"; text reading reports a trailing element.
  Json value = Json::parse(R"(["user","x",null,null,[],null,1])");
  // The message has six places and the input has seven elements, so the error reports the full
  // length of 7 rather than the number left over.
  EXPECT_EQ(message_outcome(json::from_json_value<ChatMessage>(value)),
            "invalid length 7, expected fewer elements in array");
  // From text only the failure is pinned, because the wording differs there.
  EXPECT_FALSE(json::from_json_text<ChatMessage>(R"(["user","x",null,null,[],null,1])"));
  // A repeated key can only be met in text.
  auto dup = json::from_json_text<ChatMessage>(R"({"role":"user","role":"user","content":"x"})");
  // Must hold before the error is read on the next line. The second role has the same value as the
  // first and is still refused: repeating the key is the error, not a conflict of values.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `role`");
}

TEST(LlmChatMessage, WrittenText) {
  ChatMessage user = ChatMessage::user("Hi \"there\"\n");
  // The quote and the newline must come out as two-character escapes. In the raw literal,
  // backslash n stands for exactly those two characters, not for a line break.
  EXPECT_EQ(json::to_json_text(user).value(), R"({"role":"user","content":"Hi \"there\"\n"})");

  // The role is left at its default, and the text below shows that this is user.
  ChatMessage audio;
  audio.content = MessageContent::parts(
      {ContentPart::text("listen"),
       ContentPart::audio({ImageSource::base64("AAA"), "audio/wav", std::numeric_limits<float>::quiet_NaN()}),
       ContentPart::video({ImageSource::url("v"), std::nullopt, 0.7f})});
  const std::string text = json::to_json_text(audio).value();
  // Three number rules meet here: a NaN duration is written as null, an unset media type is
  // omitted, and 0.7f widened to double prints as 0.699999988079071. The source comes before the
  // other fields, straight after the tag.
  EXPECT_EQ(
      text,
      R"({"role":"user","content":[{"type":"text","text":"listen"},)"
      R"({"type":"audio","source":{"type":"base64","data":"AAA"},"media_type":"audio/wav","duration_seconds":null},)"
      R"({"type":"video","source":{"type":"url","url":"v"},"duration_seconds":0.699999988079071}]})");
  // NaN comes back absent.
  auto back = json::from_json_text<ChatMessage>(text).value();
  // Reads the second part, which must still be audio, since std::get throws for any other type. As
  // null turned into unset, the whole message would not equal the original, so only this field is
  // compared.
  EXPECT_EQ(std::get<AudioContent>(back.content.parts_value()->at(1).value()).duration_seconds, std::nullopt);

  ChatMessage tool = ChatMessage::tool("");
  tool.tool_call_id = "c1";
  tool.name = "lookup";
  tool.tool_calls.push_back({"c2", "g", Json::parse(R"({"q":"x"})")});
  // The data is a JSON null, but the tool result itself is set. It must be written as "data":null
  // and stay distinct from a message with no tool result.
  tool.tool_result = ToolOutput{Json(nullptr), LlmPayload::provider_raw(ProviderId::Gemini, Json::parse("[1]"))};
  const std::string tool_text = json::to_json_text(tool).value();
  EXPECT_EQ(tool_text,
            R"({"role":"tool","content":"","tool_call_id":"c1","name":"lookup",)"
            R"("tool_calls":[{"id":"c2","name":"g","arguments":{"q":"x"}}],)"
            R"("tool_result":{"data":null,"llm_override":{"kind":"provider_raw","provider":"gemini","value":[1]}}})");
  // With no float in this message, nothing is lost in writing, so complete equality can be
  // required.
  EXPECT_EQ(json::from_json_text<ChatMessage>(tool_text).value(), tool);

  // Held as a Json value, the keys are sorted.
  Json value;
  ASSERT_TRUE(json::to_json_value(tool, value));
  // The expected prefix is exactly 60 characters long and ends on the opening quote of the
  // tool_call_id value. That is enough to show the sorted order: content, name, role,
  // tool_call_id.
  EXPECT_EQ(json::write_json_text(value).substr(0, 60),
            R"({"content":"","name":"lookup","role":"tool","tool_call_id":")");
  // Sorted keys must read back to the same message as the text in declared order did.
  EXPECT_EQ(json::from_json_value<ChatMessage>(value).value(), tool);
}

TEST(LlmChatMessage, ToolResultView) {
  // Reduces a view to one string: absent when there is none, otherwise the data as JSON with a
  // mark if an override is set. The view is used up inside the lambda, while the message passed in
  // still exists, which also covers the temporaries below.
  auto text_of = [](const ChatMessage& m) -> std::string {
    auto view = m.tool_result_view();
    if (!view) return "absent";
    return json::write_json_text(view->data.get()) + (view->llm_override ? " +override" : "");
  };
  // Text content becomes a JSON string and is not parsed, so 42 stays in quotes. Only the tool
  // role offers a view; user and assistant messages with plain text give none.
  EXPECT_EQ(text_of(ChatMessage::tool("42")), R"("42")");
  EXPECT_EQ(text_of(ChatMessage::assistant("x")), "absent");
  EXPECT_EQ(text_of(ChatMessage::user("x")), "absent");

  ChatMessage image;
  image.role = Role::Tool;
  image.content = MessageContent::image({ImageSource::url("u"), std::nullopt});
  // An image has no text, so the view falls back to an empty JSON string instead of being absent:
  // the role alone already makes this a result.
  EXPECT_EQ(text_of(image), R"("")");

  ChatMessage parts;
  parts.role = Role::Tool;
  parts.content = MessageContent::parts({ContentPart::text("a"), ContentPart::text("b")});
  // Several text parts are joined with a newline before they become one JSON string, as in
  // text_content.
  EXPECT_EQ(text_of(parts), R"("a\nb")");

  ChatMessage structured = ChatMessage::tool("");
  structured.tool_result = ToolOutput{Json::parse(R"({"n":1})"), LlmPayload::text("t")};
  // A structured tool result takes the place of the content, which is empty here, and its override
  // shows up in the view.
  EXPECT_EQ(text_of(structured), R"({"n":1} +override)");
  // Dropping the override must leave the data visible, as the two are independent.
  structured.tool_result->llm_override.reset();
  EXPECT_EQ(text_of(structured), R"({"n":1})");
}

TEST(LlmChatMessage, TokenCountingView) {
  ChatMessage m = ChatMessage::assistant("");
  m.content = MessageContent::parts(
      {ContentPart::text("a"), ContentPart::image({ImageSource::url("u"), {}}), ContentPart::text("b")});
  m.tool_call_id = "id9";
  m.name = "ignored";
  m.tool_calls.push_back({"c", "f", Json::parse(R"({"b":"x","a":[1, 2]})")});
  m.tool_calls.push_back({"d", "g", Json("s")});
  // Flattens the message into plain strings for counting. The image adds nothing to the text, so
  // the two text parts are joined directly.
  auto text = counting::message_text(m);
  EXPECT_EQ(text.role, "assistant");
  EXPECT_EQ(text.text, "a\nb");
  EXPECT_EQ(text.tool_call_id, "id9");
  ASSERT_EQ(text.tool_calls.size(), 2u);
  EXPECT_EQ(text.tool_calls[0].name, "f");
  // Arguments are turned into compact text with sorted keys: the space in [1, 2] is gone and a
  // precedes b. Counting therefore doesn't depend on how the arguments were originally spaced or
  // ordered.
  EXPECT_EQ(text.tool_calls[0].arguments_json, R"({"a":[1,2],"b":"x"})");
  // An argument that is a bare string keeps its JSON quotes, which are part of the text to be
  // counted.
  EXPECT_EQ(text.tool_calls[1].arguments_json, R"("s")");

  // The chat window takes ChatMessage directly and never drops a system message.
  counting::ChatWindow<ChatMessage> window(20);
  window.add(ChatMessage::system("sys"));
  // The 100-character message does not fit a window built with 20, so it is the one that goes,
  // although it was added last.
  window.add(ChatMessage::user(std::string(100, 'x')));
  // Checked as a hard stop, because indexing an empty window on the next line would be undefined.
  ASSERT_EQ(window.messages().size(), 1u);
  EXPECT_EQ(window.messages()[0].role, Role::System);
}

TEST(LlmChatMessage, RolesByName) {
  // The position in kRoleNames must equal the numeric value of the Role, so the table and the enum
  // have to be changed together. Both directions are checked, which would reveal a swapped pair.
  for (std::size_t k = 0; k < std::size(kRoleNames); ++k) {
    EXPECT_EQ(role_from_name(kRoleNames[k]), static_cast<Role>(k));
    EXPECT_EQ(role_name(static_cast<Role>(k)), kRoleNames[k]);
  }
  // Names must match exactly: neither case nor a leading blank is forgiven, and a miss gives an
  // empty optional rather than a default role.
  EXPECT_EQ(role_from_name("User"), std::nullopt);
  EXPECT_EQ(role_from_name(" user"), std::nullopt);
}

}  // namespace
}  // namespace travik::llm
