// Decoder over JSON text. Follows the strict reader's rules: whitespace is space, tab, line feed and
// carriage return; positions are (line from 1, bytes consumed on that line); scalar errors are placed
// after the value, structure errors after the structure's end; a reader error raised between two
// decoder calls gets the position where the enclosing structure ends.
//
// The same class reads a captured span a second time ("content" mode): no positions, variant tags may
// be given as their index, and enums and arrays follow the in-memory rules.
//
// One file on purpose: every read shares the scanner state (index, depth budget, open frames), and
// splitting the parser would put that state behind another interface on the hot path.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "base/json/decoder.h"
#include "base/json/valid_text.h"

namespace travik::json {
namespace {

// Reads JSON text through one cursor over borrowed bytes, which moves only forward except when
// content mode counts an enum's members and goes back. A caller opens a structure, walks it with
// next_key or next_element, and hands its result to the matching end call, which closes the frame;
// for objects and arrays that call also places an error that has no position yet. Whole values go
// through parse_any, which can build a Json tree, or ignore_value, which steps over them without
// building anything. read_tagged and capture check a value's text, then hand out its span for a
// fresh decoder to read again, so the text must outlive what they return.
enum class Code {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

// Sorts the codes into two kinds: eof for text that stopped too early, and syntax for text that is
// wrong as it stands. The switch has no default, so a code added to the enum without a case here
// ends up with the generic text at the bottom.
JsonError make_code_error(Code code) {
  using K = JsonError::Kind;
  switch (code) {
    case Code::eof_list: return {K::eof, "EOF while parsing a list"};
    case Code::eof_object: return {K::eof, "EOF while parsing an object"};
    case Code::eof_string: return {K::eof, "EOF while parsing a string"};
    case Code::eof_value: return {K::eof, "EOF while parsing a value"};
    case Code::expected_colon: return {K::syntax, "expected `:`"};
    case Code::expected_list_comma_or_end: return {K::syntax, "expected `,` or `]`"};
    case Code::expected_object_comma_or_end: return {K::syntax, "expected `,` or `}`"};
    case Code::expected_ident: return {K::syntax, "expected ident"};
    case Code::expected_value: return {K::syntax, "expected value"};
    case Code::invalid_escape: return {K::syntax, "invalid escape"};
    case Code::invalid_number: return {K::syntax, "invalid number"};
    case Code::number_out_of_range: return {K::syntax, "number out of range"};
    case Code::invalid_unicode: return {K::syntax, "invalid unicode code point"};
    case Code::control_character:
      return {K::syntax, "control character (\\u0000-\\u001F) found while parsing a string"};
    case Code::key_must_be_string: return {K::syntax, "key must be a string"};
    case Code::lone_leading_surrogate: return {K::syntax, "lone leading surrogate in hex escape"};
    case Code::trailing_comma: return {K::syntax, "trailing comma"};
    case Code::trailing_characters: return {K::syntax, "trailing characters"};
    case Code::unexpected_end_of_hex_escape: return {K::syntax, "unexpected end of hex escape"};
    case Code::recursion_limit: return {K::syntax, "recursion limit exceeded"};
  }
  return {K::syntax, "invalid JSON"};
}

// The end of the run of string bytes from `i` that need no attention: up to the next quote, backslash or control
// character. Eight bytes at a time while none of them is one (the word tests never miss one; a false alarm only
// hands the rest to the byte loop).
std::size_t plain_string_end(const unsigned char* p, std::size_t i, std::size_t n) {
  // Subtracting one from a zero byte sets its high bit, and the `& ~x` drops bytes whose high bit
  // was set already. The XOR turns the wanted character into that zero byte: a quote gives 0x00,
  // then 0xFF, a hit, while 'a' gives 0x43, then 0x42, no hit. Control characters are found by
  // subtracting 0x20 instead: a line feed gives 0xEA, which keeps its high bit, and UTF-8 bytes
  // from 0x80 up are masked out.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    // memcpy makes the load legal at any alignment, since a string can start at any byte of the
    // text.
    std::memcpy(&word, p + i, 8);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t found =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word);
    // Leaves i at the start of the suspicious word, so the byte loop below finds the exact
    // position.
    if ((found & kHighs) != 0) break;
  }
  while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) ++i;
  // Equals n when the text ends first; the caller must check for that before it looks at the byte.
  return i;
}

// Appends a code point in one to four bytes by its size. U+00E9 takes the second branch and gives
// C3 A9; U+1F600 takes the last and gives F0 9F 98 80. Surrogates are not checked here:
// parse_unicode_escape has rejected or paired them before it calls.
void push_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Accepts both letter cases and returns -1 for anything else, which decode_hex must test before it
// uses the digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class TextDecoder;

// A checked value kept as a view of the source text together with the settings needed to read it
// again. open() is const and starts from the beginning of the span, so one capture can be read
// several times.
class TextCaptured final : public Captured {
 public:
  TextCaptured(std::string_view span, int depth, SkippedDepth skipped, Utf8Check check)
      : span_(span), depth_(depth), skipped_(skipped), check_(check) {}
  std::unique_ptr<Decoder> open() const override;

 private:
  std::string_view span_;
  // The depth budget as it stood before the value was entered, so a second reading runs out at the
  // same nesting as the first one.
  int depth_;
  SkippedDepth skipped_;
  Utf8Check check_;
};

// Value reads leave i_ just after the value; the lookahead helpers skip whitespace and leave i_ on
// the byte they return. Each read starts with enter_value(), because a value after a key still has
// its colon ahead of it.
class TextDecoder final : public Decoder {
 public:
  // Keeps views only. Bytes are held as unsigned char so that those from 0x80 up stay positive and
  // cannot be mistaken for the -1 that means end of text.
  TextDecoder(std::string_view text, bool content, int depth, SkippedDepth skipped, Utf8Check check)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        content_(content),
        remaining_depth_(depth),
        skipped_(skipped),
        check_(check) {}

