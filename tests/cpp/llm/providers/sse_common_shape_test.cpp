// The direct reader of common stream chunk lines against the record reader: every line it accepts reads to the
// same record, it declines every line the record reader refuses, and it accepts the shapes streams send.
#include "llm/providers/openai/sse_common_shape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/valid_text.h"
#include "llm/providers/openai/sse_records.h"

using travik::llm::providers::sse::OaiStreamChunk;
using travik::llm::providers::sse::read_common_chunk;
using travik::llm::providers::sse::RepeatedChunkLine;
namespace sse_json = travik::json;

namespace {

std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

// Every field of a record, in a form that compares whole.
std::string describe(const OaiStreamChunk& chunk) {
  std::string out = "model=" + show(chunk.model) + " usage=" + (chunk.usage ? "set" : "-");
  for (const auto& choice : chunk.choices) {
    out += " {content=" + show(choice.delta.content) + " reasoning_content=" + show(choice.delta.reasoning_content) +
           " reasoning=" + show(choice.delta.reasoning) + " calls=" + std::to_string(choice.delta.tool_calls.size()) +
           " citations=" + std::to_string(choice.delta.citations.size()) + " finish=" + show(choice.finish_reason) +
           "}";
  }
  return out;
}

// The record reader's reading, or nullopt when it refuses the line.
std::optional<std::string> record_reading(std::string_view line) {
  OaiStreamChunk chunk;
  auto read =
      sse_json::read_text(line, sse_json::SkippedDepth::free, sse_json::Utf8Check::known_valid,
                          [&](sse_json::Decoder& d) { return sse_json::Codec<OaiStreamChunk>::read(d, chunk); });
  if (!read) return std::nullopt;
  return describe(chunk);
}

// A record full of leftovers of some earlier line, which a direct reading must not keep.
OaiStreamChunk used_record() {
  OaiStreamChunk chunk;
  chunk.model = "earlier-model-with-a-long-name";
  chunk.usage.emplace();
  chunk.choices.resize(2);
  for (auto& choice : chunk.choices) {
    choice.delta.content = "earlier content, long enough to be on the heap";
    choice.delta.reasoning_content = "r";
    choice.delta.reasoning = "r";
    choice.delta.tool_calls.resize(1);
    choice.delta.citations.resize(1);
    choice.finish_reason = "length";
  }
  return chunk;
}

// Checks one line both ways; returns whether the direct reader accepted it.
bool check_line(const std::string& line) {
  OaiStreamChunk direct = used_record();
  const bool accepted = read_common_chunk(line, direct);
  const std::optional<std::string> expected = record_reading(line);
  if (accepted) {
    EXPECT_TRUE(expected) << "accepted a line the record reader refuses: " << line;
    if (expected) {
      EXPECT_EQ(describe(direct), *expected) << line;
    }
  }
  return accepted;
}

const std::vector<std::string>& sample_lines() {
  static const std::vector<std::string> lines = {
      R"({"id":"c","object":"chat.completion.chunk","created":1712345678,"model":"gpt-4.1-mini-2025-04-14",)"
      R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},)"
      R"("logprobs":null,"finish_reason":null}]})",
      R"({"id":"c","object":"chat.completion.chunk","model":"gpt-4.1","choices":[{"index":0,"delta":{"content":"tok "},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"content":"caf\u00e9"}}]})",
      R"({"choices":[{"delta":{"content":"café ☕ 😀"}}],"model":null})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})",
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
      R"({"choices":[]})",
      R"( { "choices" : [ { "delta" : { "content" : null , "reasoning" : "why" } , "finish_reason" : null } ] } )",
      R"({"choices":[{"delta":{"reasoning_content":"think"}}],"service_tier":"default","created":-1.5e+3})",
      R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":null}]})",
      R"({"choices":[{"finish_reason":"stop"}]})",
      R"({"model":"m"})",
      R"({"choices":null})",
      R"({"choices":[{"delta":{"content":"a"}}]} x)",
      R"({"choices":[{"delta":{"content":"a"}}],})",
      R"({"choices":[{"delta":{"content":"a"},"index":01}]})",
      R"({"choices":[{"delta":{"content":"a"},"index":1.}]})",
      R"({"choices":[{"delta":{"content":"tab	inside"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"logprobs":{"content":[]}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"created":1,"created":2})",
      R"({"choices":[{"delta":{"content":"a"}}],"extra":{"k":[1,2,{"x":null}]}})",
      R"([])",
      R"(null)",
      "",
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4.1","choices":[{"index":0,"delta":)"
      R"({"content":"tok"},"finish_reason":null}],"obfuscation":"Xy9"})",
      R"({"choices":[{"delta":{"content":"a"}}],"obfuscation":"a","obfuscation":"b"})",
      R"({"choices":[{"delta":{"content":"a"}}],"obfuscation":7})",
  };
  return lines;
}

TEST(SseCommonShape, ReadsLikeTheRecordReaderOrDeclines) {
  // Lines the direct reader must take itself: the shapes streams send most.
  for (int i : {0, 1, 3, 4, 6, 7, 8, 28}) EXPECT_TRUE(check_line(sample_lines()[i])) << sample_lines()[i];
  // Lines it must leave to the record reader: escapes, tool calls, usage, errors, several choices.
  for (int i : {2, 5, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 29, 30})
    EXPECT_FALSE(check_line(sample_lines()[i])) << sample_lines()[i];
}

