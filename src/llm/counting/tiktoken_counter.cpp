// Exact token counts of texts and message lists.
#include "llm/counting/tiktoken_counter.h"

#include <fmt/format.h>

#include "llm/counting/context_window.h"
#include "llm/counting/encoding_registry.h"
#include "llm/counting/estimate.h"
#include "llm/counting/model_encodings.h"

namespace travik::llm::counting {
namespace {

// Added once per list, so an empty list counts as 3.
constexpr std::uint64_t kReplyPriming = 3;

// Gives both ways creation can fail, no table entry and a failed load, the same leading text, with
// the model name in it.
TravikError unknown_model(std::string_view model, std::string_view reason) {
  return TravikError::unsupported(fmt::format("Unknown model for token counting: {}: {}", model, reason));
}

}  // namespace

// The table lookup comes first, so a name without an entry fails before any rank file is read or
// downloaded.
LlmResult<TiktokenCounter> TiktokenCounter::create(std::string_view model) {
  const auto encoding_name = encoding_for_model(model);
  if (!encoding_name) return fail(unknown_model(model, fmt::format("No tokenizer found for model {}", model)));
  auto bpe = load_encoding(*encoding_name);
  if (!bpe) {
    // load_encoding fails only with Unsupported; its text is the reason.
    const auto* refused = bpe.error().get_if<TravikError::Unsupported>();
    return fail(unknown_model(model, refused ? refused->message : bpe.error().display()));
  }
  // For example, "gpt-3.5-turbo" gets 4 and "gpt-4o" gets 3.
  const std::int32_t per_message = model.starts_with("gpt-3.5") ? 4 : 3;
  return TiktokenCounter(std::move(*bpe), get_context_window(model), per_message);
}

std::uint64_t TiktokenCounter::count_tokens(std::string_view text) const { return bpe_->count_tokens(text); }

// Each string is encoded on its own, so no token spans two fields. With an overhead of 3, a
// message whose role takes 1 token and whose text takes 2 gives 3 + 1 + 2, plus 3 for the list: 9.
std::uint64_t TiktokenCounter::count_message_tokens(std::span<const MessageText> messages) const {
  std::uint64_t total = 0;
  const auto add = [&](std::uint64_t n) { total = saturating_add(total, n); };
  for (const auto& message : messages) {
    add(static_cast<std::uint64_t>(tokens_per_message_));
    add(count_tokens(message.role));
    if (message.text) add(count_tokens(*message.text));
    if (message.tool_call_id) add(count_tokens(*message.tool_call_id));
    for (const auto& call : message.tool_calls) {
      add(count_tokens(call.name));
      add(count_tokens(call.arguments_json));
    }
  }
  return saturating_add(total, kReplyPriming);
}

std::uint64_t TiktokenCounter::remaining_tokens(std::span<const MessageText> messages) const {
  const std::uint64_t count = count_message_tokens(messages);
  // A count equal to the window also leaves 0; the test keeps the unsigned subtraction from
  // wrapping.
  return count > context_window_ ? 0 : context_window_ - count;
}

}  // namespace travik::llm::counting
