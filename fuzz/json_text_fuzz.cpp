// The strict JSON text reader: any bytes either parse or fail with an error, never crash; what parses writes
// back to text that parses to the same value; a record read (a completion request, the widest field list)
// either succeeds or fails with an error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "llm/completion.h"

extern const char* const kFuzzTargetName;
const char* const kFuzzTargetName = "json_text";

const std::vector<std::string>& fuzz_seeds() {
  static const std::vector<std::string> seeds = {
      R"({"messages":[{"role":"user","content":"hi"}],"temperature":0.7,"max_tokens":5})",
      R"({"a":[1,-2,3.5e10,true,false,null,"\u00e9\ud83d\ude00"],"b":{"c":{}}})",
      R"([{"x":"\"\\\/\b\f\n\r\t"},18446744073709551615,-9223372036854775808])",
      "  {\"k\" : [ ] }\n",
  };
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace travik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  const bool parsed = json::parse_json(text, value).has_value();
  if (parsed) {
    Json again;
    if (!json::parse_json(json::write_json_text(value), again) || again != value) __builtin_trap();
  }
  auto request = json::from_json_text<llm::CompletionRequest>(text);
  if (!request && request.error().display().empty()) __builtin_trap();  // every failure says why
  return 0;
}
