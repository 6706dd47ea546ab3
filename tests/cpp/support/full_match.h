#pragma once
// Whole-text regular expression matches for tests. std::regex's templates take seconds to instantiate, so they
// are compiled once, in full_match.cpp, instead of in every batch of tests that checks a text's form.

#include <memory>
#include <string>

namespace travik::testing {

// An ECMAScript pattern compiled once, matched against whole texts.
class FullMatch {
 public:
  explicit FullMatch(const std::string& pattern);
  bool operator()(const std::string& text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// Whether the whole of text matches the ECMAScript pattern.
bool full_match(const std::string& text, const std::string& pattern);

}  // namespace travik::testing
