// The Gemini event stream: framing, the chunk of each event, error items that do not end the stream, ids that
// stay unique across events, whatever the byte boundaries of the body; then whole streams over the mock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "llm/pricing/registry.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "llm/providers/gemini/gemini_stream.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/gemini_wire.h"
#include "support/shared_mock_server.h"

namespace travik::llm::providers::gemini {
namespace {

namespace wire = testing::gemini_wire;
using testing::drain;
using testing::open_stream;

// One line per kind of thing a body may hold; "\r\n" and "\n" endings mixed.
const std::string kTranscript =
    ": keep-alive\r\n"
    "event: message\r\n"
    R"(data:{"candidates":[{"content":{"parts":[{"text":"no space"}]}}]})"
    "\r\n\r\n"
    R"(data: {"usageMetadata":{"promptTokenCount":3}})"
    "\r\n"
    R"(data: {"candidates":[]})"
    "\r\n"
    R"(data: {"candidates":[{"content":{"parts":[{"text":"Let me think","thought":true},{"text":"Bonjour é"},)"
    R"({"text":"!"}],"role":"model"}},{"content":{"parts":[{"text":"other"}]}}]})"
    "\r\n"
    R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}}]}}]})"
    "\n"
    R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"g"}}]}}]})"
    "\n"
    "data: {not json\n"
    "data: null\n"
    "data: {}\n"
    R"(data:  {"candidates":[{"finishReason":"STOP"}]}  )"
    "\n"
    "data: [DONE]\n"
    R"(data: {"candidates":[{"content":{"parts":[{"text":"after done"}]}}]})"
    "\n"
    R"(data: {"candidates":[{"content":{"parts":[{"text":"unterminated"}]}}]})";

// A chunk as one line, or "error: " and the error's text.
std::string describe(const LlmResult<StreamChunk>& item) {
  // An error item holds no chunk, so this return has to come before the lines below that read
  // through `item->`.
  if (!item) return "error: " + item.error().display();
  // Starting from an object and not from a null value makes a chunk with nothing set print as {}
  // instead of null.
  Json out = Json::object();
  // These tests ask whether the field is set, not whether it holds text: an empty delta still
  // prints, as in {"delta":"","finish":"STOP"} further down.
  if (item->delta) out["delta"] = *item->delta;
  if (item->reasoning_delta) out["reasoning"] = *item->reasoning_delta;
  if (item->finish_reason) out["finish"] = *item->finish_reason;
  // The "calls" key comes into being with the first push_back, so a chunk without tool calls has
  // no such key at all.
  for (const ToolCall& call : item->tool_calls)
    out["calls"].push_back(Json{{"id", call.id}, {"name", call.name}, {"args", call.arguments.get()}});
  // Citations and artifacts are not part of the printed line, so they are checked here. EXPECT is
  // used because ASSERT would need a function that returns void.
  EXPECT_TRUE(item->citations.empty());
  EXPECT_TRUE(item->artifacts.empty());
  return out.dump();
}

// Call ids count parts, not calls: the first candidate's three text parts take 0 to 2, so f gets 3
// and g gets 4. No item comes from the comment, the event line, the "data:" line without a space,
// the usage-only event, the empty candidate list, "{}" or the last line, which has no newline. The
// second candidate's "other" is dropped as well. [DONE] gives a lower-case "stop" and does not end
// the stream, so "after done" still follows.
const std::vector<std::string> kExpected = {
    R"({"delta":"Bonjour é!","reasoning":"Let me think"})",
    R"({"calls":[{"args":{"a":1},"id":"gemini_call_3","name":"f"}]})",
    R"({"calls":[{"args":null,"id":"gemini_call_4","name":"g"}]})",
    "error: completion error: stream error: failed to parse Gemini SSE chunk: key must be a string at line 1 column 2",
    "error: completion error: stream error: failed to parse Gemini SSE chunk: invalid type: null, expected struct "
    "GeminiResponse at line 1 column 4",
    R"({"finish":"STOP"})",
    R"({"finish":"stop"})",
    R"({"delta":"after done"})",
};

