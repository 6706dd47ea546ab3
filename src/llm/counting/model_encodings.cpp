// The model-name tables of the published OpenAI encodings.
#include "llm/counting/model_encodings.h"

#include <array>
#include <utility>

namespace travik::llm::counting {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Names here are matched whole, and no name appears twice, so the order of rows does not affect
// the result. Bare names such as "o1" need a row of their own, since the prefix "o1-" does not
// match them. The right-hand values must be names that load_encoding knows, or creating a counter
// for that model fails.
constexpr std::array kExactNames = std::to_array<Entry>({
    {"o1", "o200k_base"},
    {"o3", "o200k_base"},
    {"o4", "o200k_base"},
    {"gpt-5", "o200k_base"},
    {"gpt-4.1", "o200k_base"},
    {"chatgpt-4o-latest", "o200k_base"},
    {"gpt-4o", "o200k_base"},
    {"gpt-4", "cl100k_base"},
    {"gpt-3.5-turbo", "cl100k_base"},
    {"gpt-3.5", "cl100k_base"},
    {"gpt-35-turbo", "cl100k_base"},
    {"davinci-002", "cl100k_base"},
    {"babbage-002", "cl100k_base"},
    {"text-embedding-ada-002", "cl100k_base"},
    {"text-embedding-3-small", "cl100k_base"},
    {"text-embedding-3-large", "cl100k_base"},
    {"text-davinci-003", "p50k_base"},
    {"text-davinci-002", "p50k_base"},
    {"text-davinci-001", "r50k_base"},
    {"text-curie-001", "r50k_base"},
    {"text-babbage-001", "r50k_base"},
    {"text-ada-001", "r50k_base"},
    {"davinci", "r50k_base"},
    {"curie", "r50k_base"},
    {"babbage", "r50k_base"},
    {"ada", "r50k_base"},
    {"code-davinci-002", "p50k_base"},
    {"code-davinci-001", "p50k_base"},
    {"code-cushman-002", "p50k_base"},
    {"code-cushman-001", "p50k_base"},
    {"davinci-codex", "p50k_base"},
    {"cushman-codex", "p50k_base"},
    {"text-davinci-edit-001", "p50k_edit"},
    {"code-davinci-edit-001", "p50k_edit"},
    {"text-similarity-davinci-001", "r50k_base"},
    {"text-similarity-curie-001", "r50k_base"},
    {"text-similarity-babbage-001", "r50k_base"},
    {"text-similarity-ada-001", "r50k_base"},
    {"text-search-davinci-doc-001", "r50k_base"},
    {"text-search-curie-doc-001", "r50k_base"},
    {"text-search-babbage-doc-001", "r50k_base"},
    {"text-search-ada-doc-001", "r50k_base"},
    {"code-search-babbage-code-001", "r50k_base"},
    {"code-search-ada-code-001", "r50k_base"},
    {"gpt2", "gpt2"},
    {"gpt-2", "gpt2"},
});

// Checked in this order; the first prefix that matches wins.
constexpr std::array kPrefixes = std::to_array<Entry>({
    {"o1-", "o200k_base"},
    {"o3-", "o200k_base"},
    {"o4-", "o200k_base"},
    {"gpt-5-", "o200k_base"},
    {"gpt-4.5-", "o200k_base"},
    {"gpt-4.1-", "o200k_base"},
    {"chatgpt-4o-", "o200k_base"},
    {"gpt-4o-", "o200k_base"},
    {"gpt-4-", "cl100k_base"},
    {"gpt-3.5-turbo-", "cl100k_base"},
    {"gpt-35-turbo-", "cl100k_base"},
    {"gpt-oss-", "o200k_harmony"},
    {"ft:gpt-4o", "o200k_base"},
    {"ft:gpt-4", "cl100k_base"},
    {"ft:gpt-3.5-turbo", "cl100k_base"},
    {"ft:davinci-002", "cl100k_base"},
    {"ft:babbage-002", "cl100k_base"},
});

}  // namespace

// The returned view points at a string literal in the tables, so it stays valid after the model
// string is gone. Both passes are case-sensitive: "GPT-4o" finds nothing.
std::optional<std::string_view> encoding_for_model(std::string_view model) {
  for (const auto& [name, encoding] : kExactNames) {
    if (name == model) return encoding;
  }
  // Reached only when no whole name matched. "gpt-4o-mini" skips "gpt-4.1-" and stops at
  // "gpt-4o-", giving o200k_base. Order matters where one prefix begins another: "ft:gpt-4o-mini"
  // also starts with "ft:gpt-4", so the longer prefix must stay first or the result would become
  // cl100k_base.
  for (const auto& [prefix, encoding] : kPrefixes) {
    if (model.starts_with(prefix)) return encoding;
  }
  // A bare "gpt-4.5" ends here, as its only row needs the trailing dash.
  return std::nullopt;
}

}  // namespace travik::llm::counting
