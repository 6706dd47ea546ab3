// Context-window sizes by model name.
#include "llm/counting/context_window.h"

namespace travik::llm::counting {

// Matching is by substring, so names such as "openai/gpt-4.1-mini" also resolve; "gpt-5" and an
// empty name hold none of the parts and get 128000.
std::uint64_t get_context_window(std::string_view model) {
  const auto has = [model](std::string_view part) { return model.find(part) != std::string_view::npos; };
  if (has("gpt-4.1")) return 1048576;
  if (has("gpt-4o")) return 128000;
  if (has("o3") || has("o4") || has("claude")) return 200000;
  if (has("gemini-2.5") || has("gemini-2.0")) return 1048576;
  return 128000;
}

}  // namespace travik::llm::counting
