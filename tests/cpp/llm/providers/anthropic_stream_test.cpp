// The Anthropic event stream: events into chunks (reader tables), then realistic transcripts over the loopback
// mock, cut at awkward bytes, with tool calls assembled from pieces and the error items that do not end it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json/writer.h"
#include "llm/pricing/registry.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "llm/providers/anthropic/anthropic_stream.h"
#include "support/anthropic_wire.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"

namespace travik::llm::providers {
namespace {

namespace wire = testing::anthropic_wire;
using anthropic::ChunkItem;
using anthropic::StreamEventReader;
using testing::drain;
using testing::MockHttp;
using testing::open_stream;

const std::string kAnthropicMessages = "/v1/messages";

// One line per item: "delta:..", "reasoning:..", "finish:..", "tool:id name arguments" or "error:..".
std::string describe(const ChunkItem& item) {
  if (!item) return "error:" + item.error().display();
  const StreamChunk& c = *item;
  // Each test gives 0 or 1, so the sum is how many kinds of payload the chunk carries. Anything
  // but exactly one, for example a delta together with a finish reason, comes out as "malformed
  // chunk" and fails the comparison instead of being half described.
  int set = c.delta.has_value() + c.reasoning_delta.has_value() + c.finish_reason.has_value() + !c.tool_calls.empty();
  if (set != 1 || !c.citations.empty() || !c.artifacts.empty()) return "malformed chunk";
  if (c.delta) return "delta:" + *c.delta;
  if (c.reasoning_delta) return "reasoning:" + *c.reasoning_delta;
  if (c.finish_reason) return "finish:" + *c.finish_reason;
  std::string out = "tool:";
  // Several calls in one chunk would run together without a separator. Arguments are written back
  // from the parsed value, so the expected text has the writer's spacing and not that of the
  // pieces that came in.
  for (const ToolCall& call : c.tool_calls)
    out += call.id + " " + call.name + " " + json::write_json_text(call.arguments.get());
  return out;
}

// Every item the reader gives for `text`, then the items of the body's end.
std::vector<std::string> read_all(const std::string& text) {
  // Appends everything at once, takes the items until there are none, and only then asks finish()
  // for what the end of the body adds. Both loops test the outer optional, not the item in it, so
  // an error item is recorded and the reading continues; only an empty optional ends a loop.
  StreamEventReader reader;
  reader.append(text);
  std::vector<std::string> out;
  while (auto item = reader.next_stream_event()) out.push_back(describe(*item));
  while (auto item = reader.finish()) out.push_back(describe(*item));
  return out;
}

// One data line with a single line feed and no blank line after it. Bodies built by joining these
// still yield one item per event, so the tables also pin that the reader takes each data line on
// its own, without waiting for the blank line that ends an event.
std::string data(const Json& payload) { return "data: " + json::write_json_text(payload) + "\n"; }

// Each row feeds a body to a fresh reader through read_all and compares the full list of items, so
// an extra item fails a row just as a missing one does. The lambdas build single events, all with
// block index 0 where an index is present.
TEST(AnthropicStreamReader, EventsAndWhatTheyYield) {
  const std::string start =
      data({{"type", "message_start"},
            {"message", {{"model", "m"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}});
  auto block_start = [](Json block) {
    return data({{"type", "content_block_start"}, {"index", 0}, {"content_block", block}});
  };
  auto delta = [](Json d) { return data({{"type", "content_block_delta"}, {"index", 0}, {"delta", d}}); };
  const std::string stop = data({{"type", "content_block_stop"}, {"index", 0}});
  // Takes Json and not a string so that a row can pass nullptr and send an explicit null stop
  // reason, which has to behave like an absent one.
  auto message_delta = [](Json reason) {
    return data({{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}});
  };
  const std::string message_stop = data({{"type", "message_stop"}});
  auto json_piece = [&](const std::string& p) { return delta({{"type", "input_json_delta"}, {"partial_json", p}}); };
  // The opening block carries an empty input object, yet the row without any pieces expects null
  // arguments: they come from the input_json_delta text alone and not from this member.
  auto tool_start = block_start({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "f"}, {"input", Json::object()}});
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> items;
  };
  // Tool input is held back until the block stops: {"ci, ty": "Par and is"} are no JSON one by
  // one, but joined they give {"city":"Paris"} in a single tool item. Text that stays incomplete,
  // such as {"a": with its 5 characters, becomes an error at column 5 and the finish after it
  // still arrives. A stop reason shows up twice, once at message_delta and again at message_stop,
  // which falls back to end_turn if none was given.
  const Case cases[] = {
      {"start, ping and framing lines yield nothing",
       "event: message_start\n" + start + ": keep-alive\n\n" + data({{"type", "ping"}}) + "data:{\"type\":\"ping\"}\n",
       {}},
      {"text block: start text dropped, deltas kept, empty too",
       block_start({{"type", "text"}, {"text", "ignored"}}) + delta({{"type", "text_delta"}, {"text", "Hi"}}) +
           delta({{"type", "text_delta"}, {"text", ""}}) + stop,
       {"delta:Hi", "delta:"}},
      {"thinking, signature and redacted",
       block_start({{"type", "thinking"}, {"thinking", ""}}) + block_start({{"type", "thinking"}, {"thinking", "Hm"}}) +
           block_start({{"type", "thinking"}}) + delta({{"type", "thinking_delta"}, {"thinking", ""}}) +
           delta({{"type", "signature_delta"}, {"signature", "sig"}}) +
           block_start({{"type", "redacted_thinking"}, {"data", "x"}}),
       {"reasoning:Hm", "reasoning:", "reasoning:[redacted]"}},
      {"tool input split mid-member",
       tool_start + json_piece("{\"ci") + json_piece("ty\": \"Par") + json_piece("is\"}") + stop,
       {R"(tool:toolu_1 f {"city":"Paris"})"}},
      {"tool without input text has null arguments", tool_start + stop, {"tool:toolu_1 f null"}},
      {"tool input that is not JSON is an error item",
       tool_start + json_piece("{\"a\":") + stop + message_delta("tool_use"),
       {"error:completion error: stream error: invalid arguments of tool call `f`: EOF while parsing a value at line 1 "
        "column 5",
        "finish:tool_use"}},
      {"input without an open tool block is dropped; stop without one yields nothing", json_piece("{}") + stop, {}},
      {"the stop reason stands at message_stop",
       message_delta("tool_use") + message_stop,
       {"finish:tool_use", "finish:tool_use"}},
      {"no stop reason: message_stop says end_turn",
       message_delta(nullptr) + data({{"type", "message_delta"}, {"delta", Json::object()}}) + message_stop,
       {"finish:end_turn"}},
      {"error event, then the stream goes on",
       data({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}) +
           delta({{"type", "text_delta"}, {"text", "after"}}),
       {"error:completion error: stream error: Overloaded", "delta:after"}},
      {"a tool block open at the end is reported",
       tool_start + json_piece("{}") + "data: {\"type\":\"ping\"}",
       {"error:completion error: stream error: tool call `f` was cut off: the stream ended before its block closed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.body), c.items) << c.name;
}

// Every bad line is followed by a good message_stop, so a row passes only if the reader reports
// the one line and then carries on with the next.
TEST(AnthropicStreamReader, LinesThatDoNotReadAreErrorItems) {
  const char* prefix = "error:completion error: stream error: failed to parse SSE event: ";
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  // Columns count from 1 within the JSON, without the "data: " prefix. In
  // {"type":"message_paused"} the key and colon take 8 characters and the quoted value 16, hence
  // column 24; in {"type":"ping"} {} the object ends at 15 and the second brace stands at 17. The
  // unknown block type, like the missing field, is reported without a position.
  const Case cases[] = {
      {"unknown event type", R"({"type":"message_paused"})",
       "unknown variant `message_paused`, expected one of `message_start`, `content_block_start`, "
       "`content_block_delta`, `content_block_stop`, `message_delta`, `message_stop`, `ping`, `error` at line 1 column "
       "24"},
      {"unknown block type", R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking`"},
      {"usage without output_tokens", R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})",
       "missing field `output_tokens`"},  // fields inside a tagged event carry no position
      {"trailing text", R"({"type":"ping"} {})", "trailing characters at line 1 column 17"},
      {"not JSON", "{not json", "key must be a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto items = read_all("data: " + c.line + "\n" + data({{"type", "message_stop"}}));
    // The stop reason is end_turn because no message_delta came before message_stop. Two items are
    // expected exactly, so a bad line may not yield a second error or leave anything for finish().
    EXPECT_EQ(items, (std::vector<std::string>{prefix + c.error, "finish:end_turn"})) << c.name;
  }
}

TEST(AnthropicStreamReader, WarningsShowOnlyAShortPrefixOfTheLine) {
  // Has to exist before the reader runs, since the warning is logged while the line is being read.
  testing::DiagCapture capture(diag::Level::warn);
  const std::string secret(200, 's');
  // The event has no error member, which makes the line unreadable and triggers the warning. The
  // returned items are ignored because only the log matters here.
  read_all("data: {\"type\":\"error\",\"text\":\"" + secret + "\"}\n");
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  // The text before the run of s is 24 characters, so a prefix of 64 leaves room for 40 of the
  // 200. The logged length is that of the whole line: 24 + 200 + 2 for the closing quote and brace
  // = 226, without "data: ".
  EXPECT_EQ(lines[0],
            "WARN travik_llm::providers::anthropic: failed to parse Anthropic SSE event error=missing field `error` "
            "data=\"{\"type\":\"error\",\"text\":\"" +
                std::string(64 - 24, 's') + "\" data_len=226");
}

TEST(AnthropicStreamReader, TheMessagesUsageRidesOnItsLastChunkPriced) {
  // The rates count per million tokens: 1000 prompt tokens at 2.0 give 0.002 and 500 completion
  // tokens at 8.0 give 0.004, together the 0.006 of the first row. The price must be registered
  // before the reader works out the cost.
  travik::llm::pricing::register_pricing("anthropic-usage-model", {2.0, 8.0});
  auto start = [](Json message) { return data({{"type", "message_start"}, {"message", message}}); };
  auto message_delta = [](Json usage) {
    Json event = {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}};
    // A null argument leaves the usage key out altogether instead of sending it as null.
    if (!usage.is_null()) event["usage"] = usage;
    return data(event);
  };
  const std::string stop = data({{"type", "message_stop"}});
  struct Case {
    const char* label;
    std::string text;
    std::optional<TokenUsage> usage;
    std::optional<double> cost;
  };
  // The output count of message_delta replaces the one from message_start and is not added to it:
  // 1 and then 500 give 500, and a total of 1500. Without a message_delta the count from the start
  // stands, so 3 + 1 = 4. An unpriced model keeps its usage but has no cost, and a message without
  // counts has no usage at all, not zeros.
  const std::vector<Case> cases = {
      {"input at the start, the output's last count at the end",
       start({{"model", "anthropic-usage-model"}, {"usage", {{"input_tokens", 1000}, {"output_tokens", 1}}}}) +
           message_delta({{"output_tokens", 500}}) + stop,
       TokenUsage{.prompt_tokens = 1000, .completion_tokens = 500, .total_tokens = 1500}, 0.006},
      {"an unpriced model", start({{"model", "m"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}) + stop,
       TokenUsage{.prompt_tokens = 3, .completion_tokens = 1, .total_tokens = 4}, std::nullopt},
      {"no counts at all", start({{"model", "m"}}) + message_delta(nullptr) + stop, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    StreamEventReader reader;
    reader.append(c.text);
    // Each item overwrites the one before, so what remains is the item of message_stop. finish()
    // is not called: usage and cost must already be there without waiting for the end of the body.
    std::optional<ChunkItem> last;
    while (auto item = reader.next_stream_event()) last = std::move(item);
    // Checks both layers, that there was an item and that it holds a chunk and not an error,
    // before the lines below dereference twice.
    ASSERT_TRUE(last && *last) << c.label;
    EXPECT_EQ((*last)->finish_reason, "end_turn") << c.label;
    EXPECT_EQ((*last)->usage, c.usage) << c.label;
    EXPECT_EQ((*last)->cost, c.cost) << c.label;
  }
}

// Runs the whole path from HTTP body to chunks, with thinking, text and a tool call in blocks 0, 1
// and 2, CRLF line ends and a comment between events. The cuts name a two-byte é, a four-byte
// emoji, the blank line between events and the end of a stop reason, so decoding may not rely on a
// chunk holding whole characters or lines.
TEST(AnthropicStream, ARealisticTranscriptCutAtAwkwardBytes) {
  MockHttp server;
  server.add_route(wire::message_stream(
      kAnthropicMessages,
      {{"events",
        R"([{"event":"message_start","data":{"type":"message_start","message":{"id":"msg_1","type":"message",
            "role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"stop_reason":null,
            "usage":{"input_tokens":25,"output_tokens":1}}}},
           {"comment":"keep-alive"},
           {"event":"content_block_start","data":{"type":"content_block_start","index":0,
            "content_block":{"type":"thinking","thinking":""}}},
           {"event":"content_block_delta","data":{"type":"content_block_delta","index":0,
            "delta":{"type":"thinking_delta","thinking":"Café?"}}},
           {"event":"content_block_stop","data":{"type":"content_block_stop","index":0}},
           {"event":"content_block_start","data":{"type":"content_block_start","index":1,
            "content_block":{"type":"text","text":""}}},
           {"event":"content_block_delta","data":{"type":"content_block_delta","index":1,
            "delta":{"type":"text_delta","text":"Olá "}}},
           {"event":"content_block_delta","data":{"type":"content_block_delta","index":1,
            "delta":{"type":"text_delta","text":"mundo 🌍"}}},
           {"event":"content_block_stop","data":{"type":"content_block_stop","index":1}},
           {"event":"content_block_start","data":{"type":"content_block_start","index":2,
            "content_block":{"type":"tool_use","id":"toolu_9","name":"get_weather","input":{}}}},
           {"event":"content_block_delta","data":{"type":"content_block_delta","index":2,
            "delta":{"type":"input_json_delta","partial_json":"{\"city\": \"Lis"}}},
           {"event":"content_block_delta","data":{"type":"content_block_delta","index":2,
            "delta":{"type":"input_json_delta","partial_json":"boa\"}"}}},
           {"event":"content_block_stop","data":{"type":"content_block_stop","index":2}},
           {"event":"message_delta","data":{"type":"message_delta","delta":{"stop_reason":"tool_use"},
            "usage":{"output_tokens":40}}},
           {"event":"message_stop","data":{"type":"message_stop"}}])"_json},
       {"line_end", "\r\n"},
       {"cuts", {"é", "🌍", "\r\n\r\n", "tool_use\""}},
       {"every", 5}}));
  // The server is declared before the provider and the stream, so it is destroyed after them and
  // outlives the connection. The route has to be in place before the stream is opened.
  auto provider = AnthropicProvider::create({.api_key = "k", .model = std::nullopt, .base_url = server.url("/v1")});
  auto stream = open_stream(**provider);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  std::vector<std::string> items;
  for (auto& item : drain(std::move(*stream))) items.push_back(describe(item));
  // The empty thinking and text of the block starts yield nothing, and the two halves of the tool
  // input join across events into one call. tool_use stands twice, from message_delta and from
  // message_stop.
  EXPECT_EQ(items, (std::vector<std::string>{"reasoning:Café?", "delta:Olá ", "delta:mundo 🌍",
                                             R"(tool:toolu_9 get_weather {"city":"Lisboa"})", "finish:tool_use",
                                             "finish:tool_use"}));
}

// Bytes that are not UTF-8 must not cost the rest of the text, and a body that stops inside a tool
// block must say so.
TEST(AnthropicStream, InvalidBytesAndAnUnfinishedBody) {
  MockHttp server;
  // "caf" + a lone 0xFF byte + "!" as a text delta, then a tool block the body never closes and a last line
  // without its line feed.
  std::string body =
      "event: content_block_delta\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"caf\xff!\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":"
      "\"lookup\"}}\n\n"
      "data: {\"type\":\"message_stop\"}";
  // The chunks travel as base64 because a lone 0xFF cannot stand in a JSON string. The cut after
  // 80 bytes falls within the first data line, right after the key "delta" and before its colon,
  // so the event can be read only once both chunks are joined.
  server.add_route(
      {{"path", kAnthropicMessages},
       {"status", 200},
       {"headers", Json::array({Json::array({"Content-Type", "text/event-stream"})})},
       {"chunks",
        {{{"data_b64", base64_encode(body.substr(0, 80))}}, {{"data_b64", base64_encode(body.substr(80))}}}}});
  auto provider = AnthropicProvider::create({.api_key = "k", .model = std::nullopt, .base_url = server.url("/v1")});
  auto stream = open_stream(**provider);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  std::vector<std::string> items;
  for (auto& item : drain(std::move(*stream))) items.push_back(describe(item));
  // The bad byte turns into U+FFFD, which is EF BF BD in UTF-8, and the text around it is kept.
  // The final message_stop has no line feed and yields no finish item, so the cut-off tool call is
  // the last thing reported. In the literal, the "!" ends the hex escape; a hex digit in its place
  // would be read as part of it.
  EXPECT_EQ(items, (std::vector<std::string>{
                       "delta:caf\xEF\xBF\xBD!",
                       "error:completion error: stream error: tool call `lookup` was cut off: the stream ended before "
                       "its block closed"}));
}

// The failure comes after the response has begun, so opening the stream still succeeds and the
// error arrives as an item behind the text already received.
TEST(AnthropicStream, ABrokenConnectionIsAnErrorItem) {
  MockHttp server;
  server.add_route(wire::message_stream(
      kAnthropicMessages,
      {{"events", {wire::block_start(0, {{"type", "text"}, {"text", ""}}), wire::text_delta(0, "Hi")}},
       {"abort", true}}));
  auto provider = AnthropicProvider::create({.api_key = "k", .model = std::nullopt, .base_url = server.url("/v1")});
  auto stream = open_stream(**provider);
  ASSERT_TRUE(stream.has_value());
  auto items = drain(std::move(*stream));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(describe(items[0]), "delta:Hi");
  // Must hold before error() is called below, which is not allowed on an item that has a value.
  // Only the kind is compared there, not the wording.
  ASSERT_FALSE(items[1].has_value());
  EXPECT_EQ(items[1].error().kind(), TravikError::Kind::Completion);
}

}  // namespace
}  // namespace travik::llm::providers
