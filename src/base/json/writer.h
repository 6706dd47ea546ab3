#pragma once
// Writing JSON. Records write themselves to an Encoder in declaration order; the encoder decides the
// output: compact text (TextEncoder), indented text (PrettyTextEncoder), an in-memory Json value
// (ValueEncoder, whose objects then sort their keys), or another target such as Python objects.
//
// Texts: compact, no spaces; strings escape only `"`, `\`, and control characters below 0x20 (\n,
// \r, \t, \b, \f short, others \u00xx), everything else raw UTF-8; floats in shortest round-trip form
// (1.0, 0.699999988079071, 1e-7, 1e16); NaN and infinities are written as null.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/fwd.h"

namespace travik::json {

class Encoder {
 public:
  virtual ~Encoder() = default;

  virtual void begin_object() = 0;
  virtual void key(std::string_view name) = 0;  // then exactly one value
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;

  virtual void write_null() = 0;
  virtual void write_bool(bool value) = 0;
  virtual void write_u64(std::uint64_t value) = 0;
  virtual void write_i64(std::int64_t value) = 0;
  virtual void write_f64(double value) = 0;  // non-finite: null
  void write_f32(float value) { write_f64(static_cast<double>(value)); }
  virtual void write_string(std::string_view value) = 0;
  virtual void write_value(const Json& value) = 0;

  // A record that cannot be written reports here; the first failure is kept and the output is
  // discarded by the caller. Writing may go on (the output is simply not used).
  void fail(JsonError error) {
    if (!error_) error_ = std::move(error);
  }
  const std::optional<JsonError>& error() const { return error_; }

 private:
  std::optional<JsonError> error_;
};

// Compact JSON text appended to a string.
class TextEncoder final : public Encoder {
 public:
  explicit TextEncoder(std::string& out) : out_(out) {}

  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void write_null() override;
  void write_bool(bool value) override;
  void write_u64(std::uint64_t value) override;
  void write_i64(std::int64_t value) override;
  void write_f64(double value) override;
  void write_string(std::string_view value) override;
  void write_value(const Json& value) override;

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  std::string& out_;
  bool need_comma_ = false;
};

// Text laid out with `indent` spaces per level: each member and element on its own line, ": " after a key,
// empty objects and arrays as {} and []. Indent 0 gives the compact text. A signed exponent writes floats
// in exponent form with an explicit sign (1e+16, 1.5e-7). Json values keep their own key order.
class PrettyTextEncoder final : public Encoder {
 public:
  struct Layout {
    unsigned indent = 2;
    bool signed_exponent = false;
  };
  PrettyTextEncoder(std::string& out, Layout layout) : out_(out), layout_(layout) {}

  void begin_object() override { open('{'); }
  void key(std::string_view name) override;
  void end_object() override { close('}'); }
  void begin_array() override { open('['); }
  void end_array() override { close(']'); }
  void write_null() override;
  void write_bool(bool value) override;
  void write_u64(std::uint64_t value) override;
  void write_i64(std::int64_t value) override;
  void write_f64(double value) override;
  void write_string(std::string_view value) override;
  void write_value(const Json& value) override;
  // A value that another writer already laid out the same way from depth 0, re-indented to this depth.
  void write_laid_out(std::string_view text);

 private:
  void open(char bracket);
  void close(char bracket);
  void element();  // before any value: after a key it stays on the key's line
  void newline();
  std::string& out_;
  Layout layout_;
  std::size_t depth_ = 0;
  bool first_ = true;  // nothing written yet at this level
  bool after_key_ = false;
  bool started_ = false;
};

// Builds a Json value. Holds the value under construction; take() moves it out.
class ValueEncoder final : public Encoder {
 public:
  ValueEncoder();
  ~ValueEncoder() override;

  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void write_null() override;
  void write_bool(bool value) override;
  void write_u64(std::uint64_t value) override;
  void write_i64(std::int64_t value) override;
  void write_f64(double value) override;
  void write_string(std::string_view value) override;
  void write_value(const Json& value) override;

  void take(Json& out);

 private:
  Json& slot();
  struct State;
  std::unique_ptr<State> state_;
};

// Compact text of a Json value (keys in the value's sorted order). Deep values are written without
// recursion.
std::string write_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);
// A JSON string literal with the escapes above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace travik::json
