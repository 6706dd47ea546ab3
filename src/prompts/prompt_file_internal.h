#pragma once
// The two forms of prompt files, shared inside the prompts component by prompt_file.cpp.

#include <string>
#include <string_view>
#include <vector>

#include "prompts/prompt_file.h"

namespace travik::prompts::detail {

[[nodiscard]] PromptResult<PromptFile> read_json_prompts(std::string_view text);
[[nodiscard]] PromptResult<std::string> write_json_prompts(const std::vector<PromptTemplate>& templates);

[[nodiscard]] PromptResult<PromptFile> read_yaml_prompts(std::string_view text);
[[nodiscard]] PromptResult<std::string> write_yaml_prompts(const std::vector<PromptTemplate>& templates);

}  // namespace travik::prompts::detail
