#pragma once
// Best-effort context-window sizes by model name.

#include <cstdint>
#include <string_view>

namespace travik::llm::counting {

// The context window of a model in tokens: case-sensitive substring tests in a fixed order, the first that holds
// decides; 128000 when none does. Order matters: "gpt-4.1" before "gpt-4o", and "o3" matches anywhere.
std::uint64_t get_context_window(std::string_view model);

}  // namespace travik::llm::counting
