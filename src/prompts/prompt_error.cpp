// Display texts of PromptError.
#include "prompts/prompt_error.h"

namespace travik::prompts {

// Builds the message from the kind and two strings whose meaning depends on it: only the two kinds
// that name a second thing read detail_.
std::string PromptError::display() const {
  switch (kind_) {
    case Kind::MissingVariable: return "missing variable '" + subject_ + "' in template '" + detail_ + "'";
    case Kind::NotFound: return "prompt '" + subject_ + "' not found";
    case Kind::VersionNotFound: return "prompt '" + subject_ + "' version '" + detail_ + "' not found";
    case Kind::Io: return "IO error: " + subject_;
    case Kind::Yaml: return "YAML parse error: " + subject_;
    case Kind::Json: return "JSON parse error: " + subject_;
    case Kind::Validation: return "validation error: " + subject_;
  }
  // Reached only if kind_ holds a value outside the enumeration.
  return {};
}

}  // namespace travik::prompts
