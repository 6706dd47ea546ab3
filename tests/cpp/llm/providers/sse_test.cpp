// The OpenAI-format server-sent-event reader over fake bodies: lines, chunk records, tool-call assembly,
// character decoding across pieces, and the error items.
#include "llm/providers/openai/sse.h"

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "llm/pricing/registry.h"
#include "net/http/sse/line_buffer.h"
#include "support/run_task.h"
#include "base/json/fwd.h"

using travik::llm::AsyncStream;
using travik::llm::StreamChunk;
using travik::llm::providers::sse::ChunkItem;
using travik::llm::providers::sse::SseChunkStream;
using travik::net::http::ByteStream;
using travik::net::http::ChunkResult;
using travik::net::http::sse::LineBuffer;
using travik::testing::run;

namespace {

// One item in a form that compares and prints whole: "error: {display}", or the chunk's set fields.
std::string describe(const ChunkItem& item) {
  // A failed item is reduced to its display text, so the error cases below pin the exact wording,
  // including the line and column in it.
  if (!item) return "error: " + item.error().display();
  const StreamChunk& chunk = *item;
  std::string out = "chunk";
  // Dumping the text as JSON puts quotes around it and escapes what is inside. An empty delta
  // therefore prints as `delta=""` and stays distinct from a chunk with no delta, which prints
  // nothing here.
  if (chunk.delta) out += " delta=" + travik::Json(*chunk.delta).dump();
  if (chunk.finish_reason) out += " finish=" + *chunk.finish_reason;
  for (const auto& call : chunk.tool_calls) {
    // The arguments are printed from the parsed value, not from the text that was streamed. A call
    // whose argument text was empty shows `null`, and fragments `[1,` and `2]` show as `[1,2]`.
    out += " call=" + call.id + "/" + call.name + "/" + call.arguments.get().dump();
  }
  if (chunk.usage) {
    // The order is prompt, completion, total, reasoning: `1000/500/1500/7` means 7 reasoning
    // tokens. A count the body did not send shows as 0, as in `2/3/5/0`.
    out += " usage=" + std::to_string(chunk.usage->prompt_tokens) + "/" +
           std::to_string(chunk.usage->completion_tokens) + "/" + std::to_string(chunk.usage->total_tokens) + "/" +
           std::to_string(chunk.usage->reasoning_tokens);
  }
  if (chunk.cost) out += " cost=" + travik::Json(*chunk.cost).dump();
  // These fields are not expected from this reader in any case here. Setting one changes the
  // printed form, so a plain `chunk` in an expected list also proves that reasoning and citations
  // were not passed on.
  if (chunk.reasoning_delta || !chunk.citations.empty() || !chunk.artifacts.empty()) out += " (unexpected fields)";
  return out;
}

// The stream is taken by value so that the coroutine frame owns it across its suspensions. With a
// reference, a temporary stream passed in by the caller could be gone by the time the coroutine
// resumes.
asio::awaitable<std::vector<std::string>> collect(AsyncStream<ChunkItem> stream) {
  std::vector<std::string> items;
  while (auto item = co_await stream.next()) items.push_back(describe(*item));
  co_return items;
}

// Each wait followed by every item already at hand, as a consumer that pays per hand-over reads.
asio::awaitable<std::vector<std::string>> collect_bursts(AsyncStream<ChunkItem> stream) {
  std::vector<std::string> items;
  // Only an empty result from `next` ends the reading. An empty `try_next` merely means nothing is
  // at hand right now, so control returns to the outer wait instead of finishing.
  while (auto item = co_await stream.next()) {
    items.push_back(describe(*item));
    while (auto more = stream.try_next()) items.push_back(describe(*more));
  }
  co_return items;
}

// Each element plays one arrival from the transport, either bytes or an error, so the caller
// decides exactly where the body is cut. The result holds the items in the order they came, errors
// included.
std::vector<std::string> read_pieces(std::vector<ChunkResult> pieces) {
  return run(collect(SseChunkStream::open(ByteStream::from_items(std::move(pieces)))));
}

// The whole body arrives as a single piece, which makes this the plain reading that split bodies
// are compared with.
std::vector<std::string> read_body(std::string body) { return read_pieces({ChunkResult(std::move(body))}); }

// The finest possible split: each multibyte character, each CRLF pair and each `data:` prefix
// arrives in parts, so anything the reader fails to carry from one piece to the next shows up as a
// different item list.
std::vector<std::string> read_byte_by_byte(const std::string& body) {
  std::vector<ChunkResult> pieces;
  for (char c : body) pieces.emplace_back(std::string(1, c));
  return read_pieces(std::move(pieces));
}

// A realistic body: a keep-alive comment, an event name, CRLF and LF endings, a data line without its space,
// a usage-only chunk, a non-ASCII text, two tool calls whose arguments arrive in interleaved fragments, the
// finish reason, a malformed chunk after it, and the end marker.
const std::string kWireBody =
    ": keep-alive\r\n"
    "\r\n"
    "event: message\r\n"
    "data: {\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
    "\"content\":\"\"},\"finish_reason\":null}]}\r\n"
    "\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Gr\xC3\xBC\xC3\x9F"
    "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x91\x8D\"},\"finish_reason\":null}]}\r\n\r\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"not read\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3}}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":null,\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
    "\"type\":\"function\",\"function\":{\"name\":\"get_weather\",\"arguments\":\"\"}}]}}]}\n\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"city\\\":\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_2\",\"function\":{\"name\":"
    "\"get_time\",\"arguments\":\"{}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
    "\"\\\"Z\xC3\xBCrich\\\"}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":null}}]}\n\n"
    "data: [DONE]";

