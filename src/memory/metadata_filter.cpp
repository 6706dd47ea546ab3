/*
 * Decides whether an entry's metadata satisfies a filter. metadata_matches descends while both
 * sides are objects and asks only for the filter's keys; at the first pair that is not two objects
 * it hands over to json_equal, which stays exact all the way down, so objects inside arrays must
 * match in full.
 */
#include "memory/metadata_filter.h"

#include <nlohmann/json.hpp>

namespace travik::memory {
namespace {

bool json_equal(const Json& a, const Json& b);

bool number_equal(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  // Both integers: compare across the signed and unsigned representations by value.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // One side is signed, the other unsigned. The sign test must come before the cast, or -1 would
  // equal 18446744073709551615.
  const Json& signed_one = a.is_number_unsigned() ? b : a;
  const Json& unsigned_one = a.is_number_unsigned() ? a : b;
  const auto s = signed_one.get<std::int64_t>();
  return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
}

bool json_equal(const Json& a, const Json& b) {
  // Numbers go before the type test: nlohmann gives signed and unsigned integers different types,
  // and 5 may be held as either.
  if (a.is_number() && b.is_number()) return number_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding every key of a in b proves that b has no key of its own.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

bool metadata_matches(const Json& metadata, const Json& filter) {
  if (metadata.is_object() && filter.is_object()) {
    // An empty filter object runs no step and matches any metadata object.
    for (auto it = filter.begin(); it != filter.end(); ++it) {
      auto found = metadata.find(it.key());
      if (found == metadata.end() || !metadata_matches(*found, *it)) return false;
    }
    return true;
  }
  return json_equal(metadata, filter);
}

}  // namespace travik::memory
