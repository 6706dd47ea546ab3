/*
 * Renders a conversation into one string, turn by turn in the given order, then opens an assistant
 * turn for the model to fill in.
 */
#include "local/tensor_llm/prompt.h"

namespace travik::local::tensor_llm {

std::string format_prompt(const std::vector<CandleChatTurn>& turns) {
  std::string prompt;
  for (const CandleChatTurn& turn : turns) {
    if (turn.role == "system") prompt += "<|system|>\n";
    else if (turn.role == "assistant") prompt += "<|assistant|>\n";
    else prompt += "<|user|>\n";
    prompt += turn.content;
    prompt += "\n<|end|>\n";
  }
  prompt += "<|assistant|>\n";
  return prompt;
}

}  // namespace travik::local::tensor_llm
