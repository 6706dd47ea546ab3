/*
 * Reads one citation entry by testing for a string, then an object, and otherwise storing the
 * serialized JSON as the URL, so no shape is rejected.
 */
#include "llm/providers/openai_compat/openai_compat_citation.h"

#include <nlohmann/json.hpp>

#include "base/json/writer.h"

namespace travik::llm::providers::openai_compat {
namespace {

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Citation citation_from_json(BoxedJson entry) {
  Citation citation;
  const Json& value = entry.get();
  if (value.is_string()) {
    citation.url = value.get<std::string>();
  } else if (value.is_object()) {
    citation.url = string_member(value, "url").value_or("");
    citation.title = string_member(value, "title");
    citation.snippet = string_member(value, "snippet");
  } else {
    citation.url = json::write_json_text(value);
  }
  // Moved last because `value` refers into `entry`, and each branch above still reads through that
  // reference.
  citation.metadata = std::move(entry);
  return citation;
}

}  // namespace travik::llm::providers::openai_compat
