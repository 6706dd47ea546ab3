/*
 * Keeps the compiled regex behind a shared pointer to const, so copies of a FullMatch share it,
 * while full_match compiles its pattern on each call.
 */
#include "support/full_match.h"

#include <regex>

namespace travik::testing {

struct FullMatch::Compiled {
  std::regex regex;
};

FullMatch::FullMatch(const std::string& pattern)
    : compiled_(std::make_shared<const Compiled>(Compiled{std::regex(pattern)})) {}

bool FullMatch::operator()(const std::string& text) const { return std::regex_match(text, compiled_->regex); }

bool full_match(const std::string& text, const std::string& pattern) { return FullMatch(pattern)(text); }

}  // namespace travik::testing
