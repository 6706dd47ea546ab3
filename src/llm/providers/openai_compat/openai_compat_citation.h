#pragma once
// One entry of the "citations" list that web-grounded OpenAI-compatible services put in a reply message,
// as a Citation. Services disagree on the entry's shape (a bare URL, an object, anything else), so the
// reading never fails.

#include "base/json/boxed_json.h"
#include "llm/citation.h"

namespace travik::llm::providers::openai_compat {

// A string is the URL. An object gives "url" (empty when missing or not a string), "title" and "snippet"
// (each only when a string). Any other value gives its compact JSON text as the URL. The entry itself
// becomes the metadata; offsets and document id stay absent.
[[nodiscard]] Citation citation_from_json(BoxedJson entry);

}  // namespace travik::llm::providers::openai_compat