// The items of `kWireBody` in order. The usage-only line yields none, because its choices are
// empty, and the four bare chunks are the four tool-call fragments, whose calls wait for the
// finish reason. The last item's column counts from the first byte of the payload, after `data: `:
// in `{"choices":[{"delta":{"tool_calls":null`, the final `l` is byte 39.
const std::vector<std::string> kWireItems = {
    "chunk delta=\"\"",
    "chunk delta=\"Gr\xC3\xBC\xC3\x9F"
    "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x91\x8D\"",
    "chunk",
    "chunk",
    "chunk",
    "chunk",
    "chunk finish=tool_calls call=call_1/get_weather/{\"city\":\"Z\xC3\xBCrich\"} call=call_2/get_time/{}",
    "error: completion error: stream error: failed to parse SSE chunk: invalid type: null, expected a sequence at "
    "line 1 column 39",
};

// The same body must give equal item lists read whole, byte by byte and cut once at each possible
// offset. Equality covers the order and the error text, so an error position that depended on
// piece boundaries would fail too.
TEST(SseChunkStream, SameItemsWhateverTheSplit) {
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::string> items;
  };
  std::vector<std::string> with_done = kWireItems;
  // The end marker adds one chunk that repeats the last finish reason. It carries no calls, since
  // the earlier finishing chunk already took them, and the malformed line in between does not
  // disturb the remembered reason.
  with_done.push_back("chunk finish=tool_calls");
  const std::vector<Case> cases = {
      {"[DONE] with its line feed", kWireBody + "\n", with_done},
      {"[DONE] without a line feed is a partial line, discarded", kWireBody, kWireItems},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_body(c.body), c.items);
    EXPECT_EQ(read_byte_by_byte(c.body), c.items);
    // The bounds are inclusive on purpose: a cut at 0 or at the full size makes one of the two
    // pieces empty, which checks that an empty piece neither ends the stream nor produces an item.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      EXPECT_EQ(read_pieces({c.body.substr(0, cut), c.body.substr(cut)}), c.items) << "split at byte " << cut;
    }
  }
}

// Taking items through `try_next` as well as `next` must not reorder, lose or duplicate any, also
// when an error item stands between two chunks that come from the same piece.
TEST(SseChunkStream, ItemsAtHandComeInTheSameOrder) {
  std::vector<std::string> with_done = kWireItems;
  with_done.push_back("chunk finish=tool_calls");
  const std::string body = kWireBody + "\n";
  // Steps of 7 sample the offsets rather than visiting each one; the test above already covers
  // each cut for the plain way of reading.
  for (std::size_t cut = 0; cut <= body.size(); cut += 7) {
    std::vector<ChunkResult> pieces = {body.substr(0, cut), body.substr(cut)};
    EXPECT_EQ(run(collect_bursts(SseChunkStream::open(ByteStream::from_items(std::move(pieces))))), with_done)
        << "split at byte " << cut;
  }
}

