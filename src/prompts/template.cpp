// Placeholder scanning and rendering of prompt templates.
#include "prompts/template.h"

// Finds {{name}} placeholders with one shared PCRE2 pattern and replaces them with values.
// extract_variables turns the matches into the sorted name list that make() stores, and render
// scans the text again, using that list to decide which matches to fill. The list must therefore
// be refreshed whenever template_text changes. The width macro has to come before pcre2.h, which
// uses it to map the generic function names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace travik::prompts {

// The enum value is the index, so the name table must keep the enum's order: Assistant is 2 and
// gives "assistant".
std::string_view template_role_name(TemplateRole role) { return kTemplateRoleNames[static_cast<int>(role)]; }

llm::Role chat_role(TemplateRole role) {
  switch (role) {
    case TemplateRole::System: return llm::Role::System;
    case TemplateRole::User: return llm::Role::User;
    case TemplateRole::Assistant: return llm::Role::Assistant;
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return llm::Role::User;
}

namespace {

// Offsets are in bytes, and name is a view into the scanned text, which must outlive the
// placeholder.
struct Placeholder {
  std::size_t begin = 0;  // of the opening braces
  std::size_t end = 0;    // past the closing braces
  std::string_view name;
};

// Compiled on the first call and kept for the life of the process; later calls only read it.
const pcre2_code* placeholder_pattern() {
  // UCP makes \w the Unicode word class; MATCH_INVALID_UTF lets a text that is not valid UTF-8 be
  // scanned (its invalid bytes never match) instead of refused.
  static const pcre2_code* code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\{\{(\w+)\}\})"), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (compiled == nullptr) std::abort();  // a fixed pattern: cannot fail
    // The result is ignored because JIT only adds speed: without it pcre2_match interprets the
    // pattern.
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return compiled;
  }();
  return code;
}

// Every non-overlapping placeholder, left to right.
std::vector<Placeholder> find_placeholders(std::string_view text) {
  std::vector<Placeholder> found;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(placeholder_pattern(), nullptr), &pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(placeholder_pattern(), subject, text.size(), start, 0, match.get(), nullptr);
    // No match and a matching error both end the scan, keeping the placeholders found so far.
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    // Pair 0 is the whole match, pair 1 the name. "Hi {{name}}!" gives begin 3 and end 11, with
    // the name at bytes 5 to 9.
    found.push_back({ovector[0], ovector[1], text.substr(ovector[2], ovector[3] - ovector[2])});
    start = ovector[1];  // a match is never empty
  }
  return found;
}

}  // namespace

std::vector<std::string> extract_variables(std::string_view text) {
  std::vector<std::string> names;
  for (const auto& placeholder : find_placeholders(text)) names.emplace_back(placeholder.name);
  // unique only drops neighbours, so the sort comes first; render's binary search needs the order
  // too. "{{b}} {{a}} {{b}}" gives a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

PromptTemplate PromptTemplate::make(std::string name, std::string version, TemplateRole role, std::string template_text,
                                    std::optional<std::string> description,
                                    std::map<std::string, std::string> metadata) {
  PromptTemplate out;
  out.name = std::move(name);
  out.version = std::move(version);
  out.role = role;
  out.template_text = std::move(template_text);
  out.description = std::move(description);
  out.metadata = std::move(metadata);
  // Comes last, since it reads the template_text set above.
  out.refresh_variables();
  return out;
}

PromptResult<llm::ChatMessage> PromptTemplate::render(const std::map<std::string, std::string>& values) const {
  // Every variable is checked before text is built, so the lookup below always finds its value.
  for (const auto& variable : variables) {
    if (!values.contains(variable)) return fail(PromptError::missing_variable(variable, name));
  }
  std::string text;
  text.reserve(template_text.size());
  std::size_t copied = 0;
  for (const auto& placeholder : find_placeholders(template_text)) {
    // Only the template's own variables are filled (a stale list leaves other placeholders as written).
    const std::string placeholder_name(placeholder.name);
    // Skipping leaves `copied` where it was, so the placeholder goes out unchanged with the next
    // literal piece.
    if (!std::binary_search(variables.begin(), variables.end(), placeholder_name)) continue;
    auto value = values.find(placeholder_name);
    // For "Hi {{name}}!" and "Ada" this appends "Hi ", then "Ada", and moves `copied` to 11; the
    // tail "!" follows after the loop.
    text.append(template_text, copied, placeholder.begin - copied);
    text.append(value->second);
    copied = placeholder.end;
  }
  // A text with nothing to fill is copied whole here.
  text.append(template_text, copied);
  return llm::ChatMessage::text(chat_role(role), std::move(text));
}

const json::RecordSpec& PromptTemplate::json_spec() {
  static const json::RecordSpec spec("struct PromptTemplate",
                                     {
                                         json::field<&PromptTemplate::name>("name"),
                                         json::field<&PromptTemplate::version>("version", json::kDefault),
                                         json::field<&PromptTemplate::role>("role"),
                                         json::field<&PromptTemplate::template_text>("template"),
                                         json::field<&PromptTemplate::description>("description", json::kDefault),
                                         json::field<&PromptTemplate::metadata>("metadata", json::kDefault),
                                     },
                                     json::ShortArray::elements_read);
  return spec;
}

}  // namespace travik::prompts