TEST(SseCommonShape, StringsEndOrDeclineAtEveryByteThatStopsThem) {
  // One byte at every offset of a text long enough to be scanned in words: the bytes that stop a string (a quote,
  // a backslash, control characters) decline the line wherever they fall, and their neighbours are plain text.
  struct Case {
    std::string byte;
    bool plain;
  };
  std::vector<Case> cases = {{"\"", false}, {"\\", false}, {" ", true},    {"!", true}, {"#", true},
                             {"[", true},   {"]", true},   {"\x7f", true}, {"é", true}, {"\x01\x02", false}};
  for (int c = 0; c < 0x20; ++c) cases.push_back({std::string(1, static_cast<char>(c)), false});
  const std::string text = "0123456789abcdefghijklmnopqrstuv";
  for (const Case& test : cases) {
    for (std::size_t at = 0; at <= text.size(); ++at) {
      std::string content = text;
      content.insert(at, test.byte);
      for (const std::string& line : {R"({"choices":[{"delta":{"content":")" + content + R"("}}]})",
                                      R"({"model":")" + content + R"(","choices":[]})"}) {
        EXPECT_EQ(check_line(line), test.plain) << "byte " << static_cast<int>(test.byte[0]) << " at " << at;
      }
    }
  }
}

// `base` with one to three random edits that keep it well-formed UTF-8: only ASCII bytes are deleted, replaced
// or inserted.
std::string random_edit(std::string line, std::mt19937& random) {
  static constexpr std::string_view kBytes = "\"{}[],: \t0123456789-+.eE\\nulltruefalsecontentdeltamodel\x01";
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = line.empty() ? 0 : random() % (line.size() + 1);
    const char byte = kBytes[random() % kBytes.size()];
    const bool ascii_here = at < line.size() && static_cast<unsigned char>(line[at]) < 0x80;
    switch (random() % 3) {
      case 0:
        if (ascii_here) line.erase(at, 1);
        break;
      case 1:
        if (ascii_here) line[at] = byte;
        break;
      default:
        // Inserting inside a multibyte character would break it: only before a byte that starts one.
        if (at == line.size() || (static_cast<unsigned char>(line[at]) & 0xC0) != 0x80) line.insert(at, 1, byte);
    }
  }
  return line;
}

TEST(SseCommonShape, RandomEditsOfLinesReadLikeTheRecordReader) {
  std::mt19937 random(20260517);
  int accepted = 0, total = 0;
  for (const std::string& base : sample_lines()) {
    for (int round = 0; round < 400; ++round) {
      accepted += check_line(random_edit(base, random));
      ++total;
    }
  }
  // Enough edited lines keep the common shape for the comparison to mean something.
  EXPECT_GT(accepted, total / 100);
}

// A line taken as a repeat of a kept one reads, by the record reader, to the kept line's record with only the
// delta's text changed to the one found; `kept` is read directly first, as the stream reader does.
TEST(SseCommonShape, RepeatedLinesReadLikeTheRecordReader) {
  const std::string kept =
      R"({"id":"c","model":"gpt-4.1","choices":[{"index":0,"delta":{"role":"assistant","content":"tok "},)"
      R"("finish_reason":null}],"usage":null})";
  OaiStreamChunk record;
  std::string_view content;
  ASSERT_TRUE(read_common_chunk(kept, record, &content));
  ASSERT_EQ(content, "tok ");
  RepeatedChunkLine repeated;
  repeated.remember(kept, content);

  // True when `line` is taken as a repeat; then checked against the record reader.
  auto taken = [&](const std::string& line) {
    std::optional<std::string_view> text = repeated.content_of(line);
    if (!text) return false;
    OaiStreamChunk expected = record;
    expected.choices.front().delta.content = std::string(*text);
    EXPECT_EQ(record_reading(line), describe(expected)) << line;
    return true;
  };
  const std::string head =
      R"({"id":"c","model":"gpt-4.1","choices":[{"index":0,"delta":{"role":"assistant","content":")";
  const std::string tail = R"("},"finish_reason":null}],"usage":null})";
  struct Case {
    std::string line;
    bool repeat;
  };
  const std::vector<Case> cases = {
      {kept, true},
      {head + tail, true},
      {head + "a longer text, well past eight bytes, café ☕" + tail, true},
      {head + "a" + tail + " ", false},
      {head + R"(a"b)" + tail, false},
      {head + R"(a\"b)" + tail, false},
      {head + R"(a\u0041)" + tail, false},
      {head + "a\tb" + tail, false},
      {head + R"(a"},"finish_reason":"stop"}],"usage":null})" + tail, false},
      {head + R"(a"},"finish_reason":"length"},{"delta":{"content":"b)" + tail, false},
      {head.substr(0, head.size() - 1) + tail, false},
      {head + tail.substr(1), false},
      {R"({"id":"c","model":"gpt-4.2","choices":[{"index":0,"delta":{"role":"assistant","content":"x)" + tail, false},
      {head + R"(x"},"finish_reason":"stop"}],"usage":null})", false},
      {"", false},
  };
  for (const Case& test : cases) EXPECT_EQ(taken(test.line), test.repeat) << test.line;
  for (char c = 0; c < 0x20; ++c) EXPECT_FALSE(taken(head + "ab" + std::string(1, c) + "cdefghijk" + tail)) << int(c);

  // Random edits of the kept line: every one taken reads as said, and some are taken.
  std::mt19937 random(20261218);
  int repeats = 0;
  for (int round = 0; round < 20000; ++round) repeats += taken(random_edit(kept, random));
  EXPECT_GT(repeats, 100);
}

}  // namespace