// Each body is read in one piece, and its whole item list is compared. A line that fails to parse
// gives one error item and reading goes on with the next line, so several cases put a good line
// after a bad one.
TEST(SseChunkStream, BodiesAndTheirItems) {
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::string> items;
  };
  // Columns in the expected errors are 1-based and count bytes of the payload. In
  // `{"choices":[{"delta":{"content":"t`, the `t` is byte 34, so the raw tab after it is reported
  // at 35. For the lone carriage return, the object ends at 39, the return at 40 counts as white
  // space, and the `d` of the second `data:` is the trailing character at 41. In the last case the
  // cut-off sequence `E2 82` becomes one replacement character, not two.
  const std::vector<Case> cases = {
      {"two deltas, then [DONE] carries the reported stop",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n"
       "data: [DONE]\n\n",
       {"chunk delta=\"Hel\"", "chunk delta=\"lo\" finish=stop", "chunk finish=stop"}},
      {"lines that repeat the one before but for their text, finish reason or model",
       "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n"
       "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"\"},\"finish_reason\":null}]}\n"
       "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"b c\"},\"finish_reason\":null}]}\n"
       "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"d\"},\"finish_reason\":\"stop\"}]}\n"
       "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"e\"},\"finish_reason\":\"stop\"}]}\n"
       "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"f\"},\"finish_reason\":null}]}\n"
       "data: {\"model\":\"n\",\"choices\":[{\"delta\":{\"content\":\"g\"},\"finish_reason\":null}]}\n"
       "data: {\"model\":\"n\",\"choices\":[{\"delta\":{\"content\":null},\"finish_reason\":null}]}\n"
       "data: {\"model\":\"n\",\"choices\":[{\"delta\":{\"content\":\"h\"},\"finish_reason\":null}]}\n",
       {"chunk delta=\"a\"", "chunk delta=\"\"", "chunk delta=\"b c\"", "chunk delta=\"d\" finish=stop",
        "chunk delta=\"e\" finish=stop", "chunk delta=\"f\"", "chunk delta=\"g\"", "chunk", "chunk delta=\"h\""}},
      {"a repeated line whose text holds quotes, escapes or control characters is read whole",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"length\"},"
       "{\"delta\":{\"content\":\"b\"},\"finish_reason\":null}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\\\"y\\n\"},\"finish_reason\":null}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"t\tu\"},\"finish_reason\":null}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"z\"},\"finish_reason\":null}]}\n",
       {"chunk delta=\"a\"", "chunk delta=\"a\" finish=length", "chunk delta=\"x\\\"y\\n\"",
        "error: completion error: stream error: failed to parse SSE chunk: control character (\\u0000-\\u001F) "
        "found while parsing a string at line 1 column 35",
        "chunk delta=\"z\""}},
      {"[DONE] without any finish reason says stop",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: [DONE]\n",
       {"chunk delta=\"a\"", "chunk finish=stop"}},
      {"[DONE] keeps the last finish reason reported",
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\ndata: [DONE]\n",
       {"chunk finish=length", "chunk finish=length"}},
      {"lines after [DONE] are still read",
       "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n",
       {"chunk finish=stop", "chunk delta=\"late\""}},
      {"a lone carriage return does not end a line",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\rdata: [DONE]\n",
       {"error: completion error: stream error: failed to parse SSE chunk: trailing characters at line 1 column 41"}},
      {"white space around the line and the payload",
       " \tdata:   {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}  \r\n",
       {"chunk delta=\"x\""}},
      {"Unicode white space around the line and the payload",
       "\xC2\xA0"
       "data: {\"choices\":[{\"delta\":{\"content\":\"u\"}}]}\xE2\x80\xA8\n"
       "data: \xE3\x80\x80{\"choices\":[{\"delta\":{\"content\":\"v\"}}]}\xC2\xA0\n",
       {"chunk delta=\"u\"", "chunk delta=\"v\""}},
      {"\"data:\" and \"data: \" with nothing after them are skipped", "data:\ndata: \ndata:  \n", {}},
      {"other fields and comments are skipped", "id: 7\nretry: 100\nevent: x\n:data: [DONE]\n", {}},
      {"a chunk with empty choices yields nothing, whatever it carries",
       "data: {\"choices\":[],\"usage\":{\"total_tokens\":9},\"x\":[1,{}]}\n",
       {}},
      {"only the first choice is read",
       "data: {\"choices\":[{\"delta\":{\"content\":\"one\"}},{\"delta\":{\"content\":\"two\"}}]}\n",
       {"chunk delta=\"one\""}},
      {"null content and finish reason give a chunk without them",
       "data: {\"model\":null,\"choices\":[{\"delta\":{\"content\":null},\"finish_reason\":null}]}\n",
       {"chunk"}},
      {"reasoning and citations are read and not passed on",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\",\"reasoning\":null,\"citations\":[1,\"a\"]}}]}\n",
       {"chunk"}},
      {"a missing choices fails that chunk only",
       "data: {\"id\":\"c\"}\ndata: {\"choices\":[{\"delta\":{\"content\":\"next\"}}]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: missing field `choices` at line 1 "
        "column 10",
        "chunk delta=\"next\""}},
      {"null tool_calls is refused",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":null}}]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: invalid type: null, expected a sequence "
        "at line 1 column 39"}},
      {"null citations is refused",
       "data: {\"choices\":[{\"delta\":{\"citations\":null}}]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: invalid type: null, expected a sequence "
        "at line 1 column 38"}},
      {"a missing delta",
       "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: missing field `delta` at line 1 column "
        "36"}},
      {"a record of the wrong kind",
       "data: {\"choices\":[{\"delta\":[]}]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: invalid length 0, expected struct "
        "OaiStreamDelta with 5 elements at line 1 column 23"}},
      {"a chunk that is not an object",
       "data: 42\n",
       {"error: completion error: stream error: failed to parse SSE chunk: invalid type: integer `42`, expected "
        "struct OaiStreamChunk at line 1 column 2"}},
      {"a repeated key",
       "data: {\"choices\":[],\"choices\":[]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: duplicate field `choices` at line 1 "
        "column 23"}},
      {"an index out of range",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":-1}]}}]}\n",
       {"error: completion error: stream error: failed to parse SSE chunk: invalid value: integer `-1`, expected "
        "u32 at line 1 column 47"}},
      {"a trailing partial line is discarded",
       "data: {\"choices\":[{\"delta\":{\"content\":\"kept\"}}]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"cut",
       {"chunk delta=\"kept\""}},
      {"invalid bytes become replacement characters",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF"
       "b\xE2\x82\"}}]}\n",
       {"chunk delta=\"a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body(c.body), c.items) << c.label;
}

// Lines that repeat the one before but for their text (read by a shortcut) give the same items wherever the body
// is cut, inside a character of their text too, and a transport error after any byte ends the items there.
TEST(SseChunkStream, RepeatedLinesReadTheSameWhateverTheSplit) {
  // `finish` is pasted in as raw JSON, so a string must bring its own quotes: `"\"stop\""` gives a
  // reason, while the default stays the literal null. `text` is pasted unescaped as well and must
  // not hold quotes or backslashes.
  auto line = [](const std::string& text, const std::string& finish = "null") {
    return "data: {\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text +
           "\"},\"finish_reason\":" + finish + "}]}\n\n";
  };
  // The order matters: the text goes empty, then multibyte, then the finish reason changes for one
  // line and changes back. Each change tests that a line differing in more than its text is not
  // taken for a repeat, and that repeats are recognised again afterwards.
  const std::string body = line("a") + line("") + line("caf\xC3\xA9 \xE2\x98\x95") + line("b c") +
                           line("d", "\"stop\"") + line("e") + line("\xF0\x9F\x91\x8D") + line("e") +
                           "data: [DONE]\n\n";
  // The last item says stop because of the `d` line. The lines after it have a null finish reason,
  // and null does not clear the reason the stream remembers.
  const std::vector<std::string> items = {
      "chunk delta=\"a\"",
      "chunk delta=\"\"",
      "chunk delta=\"caf\xC3\xA9 \xE2\x98\x95\"",
      "chunk delta=\"b c\"",
      "chunk delta=\"d\" finish=stop",
      "chunk delta=\"e\"",
      "chunk delta=\"\xF0\x9F\x91\x8D\"",
      "chunk delta=\"e\"",
      "chunk finish=stop",
  };
  // The uncut readings come first, so that a failure here points to the reading of lines itself
  // and not to one particular cut.
  EXPECT_EQ(read_body(body), items);
  EXPECT_EQ(read_byte_by_byte(body), items);
  const std::string reset = "error: completion error: stream error: connection reset by peer";
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    EXPECT_EQ(read_pieces({body.substr(0, cut), body.substr(cut)}), items);
    EXPECT_EQ(run(collect_bursts(SseChunkStream::open(
                  ByteStream::from_items(std::vector<ChunkResult>{body.substr(0, cut), body.substr(cut)})))),
              items);
    // The items of the lines complete before the error, then the error.
    std::vector<std::string> until_error = read_body(body.substr(0, cut));
    // The prefix read alone is a valid expectation for two reasons: an unfinished line is dropped
    // both at the end of a body and at an error, and this body leaves no calls or usage pending
    // that would add a closing chunk. At the last cut the prefix already includes the `[DONE]`
    // item, and the error still follows it.
    until_error.push_back(reset);
    // The third piece holds the rest of the body. If reading went on after the error, its lines
    // would add items and the comparison would fail.
    EXPECT_EQ(
        read_pieces({body.substr(0, cut), ChunkResult(std::unexpect, "connection reset by peer"), body.substr(cut)}),
        until_error);
  }
}

