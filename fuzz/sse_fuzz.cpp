// The server-sent-event reader: any body, cut into pieces anywhere, gives chunks and error items and ends,
// never crashes, and gives the same items whatever the cut.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "llm/providers/openai/sse.h"

// Feeds one body through the decoder and the chunk reader twice, once in two pieces and once
// whole, and traps if the two lists of items differ. The input doubles as the choice of cut, so a
// saved crash file replays the same split.
extern const char* const kFuzzTargetName;
// A namespace-scope const is internal by default; the extern declaration above lets the driver
// link to this name.
const char* const kFuzzTargetName = "sse";

const std::vector<std::string>& fuzz_seeds() {
  static const std::vector<std::string> seeds = {
      "data: {\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"h\\u00e9\"},"
      "\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
      "\"id\":\"t\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\"\"}}]},\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
      "\"function\":{\"arguments\":\":1}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
      ": comment\r\nevent: x\r\ndata: [DONE]\r\n\r\n",
      "data:x\ndata: {}\ndata: {\"choices\":[]}\n\ndata: [DONE]",
  };
  return seeds;
}

namespace {

// Every item's text form, in order, from the body cut at `cut`.
std::vector<std::string> read_all(std::string_view body, std::size_t cut) {
  using namespace travik;
  llm::providers::sse::ChunkReader reader;
  Utf8Decoder decoder;
  std::vector<std::string> items;
  // Chunks are recorded only as a word, so the comparison covers their number and order and the
  // error texts, not chunk contents.
  auto drain = [&] {
    while (auto item = reader.next_chunk()) items.push_back(item->has_value() ? "chunk" : item->error().display());
  };
  for (std::string_view piece : {body.substr(0, cut), body.substr(cut)}) {
    std::string text;
    decoder.decode(piece, text);
    reader.append(text);
    drain();
  }
  // The decoder is flushed before the reader is finished, so text from an incomplete last
  // character still reaches the reader.
  std::string rest;
  decoder.finish(rest);
  reader.append(rest);
  drain();
  while (auto item = reader.finish()) items.push_back(item->has_value() ? "chunk" : item->error().display());
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The cut lies in 0 to size inclusive: a first byte of 123 with size 10 gives 123 % 11 = 2.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  if (read_all(body, cut) != read_all(body, size)) __builtin_trap();
  return 0;
}
