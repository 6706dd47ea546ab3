#pragma once
// Which published encoding an OpenAI model name uses.

#include <optional>
#include <string_view>

namespace travik::llm::counting {

// The encoding name for a model: an exact name first, then the first matching name prefix; nothing when no
// entry matches.
std::optional<std::string_view> encoding_for_model(std::string_view model);

}  // namespace travik::llm::counting
