/*
 * Turns JSON values, or streams of encoder calls, into compact text, indented text or a Json tree
 * in memory. Strings and integers go through shared append helpers, so the text encoders and the
 * direct writer spell them alike. append_json_text walks a finished Json tree, while the encoders
 * receive events one by one and keep a few flags, or pointers to the open containers, to know
 * where the next value belongs. The caller must balance begin and end calls, and inside an object
 * must call key() before the value it names.
 */
#include "base/json/writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/float_text.h"

namespace travik::json {

// Plain bytes are copied in runs: run marks the first byte not yet written. For a"b the quote
// flushes a, writes the escape and moves run to b, which the final append after the loop writes.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because bytes of 0x80 and above could be negative as plain char and would then
    // pass for control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and ec needs no check.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out.append("null"); break;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d)) {
        append_json_float(out, d);
      } else {
        out.append("null");
      }
      break;
    }
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary: {
      // Bytes are written as an array of numbers.
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(std::to_string(b));
      }
      out.push_back(']');
      break;
    }
    // Containers add nothing here; append_json_text handles them before it calls this function.
    case Json::value_t::array:
    case Json::value_t::object: break;
  }
}

}  // namespace

// Each pass writes the value in current, if there is one, then takes one step in the innermost
// open container: close it or pick its next child. For {"a":[1]} the passes write {"a": then [
// then 1] and the last }.
void append_json_text(std::string& out, const Json& value) {
  // An explicit stack of open containers keeps very deep values off the call stack.
  struct Open {
    const Json* node;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Open> stack;
  const Json* current = &value;
  for (;;) {
    if (current) {
      if (current->is_object()) {
        out.push_back('{');
        stack.push_back({current, current->cbegin(), true});
      } else if (current->is_array()) {
        out.push_back('[');
        stack.push_back({current, current->cbegin(), true});
      } else {
        append_scalar(out, *current);
      }
      current = nullptr;
    }
    // The root was a scalar, so no container is left to continue.
    if (stack.empty()) return;
    Open& top = stack.back();
    if (top.next == top.node->cend()) {
      out.push_back(top.node->is_object() ? '}' : ']');
      stack.pop_back();
      if (stack.empty()) return;
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    if (top.node->is_object()) {
      append_json_string(out, top.next.key());
      out.push_back(':');
    }
    // The iterator must advance in this pass: if the child is a container, the next pass pushes
    // onto the stack, which may reallocate it and leave top dangling. current stays valid because
    // it points into the Json tree, not the stack.
    current = &*top.next;
    ++top.next;
  }
}

std::string write_json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

// --- PrettyTextEncoder

void PrettyTextEncoder::newline() {
  // started_ is still false for the very first value, so the text does not begin with a line
  // break.
  if (layout_.indent == 0 || !started_) return;
  out_.push_back('\n');
  out_.append(layout_.indent * depth_, ' ');
}

// Places the comma and line break that belong before a value or key. After a key both were already
// written with the key, so the flag is just cleared.
void PrettyTextEncoder::element() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  newline();
  first_ = false;
  started_ = true;
}

void PrettyTextEncoder::open(char bracket) {
  // The bracket is an element of the outer level, so this runs before depth_ and first_ change to
  // describe the inner one.
  element();
  out_.push_back(bracket);
  ++depth_;
  first_ = true;
}

void PrettyTextEncoder::close(char bracket) {
  // Lowered before the line break so the closing bracket lines up with the line that opened it. If
  // first_ is still true the container is empty and the bracket follows directly, giving {} or [].
  --depth_;
  if (!first_) newline();
  out_.push_back(bracket);
  // The closed container now counts as an element of its parent, so the next sibling gets a comma.
  first_ = false;
}

void PrettyTextEncoder::key(std::string_view name) {
  element();
  append_json_string(out_, name);
  out_.push_back(':');
  if (layout_.indent != 0) out_.push_back(' ');
  after_key_ = true;
}

void PrettyTextEncoder::write_null() {
  element();
  out_.append("null");
}
void PrettyTextEncoder::write_bool(bool value) {
  element();
  out_.append(value ? "true" : "false");
}
void PrettyTextEncoder::write_u64(std::uint64_t value) {
  element();
  append_integer(out_, value);
}
void PrettyTextEncoder::write_i64(std::int64_t value) {
  element();
  append_integer(out_, value);
}
void PrettyTextEncoder::write_f64(double value) {
  element();
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  // The search for the exponent begins at this number, as the earlier output may hold an e of its
  // own. 1e16 becomes 1e+16, while 1e-7 already has its sign and stays.
  const std::size_t start = out_.size();
  append_json_float(out_, value);
  if (!layout_.signed_exponent) return;
  const auto e = out_.find('e', start);
  if (e != std::string::npos && e + 1 < out_.size() && out_[e + 1] != '-' && out_[e + 1] != '+')
    out_.insert(e + 1, 1, '+');
}
void PrettyTextEncoder::write_string(std::string_view value) {
  element();
  append_json_string(out_, value);
}

// With an indent or signed exponents, containers are replayed through this encoder's own calls,
// one recursion level per nesting level, so nested floats and line breaks follow the layout.
// Otherwise append_json_text writes the whole value without recursion.
void PrettyTextEncoder::write_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      if (layout_.indent == 0 && !layout_.signed_exponent) break;  // the compact text needs no walk
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        write_value(member);
      }
      end_object();
      return;
    case Json::value_t::array:
      if (layout_.indent == 0 && !layout_.signed_exponent) break;
      begin_array();
      for (const auto& member : value) write_value(member);
      end_array();
      return;
    case Json::value_t::number_float: write_f64(value.get<double>()); return;
    default: break;
  }
  element();
  append_json_text(out_, value);
}

