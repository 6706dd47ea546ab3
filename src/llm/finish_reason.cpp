/*
 * Maps a provider's stop text to a fixed kind, and a kind back to text. Parsing scans a word table
 * in which several spellings may share one kind, while naming indexes a second table by the kind's
 * number. Text without a row stays in the object and is returned as its value.
 */
#include "llm/finish_reason.h"

#include <array>
#include <utility>

namespace travik::llm {
namespace {

// Indexed by the number of the Kind, so the entries must keep the enum's order.
constexpr std::array<std::string_view, 10> kCategoryNames = {"stop",   "length",   "tool_calls",    "content_filter",
                                                             "safety", "end_turn", "stop_sequence", "max_tokens",
                                                             "error",  "other"};

using Kind = FinishReason::Kind;

constexpr std::pair<std::string_view, Kind> kProviderWords[] = {
    {"stop", Kind::stop},
    {"length", Kind::length},
    {"tool_calls", Kind::tool_calls},
    {"tool_use", Kind::tool_calls},
    {"function_call", Kind::tool_calls},
    {"content_filter", Kind::content_filter},
    {"safety", Kind::safety},
    {"recitation", Kind::safety},
    {"end_turn", Kind::end_turn},
    {"stop_sequence", Kind::stop_sequence},
    {"max_tokens", Kind::max_tokens},
    {"error", Kind::error},
};

}  // namespace

FinishReason FinishReason::from_provider_string(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [word, kind] : kProviderWords) {
    if (lowered == word) return FinishReason(kind);
  }
  return other(std::move(lowered));
}

std::string_view FinishReason::category_name() const { return kCategoryNames[static_cast<std::size_t>(kind_)]; }

// For `other` the view points into this object and must not outlive it; the remaining names are
// static.
std::string_view FinishReason::value_text() const {
  return kind_ == Kind::other ? std::string_view(other_) : category_name();
}

}  // namespace travik::llm