// Each piece stands for one successful read of the body, so the borders between the vector's
// elements are exactly the borders the parser has to cope with. Taking the vector by value lets
// the strings be moved on.
std::vector<std::string> read_pieces(std::vector<std::string> pieces) {
  std::vector<net::http::ChunkResult> items;
  for (std::string& piece : pieces) items.emplace_back(std::move(piece));
  std::vector<std::string> out;
  for (const auto& item : drain(GeminiChunkStream::open(net::http::ByteStream::from_items(std::move(items)))))
    out.push_back(describe(item));
  return out;
}

// The uncut transcript is compared first, so that a failure there points at the parsing and a
// failure in the loop points at the joining of pieces.
TEST(GeminiStream, SameItemsWhateverTheSplit) {
  ASSERT_EQ(read_pieces({kTranscript}), kExpected);
  // Cuts run from 1 to size - 1, so neither half is empty. They include the middle of the two-byte
  // "é" and the gap between "\r" and "\n". ASSERT stops at the first bad cut instead of reporting
  // hundreds.
  for (std::size_t cut = 1; cut < kTranscript.size(); ++cut) {
    ASSERT_EQ(read_pieces({kTranscript.substr(0, cut), kTranscript.substr(cut)}), kExpected) << "split at " << cut;
  }
}

// Here a line has to be gathered over many reads, where the two-piece test never needs more than
// one join.
TEST(GeminiStream, ByteByByte) {
  std::vector<std::string> bytes;
  // The count comes first in this constructor: one copy of c, a string of length 1 even for a line
  // end.
  for (char c : kTranscript) bytes.emplace_back(1, c);
  EXPECT_EQ(read_pieces(bytes), kExpected);
}

// The byte 0xff can't occur in UTF-8, and it is the last byte of its piece, so the decoder meets
// it right at a border. The line must still parse, with U+FFFD in its place. The "b" sits in the
// second literal also because \xffb would be read as one hex escape.
TEST(GeminiStream, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(read_pieces({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\xff", "b\"}]}}]}\n"}),
            std::vector<std::string>{R"({"delta":"a�b"})"});
}

// The first two events use part numbers 0 and 1, the text part takes 2, and g gets 3. A call
// without "args" shows null arguments.
TEST(GeminiStream, IdsStayUniqueAcrossEvents) {
  const std::string one_call = R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})";
  // The text part puts the call second in its event. A count restarted for each event would number
  // it 1, the id the second event already has.
  const std::string text_and_call =
      R"(data: {"candidates":[{"content":{"parts":[{"text":"t"},{"functionCall":{"name":"g"}}]}}]})";
  EXPECT_EQ(read_pieces({one_call + "\n" + one_call + "\n" + text_and_call + "\n"}),
            (std::vector<std::string>{R"({"calls":[{"args":null,"id":"gemini_call_0","name":"f"}]})",
                                      R"({"calls":[{"args":null,"id":"gemini_call_1","name":"f"}]})",
                                      R"({"calls":[{"args":null,"id":"gemini_call_3","name":"g"}],"delta":"t"})"}));
}

TEST(GeminiStream, TheFinishingEventsUsageRidesOnItsChunkPriced) {
  // The name must equal the "modelVersion" of the events below, since that is how the chunk finds
  // its price. The two numbers are for a million prompt tokens and a million completion tokens.
  pricing::register_pricing("gemini-usage-model", {2.0, 8.0});
  std::vector<net::http::ChunkResult> items;
  items.emplace_back(std::string(
      R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":1000},)"
      R"("modelVersion":"gemini-usage-model"})"
      "\n"
      R"(data: {"candidates":[{"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":500,"totalTokenCount":1500},)"
      R"("modelVersion":"gemini-usage-model"})"
      "\n"));
  auto chunks = drain(GeminiChunkStream::open(net::http::ByteStream::from_items(std::move(items))));
  ASSERT_EQ(chunks.size(), 2u);
  // Both items are read through `->` from here on, which is only valid if neither is an error.
  ASSERT_TRUE(chunks[0] && chunks[1]);
  EXPECT_FALSE(chunks[0]->usage);  // a running count, not the answer's
  EXPECT_EQ(chunks[1]->usage, (TokenUsage{.prompt_tokens = 1000, .completion_tokens = 500, .total_tokens = 1500}));
  // 1000 * 2.0 / 1e6 + 500 * 8.0 / 1e6 = 0.002 + 0.004. The comparison is exact, so a changed
  // order of the arithmetic could fail it in the last bit.
  EXPECT_EQ(chunks[1]->cost, 0.006);
}