void PrettyTextEncoder::write_laid_out(std::string_view text) {
  element();
  // The first line continues where the output stands; later ones are shifted by the current depth.
  // At depth 1 with indent 2, a member indented by 2 ends up at 4 and the closing bracket at 2.
  for (char c : text) {
    out_.push_back(c);
    if (c == '\n') out_.append(layout_.indent * depth_, ' ');
  }
}

// --- TextEncoder

void TextEncoder::begin_object() {
  // One flag serves all levels: opening a container or writing a key clears it, and finishing a
  // value or container sets it. No stack is needed, because after a close the parent is known to
  // hold an element.
  separate();
  out_.push_back('{');
  need_comma_ = false;
}
void TextEncoder::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}
void TextEncoder::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}
void TextEncoder::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}
void TextEncoder::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}
void TextEncoder::write_null() {
  separate();
  out_.append("null");
  need_comma_ = true;
}
void TextEncoder::write_bool(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
}
void TextEncoder::write_u64(std::uint64_t value) {
  separate();
  append_integer(out_, value);
  need_comma_ = true;
}
void TextEncoder::write_i64(std::int64_t value) {
  separate();
  append_integer(out_, value);
  need_comma_ = true;
}
void TextEncoder::write_f64(double value) {
  separate();
  if (std::isfinite(value)) {
    append_json_float(out_, value);
  } else {
    out_.append("null");
  }
  need_comma_ = true;
}
void TextEncoder::write_string(std::string_view value) {
  separate();
  append_json_string(out_, value);
  need_comma_ = true;
}
void TextEncoder::write_value(const Json& value) {
  separate();
  append_json_text(out_, value);
  need_comma_ = true;
}

// --- ValueEncoder

struct ValueEncoder::State {
  Json root;
  bool root_written = false;
  // These pointers stay valid because a parent gains no new element while its child is open, so an
  // array cannot reallocate under it.
  std::vector<Json*> open;  // containers being filled
  std::string pending_key;
};

ValueEncoder::ValueEncoder() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to destroy it.
ValueEncoder::~ValueEncoder() = default;

// Gives the place where the next value goes: the root, the member named by the last key, or a new
// null element at the array's end. A repeated key yields the existing member, so the later value
// replaces the earlier one.
Json& ValueEncoder::slot() {
  State& s = *state_;
  if (s.open.empty()) {
    s.root_written = true;
    return s.root;
  }
  Json& container = *s.open.back();
  if (container.is_object()) return container[s.pending_key];
  container.push_back(nullptr);
  return container.back();
}

void ValueEncoder::begin_object() {
  Json& target = slot();
  // The slot is fetched before the push, since the push makes the new container the target of
  // later slot() calls.
  target = Json::object();
  state_->open.push_back(&target);
}
// Only remembers the name, as a copy; the member appears when its value is written.
void ValueEncoder::key(std::string_view name) { state_->pending_key.assign(name); }
void ValueEncoder::end_object() { state_->open.pop_back(); }
void ValueEncoder::begin_array() {
  Json& target = slot();
  target = Json::array();
  state_->open.push_back(&target);
}
void ValueEncoder::end_array() { state_->open.pop_back(); }
void ValueEncoder::write_null() { slot() = nullptr; }
void ValueEncoder::write_bool(bool value) { slot() = value; }
void ValueEncoder::write_u64(std::uint64_t value) { slot() = value; }
void ValueEncoder::write_i64(std::int64_t value) {
  // Non-negative integers are held as unsigned, as the text reader makes them.
  if (value >= 0) {
    slot() = static_cast<std::uint64_t>(value);
  } else {
    slot() = value;
  }
}
void ValueEncoder::write_f64(double value) {
  if (std::isfinite(value)) {
    slot() = value;
  } else {
    slot() = nullptr;
  }
}
void ValueEncoder::write_string(std::string_view value) { slot() = std::string(value); }
void ValueEncoder::write_value(const Json& value) { slot() = value; }

// Moves the tree out, so call it after the outermost container has been closed.
void ValueEncoder::take(Json& out) { out = std::move(state_->root); }

}  // namespace travik::json
