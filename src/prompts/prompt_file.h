#pragma once
// Prompt files: a YAML or JSON document holding a list of templates, read by the registry's from_file and
// from_dir and written by to_file.
//
//   prompts:                 {"prompts": [{"name": ..., "version": ..., "role": ..., "template": ...,
//   - name: greet                          "description": ..., "metadata": {...}}]}
//     version: '1.0'
//     role: user             JSON also accepts [[template, ...]] (the one-element array form) and a
//     template: Hello!       template as the array of its six fields in order.
//     description: null
//     metadata: {}
//
// Readers compute each template's variables; writers emit the six keys in that order, description as
// null when absent, and JSON indented by two spaces.

#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "prompts/prompt_error.h"
#include "prompts/template.h"

namespace travik::prompts {

enum class PromptFormat { Yaml, Json };

struct PromptFile {
  std::vector<PromptTemplate> prompts;

  static const json::RecordSpec& json_spec();
};

// The format the file name's extension selects: "yaml" or "yml", "json" (exact, lower case; the text
// after the last dot of the name, none for a name whose only dot leads it); none for anything else.
std::optional<PromptFormat> format_for(std::string_view file_name);

// Yaml or Json errors carrying the reader's message.
[[nodiscard]] PromptResult<PromptFile> read_prompt_text(std::string_view text, PromptFormat format);

// Yaml errors when the YAML text cannot be produced.
[[nodiscard]] PromptResult<std::string> write_prompt_text(const std::vector<PromptTemplate>& templates,
                                                          PromptFormat format);

}  // namespace travik::prompts
