// Choosing the form of a prompt file and computing the variables of what was read.
#include "prompts/prompt_file.h"

#include "prompts/prompt_file_internal.h"

namespace travik::prompts {

// Picks YAML or JSON from a file name and sends reading and writing to the matching
// implementation, passing its errors on unchanged. Reading has one step more, shared by both
// forms.
std::optional<PromptFormat> format_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // ".yaml" gives none, "a.b.json" gives Json.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto extension = file_name.substr(dot + 1);
  if (extension == "yaml" || extension == "yml") return PromptFormat::Yaml;
  if (extension == "json") return PromptFormat::Json;
  return std::nullopt;
}

PromptResult<PromptFile> read_prompt_text(std::string_view text, PromptFormat format) {
  auto file = format == PromptFormat::Yaml ? detail::read_yaml_prompts(text) : detail::read_json_prompts(text);
  if (!file) return file;
  // The readers leave the variables to this step, so templates read from either form get them the
  // same way.
  for (auto& entry : file->prompts) entry.refresh_variables();
  return file;
}

PromptResult<std::string> write_prompt_text(const std::vector<PromptTemplate>& templates, PromptFormat format) {
  if (format == PromptFormat::Json) return detail::write_json_prompts(templates);
  return detail::write_yaml_prompts(templates);
}

}  // namespace travik::prompts
