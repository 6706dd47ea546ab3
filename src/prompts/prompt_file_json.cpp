// The JSON form of prompt files: the strict record reader, and the indented writer.
#include <nlohmann/json.hpp>

#include "prompts/prompt_file.h"
#include "prompts/prompt_file_internal.h"

namespace travik::prompts {

// Reads prompt files through a declared record layout and writes them by assembling the text by
// hand, which fixes the key order and indentation. Only the strings go through the JSON library,
// for quoting and escaping. Failures of either direction come back as Json errors.
const json::RecordSpec& PromptFile::json_spec() {
  // Built on the first call and shared by later ones.
  static const json::RecordSpec spec("struct PromptFile", {json::field<&PromptFile::prompts>("prompts")});
  return spec;
}

namespace detail {

PromptResult<PromptFile> read_json_prompts(std::string_view text) {
  auto file = json::from_json_text<PromptFile>(text);
  if (!file) return fail(PromptError::json(file.error().display()));
  return std::move(*file);
}

namespace {

// Text that is not valid UTF-8 cannot be written as JSON: the writer throws, and the caller reports it.
std::string json_string(std::string_view text) { return Json(std::string(text)).dump(); }

std::string write_json_text(const std::vector<PromptTemplate>& templates) {
  // The general path would put a line break inside the empty brackets.
  if (templates.empty()) return "{\n  \"prompts\": []\n}";
  std::string out = "{\n  \"prompts\": [\n";
  for (std::size_t template_idx = 0; template_idx < templates.size(); ++template_idx) {
    const auto& entry = templates[template_idx];
    out += "    {\n";
    out += "      \"name\": " + json_string(entry.name) + ",\n";
    out += "      \"version\": " + json_string(entry.version) + ",\n";
    out += "      \"role\": " + json_string(template_role_name(entry.role)) + ",\n";
    out += "      \"template\": " + json_string(entry.template_text) + ",\n";
    out +=
        "      \"description\": " + (entry.description ? json_string(*entry.description) : std::string("null")) + ",\n";
    // Empty metadata stays on one line for the same reason.
    if (entry.metadata.empty()) {
      out += "      \"metadata\": {}\n";
    } else {
      out += "      \"metadata\": {\n";
      std::size_t written = 0;
      for (const auto& [key, value] : entry.metadata) {
        out += "        " + json_string(key) + ": " + json_string(value);
        // Counts the pair just written: of two, the first gives 1 < 2 and a comma, the second 2 <
        // 2 and none.
        out += ++written < entry.metadata.size() ? ",\n" : "\n";
      }
      out += "      }\n";
    }
    out += template_idx + 1 < templates.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

}  // namespace

PromptResult<std::string> write_json_prompts(const std::vector<PromptTemplate>& templates) {
  // One string that cannot be encoded fails the whole write, and the text built so far is
  // discarded.
  try {
    return write_json_text(templates);
  } catch (const Json::exception& error) {
    return fail(PromptError::json(error.what()));
  }
}

}  // namespace detail
}  // namespace travik::prompts
