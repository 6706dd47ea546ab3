/*
 * Reads environment variables as copied text or as decimal numbers, the number reader building on
 * the text reader.
 */
#include "base/env.h"

#include <cerrno>
#include <cstdlib>

namespace travik {

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> env_u64(std::string_view name) {
  const auto value = env_value(name);
  if (!value) return std::nullopt;
  const char* begin = value->c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  const unsigned long long n = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace travik