// Argument text is gathered per call over many lines and parsed only when the calls are handed
// out: on a finish reason, on `[DONE]`, or at the end of the body. Until then each fragment line
// gives a bare chunk, so the number of leading `chunk` items equals the number of fragment lines
// before that point.
TEST(SseChunkStream, ToolCallsAreAssembledAndYieldedOnce) {
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::string> items;
  };
  // `call` is the JSON text of one element of `tool_calls`. The raw strings below keep the inner
  // escapes as they go over the wire, so `"{\"a\":1}"` is a JSON string whose content is itself
  // JSON.
  auto fragment = [](std::string call) {
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + call + "]}}]}\n";
  };
  // The delta is empty, so whatever calls appear on this line's chunk were gathered from earlier
  // lines.
  const std::string finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n";
  // Columns in argument errors count within the joined argument text, not within the line: `{"a":`
  // ends after 5 bytes, hence column 5, and in `{} {}` the second value starts at column 4. A bad
  // call costs only itself: its error item comes first, and the chunk after it still carries the
  // finish reason and the calls that did parse.
  const std::vector<Case> cases = {
      {"empty argument text gives null arguments",
       fragment(R"({"index":0,"id":"c1","function":{"name":"now","arguments":""}})") + finish,
       {"chunk", "chunk finish=tool_calls call=c1/now/null"}},
      {"name and whole arguments together, without an id",
       fragment(R"({"index":0,"function":{"name":"add","arguments":"{\"a\":1}"}})") + finish,
       {"chunk", "chunk finish=tool_calls call=/add/{\"a\":1}"}},
      {"fragments without an index continue the last call",
       fragment(R"({"id":"c1","function":{"name":"f","arguments":"[1,"}})") +
           fragment(R"({"function":{"arguments":"2]"}})") + finish,
       {"chunk", "chunk", "chunk finish=tool_calls call=c1/f/[1,2]"}},
      {"a call that never gets a name is left out",
       fragment(R"({"index":0,"id":"c1","function":{"arguments":"{}"}})") + finish,
       {"chunk", "chunk finish=tool_calls"}},
      {"the calls ride on the chunk with the finish reason, whatever it says",
       fragment(R"({"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}})") +
           "data: {\"choices\":[{\"delta\":{\"content\":\"done\"},\"finish_reason\":\"stop\"}]}\n",
       {"chunk", "chunk delta=\"done\" finish=stop call=c1/f/{}"}},
      {"a fragment in the finishing chunk itself is part of its call",
       fragment(R"({"index":0,"id":"c1","function":{"name":"f","arguments":"[1"}})") +
           "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"]\"}}]},"
           "\"finish_reason\":\"tool_calls\"}]}\n",
       {"chunk", "chunk finish=tool_calls call=c1/f/[1]"}},
      {"[DONE] carries calls that no finish reason took",
       fragment(R"({"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}})") + "data: [DONE]\n",
       {"chunk", "chunk finish=stop call=c1/f/{}"}},
      {"a body that ends without a finish reason yields its calls in a last chunk",
       fragment(R"({"index":0,"id":"c1","function":{"name":"f","arguments":"{\"x\""}})") +
           fragment(R"({"index":0,"function":{"arguments":":true}"}})"),
       {"chunk", "chunk", "chunk call=c1/f/{\"x\":true}"}},
      {"arguments that are not one JSON value give an error item before their chunk",
       fragment(R"({"index":0,"id":"c1","function":{"name":"bad","arguments":"{\"a\":"}})") +
           fragment(R"({"index":1,"id":"c2","function":{"name":"good","arguments":"{}"}})") + finish,
       {"chunk", "chunk",
        "error: completion error: stream error: invalid arguments of tool call `bad`: EOF while parsing a value at "
        "line 1 column 5",
        "chunk finish=tool_calls call=c2/good/{}"}},
      {"two values are not one",
       fragment(R"({"index":0,"id":"c1","function":{"name":"f","arguments":"{} {}"}})") + finish,
       {"chunk",
        "error: completion error: stream error: invalid arguments of tool call `f`: trailing characters at line 1 "
        "column 4",
        "chunk finish=tool_calls"}},
      {"calls after a finish start afresh",
       fragment(R"({"index":0,"id":"c1","function":{"name":"f","arguments":"1"}})") + finish +
           fragment(R"({"index":0,"id":"c2","function":{"name":"g","arguments":"2"}})") + finish,
       {"chunk", "chunk finish=tool_calls call=c1/f/1", "chunk", "chunk finish=tool_calls call=c2/g/2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body(c.body), c.items) << c.label;
}

// Usage does not ride on the line that brought it. It is held back and put on the closing chunk,
// which comes from `[DONE]` or, without that, from the end of the body. A stream with usage and no
// `[DONE]` therefore gets an extra chunk that has no finish reason.
TEST(SseChunkStream, TheStreamsUsageRidesOnItsLastChunkPriced) {
  // The prices are per million tokens, input first. With the counts below that makes 1000 * 2 /
  // 1000000 + 500 * 8 / 1000000 = 0.002 + 0.004 = 0.006.
  travik::llm::pricing::register_pricing("sse-usage-model", {2.0, 8.0});
  // Both lines carry `"usage":null`, which must count as no usage. The last case reads them
  // without a usage chunk and expects no usage on the closing item.
  const std::string content =
      "data: {\"model\":\"sse-usage-model\",\"choices\":[{\"delta\":{\"content\":\"a\"},"
      "\"finish_reason\":null}],\"usage\":null}\n\n"
      "data: {\"model\":\"sse-usage-model\",\"choices\":[{\"delta\":{},"
      "\"finish_reason\":\"stop\"}],\"usage\":null}\n\n";
  // The choices are empty, so this line yields no item of its own; only its counts and their price
  // show up later.
  const std::string usage =
      "data: {\"model\":\"sse-usage-model\",\"choices\":[],\"usage\":{\"prompt_tokens\":1000,"
      "\"completion_tokens\":500,\"total_tokens\":1500,"
      "\"completion_tokens_details\":{\"reasoning_tokens\":7}}}\n\n";
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::string> items;
  };
  // A model without registered prices still reports its usage, just without a cost. A usage of the
  // wrong shape is dropped without an error item, unlike a wrong type inside the choices, which
  // fails its line.
  const std::vector<Case> cases = {
      {"usage chunk, then [DONE]",
       content + usage + "data: [DONE]\n\n",
       {"chunk delta=\"a\"", "chunk finish=stop", "chunk finish=stop usage=1000/500/1500/7 cost=0.006"}},
      {"usage chunk, and the body ends without [DONE]",
       content + usage,
       {"chunk delta=\"a\"", "chunk finish=stop", "chunk usage=1000/500/1500/7 cost=0.006"}},
      {"usage on the finishing chunk itself",
       "data: {\"model\":\"unpriced-model\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
       "\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3,\"total_tokens\":5}}\n\ndata: [DONE]\n\n",
       {"chunk finish=stop", "chunk finish=stop usage=2/3/5/0"}},
      {"a usage that is no usage record is ignored",
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":\"many\"}}\n\ndata: [DONE]\n\n",
       {"chunk finish=stop"}},
      {"no usage, no usage field",
       content + "data: [DONE]\n\n",
       {"chunk delta=\"a\"", "chunk finish=stop", "chunk finish=stop"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_body(c.body), c.items) << c.label;
    EXPECT_EQ(read_byte_by_byte(c.body), c.items) << c.label;
  }
}

TEST(SseChunkStream, ALineLeavesNothingOfItsFieldsToTheNext) {
  // Each line's fields are its own, also after a line that failed part-way through.
  travik::llm::pricing::register_pricing("sse-partial-model", {2.0, 8.0});
  // The first line is built so that its model and usage come before the bad content: they have
  // been read by the time the 5 at byte 129 makes the line fail. The later lines then leave out
  // one field after another, so anything left over from an earlier line would appear in their
  // items.
  const std::string body =
      "data: {\"model\":\"sse-partial-model\",\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9,"
      "\"total_tokens\":18},\"choices\":[{\"delta\":{\"content\":5}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"length\"}]}\n\n"
      "data: {\"choices\":[{\"delta\":{}}]}\n\n"
      "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3},\"choices\":[]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\n"
      "data: [DONE]\n\n";
  for (const auto& items : {read_body(body), read_byte_by_byte(body)}) {
    // Six data lines give five items, as the usage line has empty choices. This has to be an
    // assertion that stops the test, because the checks below index into the list.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0],
              "error: completion error: stream error: failed to parse SSE chunk: invalid type: integer `5`, "
              "expected a string at line 1 column 129");
    EXPECT_EQ(items[1], "chunk delta=\"b\" finish=length");
    // The line before reported `length`, and this one has no finish reason. The reason must not
    // stay behind in the record that lines are read into, even though the stream remembers it for
    // its closing chunk.
    EXPECT_EQ(items[2], "chunk");
    EXPECT_EQ(items[3], "chunk delta=\"c\"");
    // The usage is 1/2/3 from the later line, not 9/9/18 from the line that failed. There is no
    // cost either: the only model named in this body is on the failed line, and it has a price, so
    // a cost here would mean that model had been kept.
    EXPECT_EQ(items[4], "chunk finish=length usage=1/2/3/0");
  }
}

