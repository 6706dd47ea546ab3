/*
 * Checks the characters and shape of host text without parsing it as an address, so "[dead]"
 * passes as a bracketed host.
 */
#include "net/url/url_parts.h"

namespace travik::net::url {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_host_label(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

bool is_url_host(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '[') {
    // At least one character must stand between the brackets, so "[]" fails.
    if (text.size() < 3 || text.back() != ']') return false;
    for (char c : text.substr(1, text.size() - 2)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    return true;
  }
  // Unsigned, so the 0x80 test lets non-ASCII bytes through; as negative chars they would compare
  // below it and be refused.
  for (unsigned char c : text) {
    if (!is_alnum(static_cast<char>(c)) && c != '.' && c != '-' && c != '_' && c < 0x80) return false;
  }
  return true;
}

}  // namespace travik::net::url
