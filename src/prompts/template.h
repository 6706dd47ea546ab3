#pragma once
// Prompt templates: a named, versioned text with {{variable}} placeholders and a chat role. Rendering
// fills the placeholders and gives one ChatMessage with the template's role. The registry and prompt
// files keep copies of these records.
//
// A placeholder is two opening braces, one or more word characters (Unicode letters, marks, digits and
// connector punctuation), two closing braces: '{{ name }}', '{{}}' and '{{a-b}}' are plain text.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "llm/chat_message.h"
#include "prompts/prompt_error.h"

namespace travik::prompts {

// Values 0, 1, 2 are part of the contract (the Python enum's integers).
enum class TemplateRole { System, User, Assistant };

inline constexpr std::string_view kTemplateRoleNames[] = {"system", "user", "assistant"};

std::string_view template_role_name(TemplateRole role);
llm::Role chat_role(TemplateRole role);

// The placeholder names of a text, sorted by bytes and without repeats.
std::vector<std::string> extract_variables(std::string_view text);

// JSON and YAML (prompt files): {"name", "version" ("1.0" when missing), "role", "template",
// "description" (null: none), "metadata" ({} when missing)}, or the array form of those six in order.
// `variables` is never read or written; make() and the file readers compute it.
struct PromptTemplate {
  std::string name;
  std::string version = "1.0";
  TemplateRole role = TemplateRole::User;
  std::string template_text;  // "template" in files
  std::optional<std::string> description;
  std::map<std::string, std::string> metadata;  // free-form, not interpreted
  std::vector<std::string> variables;           // extract_variables(template_text)

  static PromptTemplate make(std::string name, std::string version, TemplateRole role, std::string template_text,
                             std::optional<std::string> description = {},
                             std::map<std::string, std::string> metadata = {});

  // Recomputes `variables` from the text.
  void refresh_variables() { variables = extract_variables(template_text); }

  // Substitutes every placeholder in one pass over the template text: an inserted value is never searched
  // again, so a value holding '{{other}}' stays as written and cannot pull another variable into the
  // prompt. Fails with MissingVariable for the first name (in sorted order) the map lacks; values for
  // names the template does not use are ignored.
  [[nodiscard]] PromptResult<llm::ChatMessage> render(const std::map<std::string, std::string>& values) const;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;
};

}  // namespace travik::prompts

namespace travik::json {
template <>
struct EnumNames<prompts::TemplateRole> {
  static constexpr auto& names = prompts::kTemplateRoleNames;
};
}  // namespace travik::json
