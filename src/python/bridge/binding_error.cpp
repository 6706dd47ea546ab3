// Texts of the binding layer's own errors.
#include "python/bridge/binding_error.h"

#include <fmt/format.h>

#include "base/debug_text.h"

namespace travik::python::bridge {

// The error's display text is stored as it is, so display() on the result puts its own prefix in
// front: a Provider error that displays as "boom" reads "LLM error: boom".
BindingError BindingError::from_travik_error(const llm::TravikError& error) {
  using K = llm::TravikError::Kind;
  // No default case, so compilers that warn about unhandled enumerators can point out a Kind
  // missing here.
  switch (error.kind()) {
    case K::Auth:
    case K::Validation: return invalid_argument(error.display());
    case K::Timeout: return timeout(error.display());
    case K::RateLimit:
    case K::Provider:
    case K::ProviderHttp:
    case K::ContentPolicy:
    case K::Unsupported:
    case K::Serialization:
    case K::Request:
    case K::Completion:
    case K::Compute:
    case K::Media:
    case K::Tool: return llm(error.display());
  }
  // Reached only by a value outside the cases above, which still becomes Llm.
  return llm(error.display());
}

std::string BindingError::display() const {
  switch (kind) {
    case Kind::Workflow: return fmt::format("Workflow error: {}", text);
    case Kind::Llm: return fmt::format("LLM error: {}", text);
    case Kind::Timeout: return fmt::format("Timeout: {}", text);
    case Kind::InvalidArgument: return fmt::format("Invalid argument: {}", text);
    case Kind::Event: return fmt::format("Event error: {}", text);
    case Kind::Serialization: return fmt::format("Serialization error: {}", text);
  }
  // Each named Kind has returned by now; any other value gives an empty string.
  return {};
}

namespace {

// Returns string literals, so the pointer stays valid after the call and nobody frees it.
const char* variant_name(BindingError::Kind kind) {
  switch (kind) {
    case BindingError::Kind::Workflow: return "Workflow";
    case BindingError::Kind::Llm: return "Llm";
    case BindingError::Kind::Timeout: return "Timeout";
    case BindingError::Kind::InvalidArgument: return "InvalidArgument";
    case BindingError::Kind::Event: return "Event";
    case BindingError::Kind::Serialization: return "Serialization";
  }
  return "";
}

}  // namespace

std::string BindingError::debug() const { return fmt::format("{}({})", variant_name(kind), debug_quoted(text)); }

}  // namespace travik::python::bridge
