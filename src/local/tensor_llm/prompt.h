#pragma once
// The conversation as the engine sees it, and the one prompt format it renders: "<|system|>\n",
// "<|user|>\n" (also for tool turns) or "<|assistant|>\n", the content unchanged, "\n<|end|>\n"; always
// ending with "<|assistant|>\n".

#include <string>
#include <vector>

namespace travik::local::tensor_llm {

struct CandleChatTurn {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  friend bool operator==(const CandleChatTurn&, const CandleChatTurn&) = default;
};

std::string format_prompt(const std::vector<CandleChatTurn>& turns);

}  // namespace travik::local::tensor_llm