  // Content mode only: the root object drops this key, or the root array its first element.
  void set_root_skip_key(std::string_view key) { skip_key_ = key, has_skip_key_ = true; }
  // The array form of the same rule: in [tag, fields...] the first element has already been used
  // to pick the alternative.
  void set_root_skip_first() { skip_first_ = true; }

  Status read_bool(bool& out) override {
    if (auto st = enter_value(); !st) return st;
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (c == 't' || c == 'f') {
      // The first letter is known from the lookahead, so only the rest of the word is compared.
      // The output is written after the whole word matched, and a failed read leaves it untouched.
      ++i_;
      if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return st;
      out = c == 't';
      return {};
    }
    return fix(peek_invalid_type("a boolean"));
  }

  // A number of the right type but out of range is an invalid value, while a float is an invalid
  // type. With max 255, 300 and -1 give the first error and 1.0 the second. -0 also gives the
  // second, since parse_number_at turns it into a float.
  Status read_unsigned(std::uint64_t max, std::string_view type_name, std::uint64_t& out) override {
    Number n;
    if (auto st = read_number_for(type_name, n); !st) return st;
    switch (n.kind) {
      case Number::u64:
        if (n.u > max) return fix(fail(invalid_value(found::integer(n.u), type_name)));
        out = n.u;
        return {};
      case Number::i64: return fix(fail(invalid_value(found::integer(n.i), type_name)));
      case Number::f64: return fix(fail(invalid_type(found::floating(n.f), type_name)));
    }
    return {};
  }

  // parse_number_at gives kind u64 to integers without a minus sign and i64 only to negative ones,
  // so each case needs its own range test. max must not be negative, because it is cast to
  // unsigned for the comparison.
  Status read_signed(std::int64_t min, std::int64_t max, std::string_view type_name, std::int64_t& out) override {
    Number n;
    if (auto st = read_number_for(type_name, n); !st) return st;
    switch (n.kind) {
      case Number::u64:
        if (n.u > static_cast<std::uint64_t>(max)) return fix(fail(invalid_value(found::integer(n.u), type_name)));
        out = static_cast<std::int64_t>(n.u);
        return {};
      case Number::i64:
        if (n.i < min || n.i > max) return fix(fail(invalid_value(found::integer(n.i), type_name)));
        out = n.i;
        return {};
      case Number::f64: return fix(fail(invalid_type(found::floating(n.f), type_name)));
    }
    return {};
  }

  // Takes all three number kinds, so 3 is accepted where a float is wanted. Integers beyond 2^53
  // may be rounded by the conversion.
  Status read_float(std::string_view type_name, double& out) override {
    Number n;
    if (auto st = read_number_for(type_name, n); !st) return st;
    out = n.as_double();
    return {};
  }

  Status read_string(std::string_view expectation, std::string& out) override {
    if (auto st = enter_value(); !st) return st;
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (c != '"') return fix(peek_invalid_type(expectation));
    ++i_;
    std::string_view s;
    if (auto st = parse_str(s); !st) return st;
    // Copies, because the view may point into scratch_, which the next parsed string overwrites.
    out.assign(s);
    return {};
  }

  Status read_unit(std::string_view expectation) override {
    if (auto st = enter_value(); !st) return st;
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (c == 'n') {
      ++i_;
      return parse_ident("ull");
    }
    return fix(peek_invalid_type(expectation));
  }

  Status read_value(Json& out) override {
    if (auto st = enter_value(); !st) return st;
    // At the root of a tagged body this also leaves the tag out of the tree, which a read inside
    // an open structure must not do.
    return parse_any(&out, root_level());
  }

  Status skip() override {
    if (auto st = enter_value(); !st) return st;
    return ignore_value();
  }

  // Consumes the value only when it is null. Otherwise the colon is already taken and
  // pending_value cleared, so the caller's next read starts right at the value. At the end of the
  // text it reports not null and leaves the EOF error to that next read.
  Status next_is_null(bool& is_null) override {
    if (auto st = enter_value(); !st) return st;
    is_null = false;
    if (peek_ws() == 'n') {
      ++i_;
      if (auto st = parse_ident("ull"); !st) return st;
      is_null = true;
    }
    return {};
  }

  // Lets a reader reject whatever value comes next. Malformed text wins over the type error: a
  // misspelt word or a broken number is reported as such.
  Status fail_invalid_type(std::string_view expectation) override {
    if (auto st = enter_value(); !st) return st;
    if (peek_ws() < 0) return fail(peek_error(Code::eof_value));
    return fix(peek_invalid_type(expectation));
  }

  Status begin_struct(std::string_view expectation, Form& form) override {
    if (auto st = enter_value(); !st) return st;
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (c == '{' || c == '[') {
      form = c == '{' ? Form::object : Form::array;
      return open(c);
    }
    return fix(peek_invalid_type(expectation));
  }

  Status begin_map(std::string_view expectation) override { return begin_one('{', expectation); }
  Status begin_seq(std::string_view expectation) override { return begin_one('[', expectation); }

  // Stops after the key and marks its value as pending; the colon is parsed by whichever read
  // comes next. The key may be a view into scratch_, so a caller that needs it after reading the
  // value must copy it.
  Status next_key(std::string_view& key, bool& has) override {
    Frame& f = frames_.back();
    // skip() pushes no frame, so the reference f stays valid across it.
    if (f.pending_value) {
      // The previous member's value was never read: skip it so the walk stays aligned.
      if (auto st = skip(); !st) return st;
    }
    for (;;) {
      if (auto st = object_has_next(f.first); !st) return st;
      int c = peek_ws();
      if (c == '}') {
        // The brace is left in place for end_map, which consumes it.
        has = false;
        return {};
      }
      ++i_;  // the opening quote, checked by object_has_next
      if (auto st = parse_str(key); !st) return st;
      // A size of one means the root object is the innermost open structure, so a member of the
      // same name in a nested object is still delivered. The loop goes on after the drop because
      // the following member needs its comma checked.
      if (frames_.size() == 1 && has_skip_key_ && key == skip_key_) {
        if (auto st = parse_colon(); !st) return st;
        if (auto st = ignore_value(); !st) return st;
        continue;
      }
      f.pending_value = true;
      has = true;
      return {};
    }
  }