// The cap limits one line, not the body, and its line feed is not counted. Passing it is final:
// one error item, then the end, unlike a line that merely fails to parse.
TEST(SseChunkStream, ALineLongerThanTheCapEndsTheStream) {
  auto read_capped = [](std::vector<ChunkResult> pieces, std::uint64_t cap) {
    return run(collect(SseChunkStream::open(ByteStream::from_items(std::move(pieces)), cap)));
  };
  // Without the feed the line is exactly 45 bytes, the cap used for all the cases, so it is the
  // longest line that may pass.
  const std::string ok = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";  // 46 bytes with its feed
  const std::string too_long = "error: completion error: stream error: streamed event exceeds the limit of 45 bytes";
  struct Case {
    const char* label;
    std::vector<ChunkResult> pieces;
    std::vector<std::string> items;
  };
  std::vector<Case> cases;
  cases.push_back({"lines at the cap pass", {ChunkResult(ok + ok)}, {"chunk delta=\"a\"", "chunk delta=\"a\""}});
  // The unfinished line stands at 30 bytes after the second piece and at 60 after the third, where
  // it fails without waiting for a line feed. The good line in the fourth piece is never read.
  cases.push_back(
      {"an endless line fails once it passes the cap, and nothing follows",
       {ChunkResult(ok), ChunkResult(std::string(30, 'x')), ChunkResult(std::string(30, 'x')), ChunkResult(ok)},
       {"chunk delta=\"a\"", too_long}});
  // The good line at the front of the piece gives no item, although it is complete: a piece
  // holding an overlong line yields only the error. Compare the case above, where the good line
  // came in a piece of its own and was handed out.
  cases.push_back({"a long line inside one piece fails too",
                   {ChunkResult(ok + "data: " + std::string(60, ' ') + "\n" + ok)},
                   {too_long}});
  // Pieces that each fit under the cap: what follows a piece's last line feed counts on into the next piece.
  const std::string x10(10, 'x'), feed_then_20 = std::string(10, 'x') + "\n" + std::string(20, 'x');
  // The first line is 10 + 10 = 20 bytes. The second starts after the feed with 20 bytes and gains
  // 25, which makes 45 and just passes. Neither is a data line, so only the last line gives an
  // item. A count that did not restart at the feed would reach 65 and fail.
  cases.push_back({"a line carried over pieces may reach the cap",
                   {ChunkResult(x10), ChunkResult(feed_then_20), ChunkResult(std::string(25, 'x') + "\n" + ok)},
                   {"chunk delta=\"a\""}});
  // Here the second line is 20 + 26 = 46 bytes. No single piece holds that much of it, so the
  // excess is found only if the carried 20 bytes are counted.
  cases.push_back({"a line carried over pieces fails one byte past the cap",
                   {ChunkResult(x10), ChunkResult(feed_then_20), ChunkResult(std::string(26, 'x') + "\n" + ok)},
                   {too_long}});
  // The middle piece ends one line with 26 bytes, feed included, and begins the next with 10. The
  // body is 92 bytes in all, about twice the cap, and still passes because each line is counted on
  // its own.
  cases.push_back(
      {"a line split over small pieces",
       {ChunkResult(ok.substr(0, 20)), ChunkResult(ok.substr(20) + ok.substr(0, 10)), ChunkResult(ok.substr(10))},
       {"chunk delta=\"a\"", "chunk delta=\"a\""}});
  // The pieces are moved out, so the loop variable cannot be const and a case can be read only
  // once.
  for (auto& c : cases) EXPECT_EQ(read_capped(std::move(c.pieces), 45), c.items) << c.label;
}

