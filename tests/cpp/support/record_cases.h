#pragma once
// Helpers for the reading tables of the record tests: each read becomes one text (the record written back, or the
// error), so a table row is just the input and that text.
//
// Two forms are in use. Tables over one source compare "ok <written text>" or the error's display() (with the
// position when the source was text). Tables that read every input both from a Json value and from text compare
// "ok: <written text>" or the bare error message, which both sources mostly word alike.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace travik::testing {

// --- One source, display texts ---------------------------------------------------------------------------

struct Case {
  std::string input;
  std::string expected;  // "ok <written text>" or the exact display text
};

template <class T>
std::string outcome(const Result<T, json::JsonError>& read) {
  if (!read) return read.error().display();
  return "ok " + json::to_json_text(*read).value();
}

template <class T>
std::string read_text(std::string_view text) {
  return outcome(json::from_json_text<T>(text));
}

template <class T>
std::string read_value(std::string_view text) {
  return outcome(json::from_json_value<T>(Json::parse(text)));
}

// --- Both sources, error messages ------------------------------------------------------------------------

// `Target` names the record type a row reads (each test file has its own enum of them).
template <class Target>
struct TargetCase {
  Target target;
  std::string input;
  // "ok: <written text>" for a successful read (the record written back), or the exact error message.
  std::string expected;
  // Where reading text words the error differently; empty: the same as from a value.
  std::string text_expected = {};
};

// check: a successful read is also written, read back and compared with the first (needs operator==).
enum class RoundTrip { skip, check };

template <class T, RoundTrip kRoundTrip = RoundTrip::skip>
std::string message_outcome(const Result<T, json::JsonError>& read) {
  if (!read) return read.error().message();
  auto text = json::to_json_text(*read);
  if (!text) return "write failed: " + text.error().message();
  if constexpr (kRoundTrip == RoundTrip::check) {
    auto again = json::from_json_text<T>(*text);
    if (!again || !(*again == *read)) return "round trip changed the record: " + *text;
  }
  return "ok: " + *text;
}

template <class T, RoundTrip kRoundTrip = RoundTrip::skip>
std::string read_both(const std::string& input, bool from_text) {
  if (from_text) return message_outcome<T, kRoundTrip>(json::from_json_text<T>(input));
  Json value;
  if (auto st = json::parse_json(input, value); !st) return "bad test input: " + st.error().display();
  return message_outcome<T, kRoundTrip>(json::from_json_value<T>(value));
}

// Reads every row from a Json value and from text; read_as(target, input, from_text) picks the record type.
template <class Target, class ReadAs>
void check_both_sources(const std::vector<TargetCase<Target>>& cases, ReadAs read_as) {
  for (const TargetCase<Target>& c : cases) {
    EXPECT_EQ(read_as(c.target, c.input, false), c.expected) << "from a value: " << c.input;
    EXPECT_EQ(read_as(c.target, c.input, true), c.text_expected.empty() ? c.expected : c.text_expected)
        << "from text: " << c.input;
  }
}

}  // namespace travik::testing