  // Like next_key, leaves the closing bracket for the end call. Unlike next_key it does not skip a
  // value the caller left unread, so each element reported must be read or skipped before the next
  // call.
  Status next_element(bool& has) override {
    Frame& f = frames_.back();
    for (;;) {
      if (auto st = seq_has_next(f.first, has); !st) return st;
      // skipped_first sits in the frame so that the drop happens once, not again for each later
      // element.
      if (has && frames_.size() == 1 && skip_first_ && !f.skipped_first) {
        f.skipped_first = true;
        if (auto st = ignore_value(); !st) return st;
        continue;
      }
      // The dropped tag is not counted, so the length errors in end_seq speak of the fields alone.
      if (has) ++f.delivered;
      return {};
    }
  }

  // Must be called after a failed walk too, since it gives back the frame and the depth. A failure
  // without a position is placed after the closing brace if that comes next, otherwise at the next
  // byte that is not whitespace.
  Status end_map(Status inside) override {
    if (!inside) {
      if (!inside.error().has_position() && !content_) {
        if (peek_ws() == '}') ++i_;
      }
      close();
      return fix(std::move(inside));
    }
    // A reader that stopped before the end of the object fails here: a comma ahead is reported as
    // a trailing comma, whatever follows it.
    close();
    int c = peek_ws();
    if (c == '}') {
      ++i_;
      return {};
    }
    if (c == ',') return fail(peek_error(Code::trailing_comma));
    if (c < 0) return fail(peek_error(Code::eof_object));
    return fail(peek_error(Code::trailing_characters));
  }

  Status end_seq(Status inside) override {
    if (!inside) {
      if (!inside.error().has_position() && !content_) {
        int c = peek_ws();
        if (c == ']') {
          ++i_;
        } else if (c == ',') {
          ++i_;
          peek_ws();
        }
      }
      close();
      return fix(std::move(inside));
    }
    // Copied before the close below, because the delivered count is needed for the message after
    // the frame is gone.
    Frame f = frames_.back();
    if (content_) {
      // A second reading counts what was left over, as the in-memory rules do.
      std::size_t remaining = 0;
      // Counts and checks the elements the reader left. For [1,2,3] with two delivered, remaining
      // is 1 and the error is a length of 3 against an expected "2 elements in sequence".
      for (;;) {
        bool has = false;
        if (auto st = seq_has_next(frames_.back().first, has); !st) return st;
        if (!has) break;
        if (auto st = ignore_value(); !st) return st;
        ++remaining;
      }
      close();
      // seq_has_next has just reported no more elements, so the cursor is on the bracket.
      ++i_;  // ']'
      if (remaining > 0) {
        std::string expected =
            std::to_string(f.delivered) + (f.delivered == 1 ? " element" : " elements") + " in sequence";
        return fail(invalid_length(f.delivered + remaining, expected));
      }
      return {};
    }
    close();
    int c = peek_ws();
    if (c == ']') {
      ++i_;
      return {};
    }
    // In plain text one leftover is enough to fail. Looking past the comma tells [1,] (trailing
    // comma) from [1,2] (trailing characters).
    if (c == ',') {
      ++i_;
      if (peek_ws() == ']') return fail(peek_error(Code::trailing_comma));
      return fail(peek_error(Code::trailing_characters));
    }
    if (c < 0) return fail(peek_error(Code::eof_list));
    return fail(peek_error(Code::trailing_characters));
  }

  // Accepts "Name" for a bare variant or {"Name": payload}. In the second form the colon is
  // consumed here, so the payload can be read directly, and end_enum checks that the object closes
  // after it.
  Status begin_enum(NameList names, std::size_t& index, bool& has_payload) override {
    if (auto st = enter_value(); !st) return st;
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (content_) return begin_enum_content(c, names, index, has_payload);
    if (c == '"') {
      has_payload = false;
      push_unit_enum();
      return read_identifier(names, index);
    }
    if (c != '{') return fail(peek_error(Code::expected_value));
    if (auto st = open('{'); !st) return st;
    frames_.back().kind = Frame::enum_brace;
    has_payload = true;
    if (auto st = read_identifier(names, index); !st) return st;
    return parse_colon();
  }

  // Closes the frame for both forms, also after a failure. An error from inside is passed on
  // without a position being added here.
  Status end_enum(Status inside) override {
    Frame f = frames_.back();
    close();
    if (!inside || f.kind == Frame::unit_enum) return inside;
    // A second member after the payload fails here, because a comma is not the closing brace.
    int c = peek_ws();
    if (c == '}') {
      ++i_;
      return {};
    }
    if (content_) return fail(custom("invalid enum payload"));
    if (c < 0) return fail(error_here(Code::eof_object));
    return fail(error_here(Code::expected_value));
  }

