/*
 * Walks a reference one component at a time and stops at the first that is refused.
 */
#include "local/hub_reference.h"

namespace travik::local {
namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_hub_component(std::string_view component) {
  if (component.empty() || !is_alnum(component.front())) return false;
  if (component.find("..") != std::string_view::npos) return false;
  for (char c : component) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_hub_reference(std::string_view reference) {
  if (reference.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = reference.find('/', start);
    // Without a further slash the count is huge and substr cuts it to the rest. A trailing slash,
    // as in "a/", leaves an empty component, which is refused.
    if (!is_hub_component(reference.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace travik::local