// The half line before the error is dropped without a parse error of its own, and the piece after
// the error is not read.
TEST(SseChunkStream, TransportErrorIsAnItemAndTheBodyEnds) {
  auto items = read_pieces({
      ChunkResult("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"choi"),
      ChunkResult(std::unexpect, "connection reset by peer"),
      ChunkResult("data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n"),
  });
  EXPECT_EQ(items, (std::vector<std::string>{"chunk delta=\"a\"",
                                             "error: completion error: stream error: connection "
                                             "reset by peer"}));
}

// A body whose source would report the same failure for ever: the stream still ends after one error item.
class FailingSource final : public ByteStream::Source {
 public:
  // The source never reports an end, so the stream can finish only if the reader stops after an
  // error. If it asked again, the test would not fail but run on without end.
  asio::awaitable<std::optional<ChunkResult>> next() override {
    co_return std::optional<ChunkResult>(ChunkResult(std::unexpect, "read failed"));
  }
};

TEST(SseChunkStream, RepeatedTransportFailureEndsAfterOneItem) {
  auto items = run(collect(SseChunkStream::open(ByteStream(std::make_unique<FailingSource>()))));
  EXPECT_EQ(items, (std::vector<std::string>{"error: completion error: stream error: read failed"}));
}

// A body that records the chunks handed back to it.
class ReturningSource final : public ByteStream::Source {
 public:
  // The two lists belong to the caller and must outlive the stream that owns this source. They are
  // how the test sees what happened, since the source itself is destroyed along with the stream.
  ReturningSource(std::vector<std::string> pieces, std::vector<const void*>* handed_out,
                  std::vector<const void*>* handed_back)
      : pieces_(std::move(pieces)), handed_out_(handed_out), handed_back_(handed_back) {}
  asio::awaitable<std::optional<ChunkResult>> next() override {
    if (next_ == pieces_.size()) co_return std::nullopt;
    std::string piece = std::move(pieces_[next_++]);
    // A piece is identified by the address of its characters. That survives the moves only when
    // the string keeps its text on the heap; a string short enough to be stored inside the object
    // would get a new address on each move. Pieces given to this source must therefore be long.
    handed_out_->push_back(static_cast<const void*>(piece.data()));
    co_return std::optional<ChunkResult>(std::move(piece));
  }
  // Only the address is noted, to be compared later and not read through: the memory is released
  // when `chunk` goes out of scope here.
  void give_back(std::string chunk) override { handed_back_->push_back(static_cast<const void*>(chunk.data())); }

 private:
  std::vector<std::string> pieces_;
  // Index of the next piece to hand out. The entries before it have been moved from, so they must
  // not be read again.
  std::size_t next_ = 0;
  std::vector<const void*>* handed_out_;
  std::vector<const void*>* handed_back_;
};

// Every piece of the body goes back to the body once read, its room for a later piece; the items are those of
// the body read whole.
TEST(SseChunkStream, EachPieceGoesBackToTheBodyOnceRead) {
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"a long enough piece of text\"}}]}\n\n";
  std::string body;
  std::vector<std::string> pieces;
  for (int idx = 0; idx < 4; ++idx) {
    // Each pair of pieces holds two lines, with the second line cut after 20 bytes. The reader
    // must thus carry the start of a line over while giving back the piece it came in. All the
    // pieces are well past the length a string stores inside itself, which the address comparison
    // relies on.
    pieces.push_back(line + line.substr(0, 20));
    pieces.push_back(line.substr(20));
    body += line + line;
  }
  std::vector<const void*> handed_out, handed_back;
  auto items = run(collect(SseChunkStream::open(
      ByteStream(std::make_unique<ReturningSource>(std::move(pieces), &handed_out, &handed_back)))));
  EXPECT_EQ(items, read_body(body));
  // Equal lists mean that each piece came back exactly once, in the order handed out, and in its
  // own storage rather than as a copy.
  EXPECT_EQ(handed_back, handed_out);
}

TEST(SseLineBuffer, LinesComeOutWholeAcrossAppends) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  // Each line is copied into a string of its own before anything more is appended, so the final
  // comparison does not depend on how long a returned line stays valid.
  auto drain = [&] {
    while (auto line = buffer.next_line()) lines.emplace_back(*line);
  };
  buffer.append("one\ntw");
  drain();
  // The rest `tw` has no line feed yet. The buffer counts as not empty although it has no line to
  // give, which is how a caller can tell that text is pending.
  EXPECT_FALSE(buffer.empty());
  // This completes `two`, adds an empty line, which `next_line` does report, and leaves `thr`
  // waiting.
  buffer.append("o\n\nthr");
  drain();
  buffer.append("ee");
  drain();
  buffer.append("\n");
  drain();
  EXPECT_TRUE(buffer.empty());
  // Clearing drops an unfinished line entirely: the buffer is empty afterwards, and `partial` is
  // not among the lines compared at the end.
  buffer.append("partial");
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.next_line(), std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
}