TEST(GeminiStream, ABodyErrorIsAnItemAndTheStreamGoesOn) {
  std::vector<net::http::ChunkResult> items;
  // The line ends with its newline, so its chunk is complete before the failed read that comes
  // next.
  items.emplace_back(std::string(R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"
                                 "\n"));
  // A failed read goes in as the unexpected side of the result. Its text comes out behind the same
  // prefix that parse errors carry.
  items.emplace_back(std::unexpected(std::string("connection reset")));
  std::vector<std::string> out;
  for (const auto& item : drain(GeminiChunkStream::open(net::http::ByteStream::from_items(std::move(items)))))
    out.push_back(describe(item));
  EXPECT_EQ(out,
            (std::vector<std::string>{R"({"delta":"a"})", "error: completion error: stream error: connection reset"}));
}

// Model output does not go to the log whole: a bad line shows as a short prefix and its length.
TEST(GeminiStream, WarningShowsAPrefixOfTheLine) {
  // The capture has to exist before the stream is read, because the warning is logged while the
  // line is parsed.
  testing::DiagCapture capture(diag::Level::warn);
  const std::string secret(200, 'x');
  // Only the outermost closing brace is absent, so the parser reads through the whole long text
  // before it fails.
  const std::string line = R"(data: {"candidates":[{"content":{"parts":[{"text":")" + secret + "\"}]}}]\n";
  auto out = read_pieces({line});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("error: completion error: stream error: failed to parse Gemini SSE chunk: "))
      << out[0];
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  // Strips the 6 characters of "data: " and the final newline: 6 + 1 = 7.
  const std::string payload = line.substr(6, line.size() - 7);
  EXPECT_TRUE(lines[0].starts_with("WARN travik_llm::providers::gemini: failed to parse Gemini SSE chunk error="))
      << lines[0];
  // The payload is 45 bytes of JSON opening, 200 of "x" and 6 of closing, so data_len is 251 and
  // the 64-byte prefix shows just 19 of the "x".
  EXPECT_NE(lines[0].find("data=\"" + payload.substr(0, 64) + "…\" data_len=" + std::to_string(payload.size())),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find(secret), std::string::npos);
}

TEST(GeminiStream, PreviewCutsAtACharacterBoundary) {
  // A text that fits comes back as it is, without the ellipsis.
  EXPECT_EQ(payload_preview("short"), "short");
  // "é" fills bytes 63 and 64 counted from 0, so a cut after 64 bytes would halve it. The preview
  // steps back to 63 and leaves the whole character out.
  const std::string text = std::string(63, 'a') + "é" + "tail";
  EXPECT_EQ(payload_preview(text), std::string(63, 'a') + "…");
}

