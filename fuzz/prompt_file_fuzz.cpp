// Prompt files: any bytes read as YAML or JSON either load or fail with an error, never crash; what loads
// is written back in both forms, and each written text loads again to the same templates.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prompts/prompt_file.h"

extern const char* const kFuzzTargetName;
const char* const kFuzzTargetName = "prompt_file";

const std::vector<std::string>& fuzz_seeds() {
  static const std::vector<std::string> seeds = {
      "prompts:\n- name: greet\n  version: '1.0'\n  role: user\n  template: Hello {{name}}!\n  description: null\n"
      "  metadata: {}\n",
      "prompts:\n  - name: a\n    role: !system\n    template: |\n      two\n      lines\n    metadata: {k: v}\n",
      R"({"prompts": [{"name": "a", "role": "user", "template": "{{x}} y", "metadata": {"k": "v"}}]})",
      R"([[["a", "2", "assistant", "t", null, {}]]])",
  };
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace travik::prompts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto format : {PromptFormat::Yaml, PromptFormat::Json}) {
    auto file = read_prompt_text(text, format);
    if (!file) {
      if (file.error().display().empty()) __builtin_trap();  // every failure says why
      continue;
    }
    for (auto written_as : {PromptFormat::Yaml, PromptFormat::Json}) {
      auto written = write_prompt_text(file->prompts, written_as);
      if (!written) continue;  // text that is not UTF-8 cannot be written as JSON
      auto again = read_prompt_text(*written, written_as);
      if (!again || again->prompts != file->prompts) __builtin_trap();
    }
  }
  return 0;
}