  // Reads in two passes. This one finds the tag wherever it stands among the keys and checks all
  // other members; the returned body then reads the same text again with the tag left out. That is
  // why fields written before the tag are not lost.
  Status read_tagged(std::string_view tag, NameList names, std::string_view expectation, std::size_t& index,
                     std::unique_ptr<Decoder>& body) override {
    if (auto st = enter_value(); !st) return st;
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (c != '{' && c != '[') return fix(peek_invalid_type(expectation));
    // Both are taken before the bracket is opened: the body opens it again and must pay the same
    // depth for it.
    const std::size_t start = i_;
    const int depth = remaining_depth_;
    if (auto st = open(c); !st) return st;
    Status inside;
    bool found = false;
    if (c == '{') {
      for (;;) {
        std::string_view key;
        bool has = false;
        if (inside = next_key(key, has); !inside || !has) break;
        // The value is parsed by hand below, so the flag has to go; otherwise next_key would try
        // to skip a value already consumed.
        frames_.back().pending_value = false;
        if (key == tag) {
          if (found) {
            inside = fail(duplicate_field(tag));
            break;
          }
          if (inside = parse_colon(); !inside) break;
          if (inside = read_identifier(names, index); !inside) break;
          found = true;
        } else {
          if (inside = parse_colon(); !inside) break;
          // parse_any rather than ignore_value, because this text will be read as real data: it
          // keeps the depth limit and rejects numbers out of range.
          if (inside = parse_any(nullptr, false); !inside) break;
        }
      }
      // Runs only after a walk without errors, so an earlier failure is not replaced. end_map then
      // places the missing-field error after the closing brace.
      if (inside && !found) inside = fail(missing_field(tag));
      inside = end_map(std::move(inside));
    } else {
      bool has = false;
      if (inside = next_element(has); inside) {
        if (!has) {
          // An empty array has no tag, which is reported in the same words as an object without
          // one.
          inside = fail(missing_field(tag));
        } else if (inside = read_identifier(names, index); inside) {
          for (;;) {
            if (inside = next_element(has); !inside || !has) break;
            if (inside = parse_any(nullptr, false); !inside) break;
          }
        }
      }
      // The rest was read as a whole value, so leftovers cannot occur: close like any array.
      if (inside) {
        close();
        peek_ws();
        ++i_;
      } else {
        inside = end_seq(std::move(inside));
      }
    }
    if (!inside) return inside;
    auto decoder = std::make_unique<TextDecoder>(
        std::string_view(reinterpret_cast<const char*>(p_) + start, i_ - start), true, depth, skipped_, check_);
    // The body holds a view of the tag, so the tag text must live as long as the body does.
    if (c == '{') {
      decoder->set_root_skip_key(tag);
    } else {
      decoder->set_root_skip_first();
    }
    body = std::move(decoder);
    return {};
  }

  // Checks the value fully but builds nothing. The capture views the source text, and its later
  // readings report errors without positions.
  Status capture(std::unique_ptr<Captured>& out) override {
    if (auto st = enter_value(); !st) return st;
    if (peek_ws() < 0) return fail(peek_error(Code::eof_value));
    const std::size_t start = i_;
    const int depth = remaining_depth_;
    if (auto st = parse_any(nullptr, false); !st) return st;
    out = std::make_unique<TextCaptured>(std::string_view(reinterpret_cast<const char*>(p_) + start, i_ - start), depth,
                                         skipped_, check_);
    return {};
  }

  // Accepts whitespace after the root value and nothing else.
  Status finish() override {
    if (peek_ws() >= 0) return fail(peek_error(Code::trailing_characters));
    return {};
  }

 private:
  // One field is in use, chosen by kind. i64 holds negative integers only; 0 and the positive ones
  // are u64.
  struct Number {
    enum Kind { u64, i64, f64 } kind = u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    double as_double() const { return kind == u64 ? static_cast<double>(u) : kind == i64 ? static_cast<double>(i) : f; }
  };

  // What the walk must remember about an open structure: whether a comma is due before the next
  // member, whether a key's value is still unread, and the bookkeeping for a dropped tag and for
  // length errors.
  struct Frame {
    enum Kind { object, array, enum_brace, unit_enum } kind = object;
    bool first = true;
    bool pending_value = false;
    bool skipped_first = false;
    std::size_t delivered = 0;
  };

  // The open structures, innermost last. Most texts nest a few levels (a stream chunk four), so those frames
  // live in the decoder and reading one costs no allocation; deeper ones spill to the heap.
  class FrameStack {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Needs a frame to be open. With twelve inline slots the thirteenth frame is spill_[0]. A push
    // may move the spilled frames, so a reference from here must not be used after one.
    Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_[size_ - kInline - 1]; }
    void push_back(Frame frame) {
      if (size_ < kInline) {
        inline_[size_] = frame;
      } else {
        spill_.push_back(frame);
      }
      ++size_;
    }
    void pop_back() {
      // Tested before size_ goes down: at thirteen the last frame is in spill_, at twelve it is
      // inline. Inline slots need no clearing, as a push overwrites them whole.
      if (size_ > kInline) spill_.pop_back();
      --size_;
    }