// Lines for a reader that skips empty ones: the same lines less the empty ones, however the text is cut, an empty
// line whose line feed comes in a later piece included; a line of white space is not empty.
TEST(SseLineBuffer, FilledLinesLeaveOutTheEmptyOnesAcrossAppends) {
  const std::string text = "\n\none\n\ntwo\n\n\n\nthree\r\n\r\nfour\n \nfive\n\nsix";
  // Only a line feed ends a line here, so a carriage return before it stays part of the line. That
  // is why `three\r` keeps its ending and the blank CRLF line comes out as `\r` instead of being
  // skipped.
  const std::vector<std::string> expected = {"one", "two", "three\r", "\r", "four", " ", "five"};
  auto read = [](const std::vector<std::string>& pieces) {
    LineBuffer buffer;
    std::vector<std::string> lines;
    for (const std::string& piece : pieces) {
      buffer.append(piece);
      while (auto line = buffer.next_filled_line()) lines.emplace_back(*line);
    }
    EXPECT_FALSE(buffer.empty());  // "six" waits for its line feed
    return lines;
  };
  EXPECT_EQ(read({text}), expected);
  // With single bytes, the line feed of an empty line always arrives alone. The buffer then has to
  // skip it with no other text at hand and report no line for that piece.
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  EXPECT_EQ(read(bytes), expected);
  // The two-piece cuts include the ends, where one append is empty, and the offsets inside runs of
  // line feeds, where the skipping stops at the end of one piece and must go on in the next.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(read({text.substr(0, cut), text.substr(cut)}), expected) << "cut at byte " << cut;
  }
}

}  // namespace