// Each element written as the JSON library writes it (keys in order, no spaces), so that an error names the same
// place whether the element is read from the array or as an event of its own.
TEST(GeminiStream, AWholeAnswerArrayGivesWhatItsElementsGiveAsEvents) {
  // "args" stands before "name" because the elements must have their keys in sorted order.
  auto calling = [](const std::string& args) {
    return R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":)" + args + R"(,"name":"f"}}]}}]})";
  };
  auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  // Good answers are mixed with members of the wrong type, counts outside the unsigned 32-bit
  // range (-1 and 4294967296) and values that are not answer objects, so that errors are compared
  // as well as chunks.
  std::vector<std::string> elements = {
      R"({"candidates":[{"content":{"parts":[{"text":"Bonjour é"},{"text":"!"}],"role":"model"}}],)"
      R"("modelVersion":"m","usageMetadata":{"promptTokenCount":3}})",
      R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"x"}]}},{"content":{}}]})",
      calling(R"({"big":18446744073709551615,"f":0.1,"g":-2.5e-300,"n":-3,"s":"\u0001é\"","z":null})"),
      R"({"candidates":"none"})",
      R"({"modelVersion":5})",
      R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"y"}]},"finishReason":"MAX_TOKENS","other":{"a":[1,{"b":null}]}}],)"
      R"("unknown":true})",
      R"({"usageMetadata":{"promptTokenCount":-1}})",
      R"({"usageMetadata":{"promptTokenCount":4294967296}})",
      "null",
      "[]",
      "{}",
  };
  // The wrapper puts seven levels around the arguments, so these elements are 124 to 126 levels
  // deep, and one deeper inside the array. Both ways of reading must still agree.
  for (int depth = 117; depth <= 119; ++depth) elements.push_back(calling(nested(depth)));
  std::string events;
  std::string array = "[";
  for (const std::string& element : elements) {
    // Guards what the comparison rests on: an element not in the library's own form could give
    // different error columns on the two paths.
    ASSERT_EQ(Json::parse(element).dump(), element);
    events += "data: " + element + "\n\n";
    // A size above 1 means something already follows the "[", so a comma goes before each element
    // but the first.
    array += (array.size() > 1 ? "," : "") + element;
  }
  array += "]";
  std::vector<std::string> whole;
  for (const auto& item : whole_stream_answer("")(array)) whole.push_back(describe(item));
  // The printed lines include the call ids, so both paths must also number the parts alike.
  EXPECT_EQ(whole, read_pieces({events}));
  EXPECT_EQ(whole.size(), elements.size() - 1);  // "{}" gives no chunk
}

class GeminiStreamOverHttp : public testing::SharedMockServer {
 protected:
  std::shared_ptr<GeminiProvider> provider() {
    // No model is given, so requests reach kStream only if the provider's default is
    // gemini-2.5-flash.
    auto made = GeminiProvider::create({.api_key = "k", .model = std::nullopt, .base_url = server().url("/v1beta")});
    // ASSERT can't be used in a function that returns a value; a thrown exception fails the test
    // just as well.
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
  std::vector<std::string> items() {
    auto stream = open_stream(*provider());
    if (!stream) throw std::runtime_error(stream.error().display());
    std::vector<std::string> out;
    for (const auto& item : drain(std::move(*stream))) out.push_back(describe(item));
    return out;
  }
  // The "/v1beta" here must match the base URL given in provider(), or the scripted route is not
  // the one requested.
  const std::string kStream = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";
};

TEST_F(GeminiStreamOverHttp, ARealisticStreamCutAtAwkwardBytes) {
  // Cuts inside "é", inside a CRLF, inside a JSON key, and every 5 bytes.
  server().add_route(wire::stream(kStream, {{"pieces", {"Hel", "lo é"}},
                                            {"tool_calls", {{{"name", "f"}, {"args", {{"x", 1}}}}, {{"name", "g"}}}},
                                            {"cuts", {"é", "\r\n\r\ndata: {", "andidates"}},
                                            {"every", 5}}));
  // "Hel" and "lo é" are parts 0 and 1, which makes the calls 2 and 3. The finishing event carries
  // an empty text, so its delta is present but empty.
  EXPECT_EQ(items(), (std::vector<std::string>{
                         R"({"delta":"Hel"})",
                         R"({"delta":"lo é"})",
                         R"({"calls":[{"args":{"x":1},"id":"gemini_call_2","name":"f"}]})",
                         R"({"calls":[{"args":null,"id":"gemini_call_3","name":"g"}]})",
                         R"({"delta":"","finish":"STOP"})",
                     }));
}

TEST_F(GeminiStreamOverHttp, AnAbortedBodyEndsWithAnErrorItem) {
  server().add_route(wire::sse(
      kStream, {{"events", {wire::data(wire::answer({wire::candidate({wire::text_part("a")})}))}}, {"abort", true}}));
  auto out = items();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"delta":"a"})");
  // Just the prefix is checked, because the rest is the transport's own wording.
  EXPECT_TRUE(out[1].starts_with("error: completion error: stream error: ")) << out[1];
}

}  // namespace
}  // namespace travik::llm::providers::gemini