   private:
    static constexpr std::size_t kInline = 12;
    std::array<Frame, kInline> inline_;
    std::vector<Frame> spill_;
    std::size_t size_ = 0;
  };

  static Status fail(JsonError e) { return std::unexpected(std::move(e)); }

  bool root_level() const { return frames_.empty(); }

  // Where the fault lies: line from 1 and bytes consumed on that line.
  JsonError at(Code code, std::size_t index) const {
    JsonError e = make_code_error(code);
    place(e, index);
    return e;
  }
  void place(JsonError& e, std::size_t index) const {
    if (content_) return;
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (p_[k] == '\n') ++line, line_start = k + 1;
    }
    e.set_position(line, index - line_start);
  }
  JsonError error_here(Code code) const { return at(code, i_); }
  // Counts the byte being looked at as consumed, though i_ has not moved past it. At the end of
  // the text there is no such byte, hence the clamp to n_.
  JsonError peek_error(Code code) const { return at(code, std::min(n_, i_ + 1)); }

  // Leaves an existing position alone, so the innermost place wins as an error travels outwards.
  // In content mode place() does nothing and the error stays unplaced.
  Status fix(Status st) const {
    if (!st && !st.error().has_position()) place(st.error(), i_);
    return st;
  }

  int peek_ws() {
    while (i_ < n_) {
      unsigned char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }
  int peek_raw() const { return i_ < n_ ? p_[i_] : -1; }

  // The value after an object key is preceded by its colon.
  Status enter_value() {
    // The flag is cleared before the colon is read, so a second call for the same value, as after
    // next_is_null, does not look for another colon.
    if (!frames_.empty() && frames_.back().pending_value) {
      frames_.back().pending_value = false;
      return parse_colon();
    }
    return {};
  }

  Status parse_colon() {
    int c = peek_ws();
    if (c == ':') {
      ++i_;
      return {};
    }
    if (c < 0) return fail(peek_error(Code::eof_object));
    return fail(peek_error(Code::expected_colon));
  }

  // Compares without skipping whitespace and consumes the wrong byte, which puts the error after
  // it. It does not look past the word: in "truex" the x is rejected by whatever checks the text
  // that follows.
  Status parse_ident(const char* rest) {
    for (const char* r = rest; *r; ++r) {
      if (i_ >= n_) return fail(error_here(Code::eof_value));
      if (p_[i_++] != static_cast<unsigned char>(*r)) return fail(error_here(Code::expected_ident));
    }
    return {};
  }

  Status open(int bracket) {
    // The budget is one more than the number of levels that can still open: at 3, two brackets
    // open and the third brings it to 0 and fails. parse_any repeats this test and ignore_value
    // has an equal one, so change them together.
    if (--remaining_depth_ == 0) return fail(peek_error(Code::recursion_limit));
    ++i_;
    frames_.push_back(Frame{.kind = bracket == '{' ? Frame::object : Frame::array});
    return {};
  }
  void close() {
    frames_.pop_back();
    ++remaining_depth_;
  }
  // A bare variant name opens nothing, but keeps the frame stack in step with end_enum.
  void push_unit_enum() {
    frames_.push_back(Frame{.kind = Frame::unit_enum});
    // Pays for the increment in close(), so the budget comes out even. There is no limit test, as
    // a name adds no nesting.
    --remaining_depth_;
  }

  Status begin_one(int bracket, std::string_view expectation) {
    if (auto st = enter_value(); !st) return st;
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (c == bracket) return open(c);
    return fix(peek_invalid_type(expectation));
  }

  // Succeeds in two states, on the closing brace or on the opening quote of a key, and consumes
  // neither; the caller looks at the byte to tell them apart. The comma between members is
  // consumed here.
  Status object_has_next(bool& first) {
    int c = peek_ws();
    if (c == '}') return {};
    if (c < 0) return fail(peek_error(Code::eof_object));
    if (!first) {
      if (c != ',') return fail(peek_error(Code::expected_object_comma_or_end));
      ++i_;
      c = peek_ws();
    }
    first = false;
    if (c == '"') return {};
    if (c == '}') return fail(peek_error(Code::trailing_comma));
    if (c < 0) return fail(peek_error(Code::eof_value));
    return fail(peek_error(Code::key_must_be_string));
  }

  // The first call asks for no comma, and later ones require it. `has` tells that something other
  // than the bracket follows, not that it is a valid value; the read that comes next finds that
  // out.
  Status seq_has_next(bool& first, bool& has) {
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_list));
    if (c == ']') {
      has = false;
      return {};
    }
    if (first) {
      first = false;
      has = true;
      return {};
    }
    if (c != ',') return fail(peek_error(Code::expected_list_comma_or_end));
    ++i_;
    c = peek_ws();
    if (c == ']') return fail(peek_error(Code::trailing_comma));
    if (c < 0) return fail(peek_error(Code::eof_value));
    has = true;
    return {};
  }

  // Reads a variant name (or, in content mode, its index) at the current position.
  Status read_identifier(NameList names, std::size_t& index) {
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (c == '"') {
      ++i_;
      std::string_view s;
      if (auto st = parse_str(s); !st) return st;
      // The name is matched before any other string is parsed, while the view is still good.
      if (auto at = find_name(names, s)) {
        index = *at;
        return {};
      }
      return fix(fail(unknown_variant(s, names.data(), names.size())));
    }
    if (content_ && c >= '0' && c <= '9') {
      Number n;
      if (auto st = parse_number_at(n); !st) return st;
      // The text starts with a digit, so the number is u64 or f64, never i64. A fraction, an
      // exponent or an integer too large for 64 bits all end up in the float error below.
      if (n.kind == Number::u64) {
        if (n.u < names.size()) {
          index = static_cast<std::size_t>(n.u);
          return {};
        }
        return fail(invalid_value(found::integer(n.u), "variant index 0 <= i < " + std::to_string(names.size())));
      }
      return fail(invalid_type(found::floating(n.f), "variant identifier"));
    }
    return fix(peek_invalid_type("variant identifier"));
  }

  // Content mode reads enums by the in-memory rules: a string, or an object with exactly one key.
  Status begin_enum_content(int c, NameList names, std::size_t& index, bool& has_payload) {
    if (c == '"') {
      has_payload = false;
      push_unit_enum();
      return read_identifier(names, index);
    }
    if (c != '{') return peek_invalid_type("string or map");
    // Count the members first.
    std::size_t save = i_, members = 0;
    // A first pass over the object with no frame pushed. It checks the syntax of all members, so a
    // broken later member is reported before an unknown variant name.
    ++i_;
    bool first = true;
    for (;;) {
      if (auto st = object_has_next(first); !st) return st;
      if (peek_ws() == '}') break;
      ++i_;
      std::string_view k;
      if (auto st = parse_str(k); !st) return st;
      if (auto st = parse_colon(); !st) return st;
      if (auto st = ignore_value(); !st) return st;
      ++members;
    }
    ++i_;
    if (members != 1) return fail(invalid_value("map", "map with a single key"));
    // Back to the opening brace: the object is now known to have one member, and open() consumes
    // the brace again.
    i_ = save;
    if (auto st = open('{'); !st) return st;
    frames_.back().kind = Frame::enum_brace;
    has_payload = true;
    bool f = true;
    if (auto st = object_has_next(f); !st) return st;
    if (auto st = read_identifier(names, index); !st) return st;
    return parse_colon();
  }

  // The invalid-type error for the value ahead, consuming scalars (placed after them) but not
  // arrays or objects (placed before them).
  Status peek_invalid_type(std::string_view expectation) {
    int c = peek_ws();
    switch (c) {
      case 'n':
        // The word is checked in full before the type error is made, so "nul" gives a syntax or
        // EOF error instead of "invalid type: null".
        ++i_;
        if (auto st = parse_ident("ull"); !st) return st;
        return fix(fail(invalid_type(found::null(), expectation)));
      case 't':
      case 'f':
        ++i_;
        if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return st;
        return fix(fail(invalid_type(found::boolean(c == 't'), expectation)));
      case '"': {
        ++i_;
        std::string_view s;
        if (auto st = parse_str(s); !st) return st;
        return fix(fail(invalid_type(found::string(s), expectation)));
      }
      case '[': return fix(fail(invalid_type(found::sequence(), expectation)));
      case '{': return fix(fail(invalid_type(found::map(), expectation)));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (auto st = parse_number_at(n); !st) return st;
          std::string what = n.kind == Number::u64   ? found::integer(n.u)
                             : n.kind == Number::i64 ? found::integer(n.i)
                                                     : found::floating(n.f);
          return fix(fail(invalid_type(what, expectation)));
        }
        // Also reached at the end of the text, so callers that want the EOF error test for it
        // before they call.
        return fail(peek_error(Code::expected_value));
    }
  }

  Status read_number_for(std::string_view type_name, Number& n) {
    if (auto st = enter_value(); !st) return st;
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number_at(n);
    return fix(peek_invalid_type(type_name));
  }

  // Number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Status parse_number_at(Number& n) {
    const std::size_t start = i_;
    bool negative = false;
    if (p_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= n_) return fail(error_here(Code::eof_value));
    unsigned char c = p_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
      int next = peek_raw();
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (next >= '0' && next <= '9') return fail(peek_error(Code::invalid_number));
    } else if (c >= '1' && c <= '9') {
      significand = c - '0';
      for (int d = peek_raw(); d >= '0' && d <= '9'; d = peek_raw()) {
        unsigned digit = d - '0';
        // Tests before multiplying. For 18446744073709551615 the last digit is 5, the limit is
        // 1844674407370955161 and the value so far equals it, so it fits. With a last digit of 6
        // the limit is one lower and the number becomes a float. Digits are still consumed after
        // an overflow.
        if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return fail(error_here(Code::invalid_number));
    }
    bool is_float = overflow;
    if (peek_raw() == '.') {
      is_float = true;
      ++i_;
      bool digit = false;
      for (int d = peek_raw(); d >= '0' && d <= '9'; d = peek_raw()) ++i_, digit = true;
      // A point needs a digit after it. "1." at the end of the text is an EOF error, "1.x" an
      // invalid number.
      if (!digit) return fail(peek_error(i_ < n_ ? Code::invalid_number : Code::eof_value));
    }
    if (peek_raw() == 'e' || peek_raw() == 'E') {
      is_float = true;
      ++i_;
      if (peek_raw() == '+' || peek_raw() == '-') ++i_;
      if (i_ >= n_) return fail(error_here(Code::eof_value));
      unsigned char d0 = p_[i_++];
      if (d0 < '0' || d0 > '9') return fail(error_here(Code::invalid_number));
      for (int d = peek_raw(); d >= '0' && d <= '9'; d = peek_raw()) ++i_;
    }
    if (!is_float) {
      if (!negative) {
        n = Number{Number::u64, significand};
      } else if (significand == 0) {
        // An integer cannot keep the sign of zero, so -0 is stored as a float.
        n = Number{Number::f64, 0, 0, -0.0};
      } else if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // The extra one admits INT64_MIN, whose magnitude is 9223372036854775808. Negating in
        // unsigned arithmetic and casting afterwards avoids a signed overflow for that value.
        n = Number{Number::i64, 0, static_cast<std::int64_t>(0 - significand)};
      } else {
        // Below the signed range the value is kept as a rounded float instead of failing.
        n = Number{Number::f64, 0, 0, -static_cast<double>(significand)};
      }
      return {};
    }
    const char* first = reinterpret_cast<const char*>(p_) + start;
    const char* last = reinterpret_cast<const char*>(p_) + i_;
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // from_chars gives the same error for too large and too small. Too large is rejected; too
    // small becomes zero with its sign kept.
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_exponent(first, last) > 0) return fail(error_here(Code::number_out_of_range));
      value = negative ? -0.0 : 0.0;
    }
    n = Number{Number::f64, 0, 0, value};
    return {};
  }

  // Rough decimal exponent of a number text: > 0 means it overflowed rather than underflowed.
  static long magnitude_exponent(const char* first, const char* last) {
    const char* cursor = first;
    if (*cursor == '-') ++cursor;
    long lead = 0;  // digits before the point, after leading zeros
    bool seen_nonzero = false;
    long zeros_after_point = 0;
    for (; cursor < last && *cursor >= '0' && *cursor <= '9'; ++cursor) {
      if (*cursor != '0') seen_nonzero = true;
      if (seen_nonzero) ++lead;
    }
    if (cursor < last && *cursor == '.') {
      for (++cursor; cursor < last && *cursor >= '0' && *cursor <= '9'; ++cursor) {
        if (!seen_nonzero && *cursor == '0') ++zeros_after_point;
        if (*cursor != '0') seen_nonzero = true;
      }
    }
    long exponent = 0;
    if (cursor < last && (*cursor == 'e' || *cursor == 'E')) {
      ++cursor;
      bool neg = false;
      if (*cursor == '+' || *cursor == '-') neg = *cursor++ == '-';
      for (; cursor < last; ++cursor) {
        // Further digits are ignored once the exponent is this large, so the sum stays below
        // 1000000000 and fits a long of 32 bits.
        if (exponent < 100000000) exponent = exponent * 10 + (*cursor - '0');
      }
      if (neg) exponent = -exponent;
    }
    return (lead > 0 ? lead : -zeros_after_point) + exponent;
  }

  // Parses a string body after its opening quote. The view points into the text when there were no
  // escapes, else into scratch_; it is valid until the next string is parsed.
  Status parse_str(std::string_view& out) {
    const std::size_t start = i_;
    bool copied = false;
    scratch_.clear();
    for (;;) {
      std::size_t run = i_;
      i_ = plain_string_end(p_, i_, n_);
      if (i_ >= n_) return fail(error_here(Code::eof_string));
      // Must come before the byte is examined, so the plain run goes in ahead of the escape that
      // follows it.
      if (copied) scratch_.append(reinterpret_cast<const char*>(p_) + run, i_ - run);
      unsigned char c = p_[i_];
      if (c == '"') {
        std::string_view s = copied ? std::string_view(scratch_)
                                    : std::string_view(reinterpret_cast<const char*>(p_) + start, i_ - start);
        ++i_;
        // Runs once on the finished string, so an invalid byte is reported after the closing
        // quote, not where it stands.
        if (check_ == Utf8Check::checked && !valid_utf8(s)) return fail(error_here(Code::invalid_unicode));
        out = s;
        return {};
      }
      if (c < 0x20) {
        // Consumed first, so the error position counts the control character.
        ++i_;
        return fail(error_here(Code::control_character));
      }
      // Backslash: switch to the copied form.
      if (!copied) {
        scratch_.assign(reinterpret_cast<const char*>(p_) + start, i_ - start);
        copied = true;
      }
      ++i_;
      if (auto st = parse_escape(); !st) return st;
    }
  }

  // Runs after the backslash and appends to scratch_, which parse_str has already seeded with the
  // text before it.
  Status parse_escape() {
    if (i_ >= n_) return fail(error_here(Code::eof_string));
    unsigned char c = p_[i_++];
    switch (c) {
      case '"': scratch_.push_back('"'); return {};
      case '\\': scratch_.push_back('\\'); return {};
      case '/': scratch_.push_back('/'); return {};
      case 'b': scratch_.push_back('\b'); return {};
      case 'f': scratch_.push_back('\f'); return {};
      case 'n': scratch_.push_back('\n'); return {};
      case 'r': scratch_.push_back('\r'); return {};
      case 't': scratch_.push_back('\t'); return {};
      case 'u': return parse_unicode_escape();
      default: return fail(error_here(Code::invalid_escape));
    }
  }

  Status decode_hex(std::uint32_t& out) {
    // i_ never exceeds n_, so the unsigned difference cannot wrap. With fewer than four bytes left
    // the rest counts as consumed and the string as unfinished, even if a quote is among them.
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail(error_here(Code::eof_string));
    }
    out = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(p_[i_ + k]);
      if (h < 0) ok = false;
      // A bad digit counts as 0 so that all four bytes are consumed and the error is placed after
      // the group.
      out = (out << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return fail(error_here(Code::invalid_escape));
    return {};
  }

  Status parse_unicode_escape() {
    std::uint32_t n = 0;
    if (auto st = decode_hex(n); !st) return st;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(error_here(Code::lone_leading_surrogate));
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(scratch_, n);
      return {};
    }
    for (int expect : {'\\', 'u'}) {
      if (i_ >= n_) return fail(error_here(Code::eof_string));
      if (p_[i_] != expect) {
        // Steps over the wrong byte so that the position includes it.
        ++i_;
        return fail(error_here(Code::unexpected_end_of_hex_escape));
      }
      ++i_;
    }
    std::uint32_t n2 = 0;
    if (auto st = decode_hex(n2); !st) return st;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error_here(Code::lone_leading_surrogate));
    push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
  }

  // Reads one whole value into *out (or only checks it when out is null), within the depth limit.
  // A root object or array of a tagged body drops its tag here too.
  Status parse_any(Json* out, bool at_root) {
    int c = peek_ws();
    if (c < 0) return fail(peek_error(Code::eof_value));
    switch (c) {
      case 'n':
        ++i_;
        if (auto st = parse_ident("ull"); !st) return st;
        if (out) *out = nullptr;
        return {};
      case 't':
      case 'f':
        ++i_;
        if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return st;
        if (out) *out = (c == 't');
        return {};
      case '"': {
        ++i_;
        std::string_view s;
        if (auto st = parse_str(s); !st) return st;
        if (out) *out = std::string(s);
        return {};
      }
      case '[': {
        if (--remaining_depth_ == 0) return fail(peek_error(Code::recursion_limit));
        ++i_;
        if (out) *out = Json::array();
        bool first = true, has = false, drop_first = at_root && skip_first_;
        for (;;) {
          if (auto st = seq_has_next(first, has); !st) return st;
          if (!has) break;
          if (drop_first) {
            drop_first = false;
            // The dropped element is still parsed, which moves the cursor past it and checks it.
            if (auto st = parse_any(nullptr, false); !st) return st;
            continue;
          }
          if (out) {
            // The element is added first and filled in place. The pointer stays good because this
            // array gets no other element until the call returns.
            out->push_back(nullptr);
            if (auto st = parse_any(&out->back(), false); !st) return st;
          } else if (auto st = parse_any(nullptr, false); !st) {
            return st;
          }
        }
        ++remaining_depth_;
        ++i_;  // ']'
        return {};
      }
      case '{': {
        if (--remaining_depth_ == 0) return fail(peek_error(Code::recursion_limit));
        ++i_;
        if (out) *out = Json::object();
        bool first = true;
        std::string key;
        for (;;) {
          if (auto st = object_has_next(first); !st) return st;
          if (peek_ws() == '}') break;
          ++i_;
          std::string_view k;
          if (auto st = parse_str(k); !st) return st;
          bool drop = at_root && has_skip_key_ && k == skip_key_;
          // The key is copied before the value is read, since strings inside the value reuse
          // scratch_.
          if (out && !drop) key.assign(k);
          if (auto st = parse_colon(); !st) return st;
          // A repeated key finds the same slot again, so the last value stands. A dropped member
          // gets a null slot and is only checked.
          Json* slot = (out && !drop) ? &(*out)[key] : nullptr;
          if (auto st = parse_any(slot, false); !st) return st;
        }
        ++remaining_depth_;
        ++i_;  // '}'
        return {};
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (auto st = parse_number_at(n); !st) return st;
          if (out) {
            if (n.kind == Number::u64) {
              *out = n.u;
            } else if (n.kind == Number::i64) {
              *out = n.i;
            } else {
              *out = n.f;
            }
          }
          return {};
        }
        return fail(peek_error(Code::expected_value));
    }
  }

  // Skips one value (an explicit stack of open brackets), as unknown members are skipped: without a
  // depth limit unless skipped values are counted.
  Status ignore_value() {
    std::vector<unsigned char> open_brackets;
    for (;;) {
      int c = peek_ws();
      if (c < 0) return fail(peek_error(Code::eof_value));
      bool opened = false;
      switch (c) {
        case 'n':
          ++i_;
          if (auto st = parse_ident("ull"); !st) return st;
          break;
        case 't':
          ++i_;
          if (auto st = parse_ident("rue"); !st) return st;
          break;
        case 'f':
          ++i_;
          if (auto st = parse_ident("alse"); !st) return st;
          break;
        case '"': {
          ++i_;
          std::string_view s;
          if (auto st = parse_str(s); !st) return st;
          break;
        }
        case '[':
        case '{':
          // remaining_depth_ is not changed while skipping, so the brackets opened here are
          // subtracted by hand. At a budget of 3 two may open and the third sees 3 - 2 = 1 and
          // fails, the same limit as in open().
          if (skipped_ == SkippedDepth::counted && remaining_depth_ - static_cast<int>(open_brackets.size()) <= 1) {
            return fail(peek_error(Code::recursion_limit));
          }
          ++i_;
          open_brackets.push_back(static_cast<unsigned char>(c));
          opened = true;
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (auto st = scan_number(); !st) return st;
            break;
          }
          return fail(peek_error(Code::expected_value));
      }
      // Right after an opening bracket no comma may come, but the closing one may.
      bool accept_comma = !opened;
      if (open_brackets.empty()) return {};
      // After a value (or an opening bracket): close brackets, or step to the next element.
      for (;;) {
        unsigned char frame = open_brackets.back();
        int d = peek_ws();
        if (d == ',' && accept_comma) {
          ++i_;
          // After a comma a value or key must follow: a closing bracket here gives "expected
          // value" or "key must be a string", not the trailing comma error of the walked
          // structures.
          break;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          ++i_;
          open_brackets.pop_back();
          if (open_brackets.empty()) return {};
          accept_comma = true;
          continue;
        }
        if (d < 0) return fail(peek_error(frame == '[' ? Code::eof_list : Code::eof_object));
        if (accept_comma) {
          return fail(peek_error(frame == '[' ? Code::expected_list_comma_or_end : Code::expected_object_comma_or_end));
        }
        // Reached just after an opening bracket, with the first element or key ahead.
        break;
      }
      // In an object the key and its colon go first, so that the top of the loop sees a value in
      // both kinds of structure.
      if (open_brackets.back() == '{') {
        int d = peek_ws();
        if (d < 0) return fail(peek_error(Code::eof_object));
        if (d != '"') return fail(peek_error(Code::key_must_be_string));
        ++i_;
        std::string_view s;
        if (auto st = parse_str(s); !st) return st;
        if (auto st = parse_colon(); !st) return st;
      }
    }
  }

  // A skipped number is checked for its grammar only, not its range.
  Status scan_number() {
    if (p_[i_] == '-') ++i_;
    if (i_ >= n_) return fail(error_here(Code::eof_value));
    unsigned char c = p_[i_++];
    if (c == '0') {
      int next = peek_raw();
      if (next >= '0' && next <= '9') return fail(peek_error(Code::invalid_number));
    } else if (c >= '1' && c <= '9') {
      while (peek_raw() >= '0' && peek_raw() <= '9') ++i_;
    } else {
      return fail(error_here(Code::invalid_number));
    }
    if (peek_raw() == '.') {
      ++i_;
      bool digit = false;
      while (peek_raw() >= '0' && peek_raw() <= '9') ++i_, digit = true;
      if (!digit) return fail(peek_error(i_ < n_ ? Code::invalid_number : Code::eof_value));
    }
    if (peek_raw() == 'e' || peek_raw() == 'E') {
      ++i_;
      if (peek_raw() == '+' || peek_raw() == '-') ++i_;
      if (i_ >= n_) return fail(error_here(Code::eof_value));
      unsigned char d0 = p_[i_++];
      if (d0 < '0' || d0 > '9') return fail(error_here(Code::invalid_number));
      while (peek_raw() >= '0' && peek_raw() <= '9') ++i_;
    }
    return {};
  }

  const unsigned char* p_;
  std::size_t n_;
  // The next unread byte. It never goes beyond n_, and the error positions are computed from it.
  std::size_t i_ = 0;
  // True for a second reading of a span: switches off positions and selects the in-memory rules
  // for enums, arrays and variant indexes.
  bool content_;
  int remaining_depth_;
  SkippedDepth skipped_;
  Utf8Check check_;
  FrameStack frames_;
  // Holds the last string that had escapes. Each parse_str call clears it, which ends the life of
  // an earlier view into it.
  std::string scratch_;
  std::string_view skip_key_;
  // A separate flag, because an empty name is also a possible JSON key and could not stand for
  // "none".
  bool has_skip_key_ = false;
  bool skip_first_ = false;
};

// Defined down here because TextDecoder has to be complete before it can be created.
std::unique_ptr<Decoder> TextCaptured::open() const {
  return std::make_unique<TextDecoder>(span_, true, depth_, skipped_, check_);
}

}  // namespace

std::unique_ptr<Decoder> make_text_decoder(std::string_view text, SkippedDepth skipped) {
  return make_text_decoder(text, skipped, Utf8Check::checked);
}

// The decoder keeps a view, so the text must outlive it and whatever it captures. Without the
// UTF-8 check the strings are passed on as they are, and the caller answers for their encoding.
std::unique_ptr<Decoder> make_text_decoder(std::string_view text, SkippedDepth skipped, Utf8Check check) {
  return std::make_unique<TextDecoder>(text, false, kMaxDepth, skipped, check);
}

// Keeps the decoder on the stack and saves an allocation; nothing may hold on to it after read
// returns. Trailing text is looked for only when read succeeded, so its own error comes first.
Status read_text(std::string_view text, SkippedDepth skipped, Utf8Check check, FunctionRef<Status(Decoder&)> read) {
  TextDecoder d(text, false, kMaxDepth, skipped, check);
  if (auto st = read(d); !st) return st;
  return d.finish();
}

}  // namespace travik::json
