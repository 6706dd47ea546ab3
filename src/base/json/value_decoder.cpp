// Decoder over an in-memory Json value. Errors carry no position. Arrays longer than a record reads
// fail with "fewer elements in array"; a value read a second time ("content" mode: tagged enum
// bodies and untagged alternatives) accepts variant indexes as tags and reports leftovers as
// "N elements in sequence".

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/decoder.h"

namespace travik::json {
namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return found::null();
    case Json::value_t::boolean: return found::boolean(v.get<bool>());
    case Json::value_t::number_unsigned: return found::integer(v.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // A value built from a signed integer has this type even when it is not negative, so 5 goes
      // through the unsigned overload and is described like a 5 parsed from text.
      return i >= 0 ? found::integer(static_cast<std::uint64_t>(i)) : found::integer(i);
    }
    case Json::value_t::number_float: return found::floating(v.get<double>());
    case Json::value_t::string: return found::string(v.get_ref<const std::string&>());
    case Json::value_t::array: return found::sequence();
    case Json::value_t::object: return found::map();
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "unit value";
  }
  return "unit value";
}

// Depth of nesting below (and including) v, walked without recursion; stops early past `limit`.
int nesting_depth(const Json& v, int limit) {
  struct Item {
    const Json* node;
    int depth;
  };
  std::vector<Item> stack{{&v, 0}};
  int deepest = 0;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    // Scalars add no depth: 7 gives 0, [] gives 1 and [[1]] gives 2. An explicit stack keeps
    // deeply nested input from exhausting the call stack.
    if (!item.node->is_structured()) continue;
    int d = item.depth + 1;
    deepest = std::max(deepest, d);
    if (deepest > limit) return deepest;
    for (const Json& child : *item.node) stack.push_back({&child, d});
  }
  return deepest;
}

// Remembers a place in the tree by pointer, without copying, so the tree must outlive it and the
// decoders it opens. Each open() starts again at the same node, in content mode, with the depth
// that was left at capture.
class ValueCaptured final : public Captured {
 public:
  ValueCaptured(const Json& node, int depth) : node_(&node), depth_(depth) {}
  std::unique_ptr<Decoder> open() const override;

 private:
  const Json* node_;
  int depth_;
};

// Walks the tree with a stack of frames, one for each open container or enum. A container's begin
// call pushes a frame, next_key or next_element makes one child pending, and a read takes that
// child. The decoder holds pointers and views into the tree, which must stay alive and unchanged
// meanwhile.
class ValueDecoder final : public Decoder {
 public:
  ValueDecoder(const Json& root, bool content, int depth) : pending_root_(&root), content_(content), depth_(depth) {}

  void set_root_skip_key(std::string_view key) { skip_key_ = key, has_skip_key_ = true; }
  void set_root_skip_first() { skip_first_ = true; }

  Status read_bool(bool& out) override {
    const Json& v = take();
    if (!v.is_boolean()) return fail(invalid_type(describe(v), "a boolean"));
    out = v.get<bool>();
    return {};
  }

  Status read_unsigned(std::uint64_t max, std::string_view type_name, std::uint64_t& out) override {
    const Json& v = take();
    // This test comes first because is_number_integer() is also true for unsigned values, and
    // those above the int64 range would not survive get<std::int64_t>(). With max 255, 300 and -1
    // are invalid values, while 1.5 is an invalid type.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > max) return fail(invalid_value(found::integer(u), type_name));
      out = u;
      return {};
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < 0 || static_cast<std::uint64_t>(i) > max) return fail(invalid_value(describe(v), type_name));
      out = static_cast<std::uint64_t>(i);
      return {};
    }
    return fail(invalid_type(describe(v), type_name));
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view type_name, std::int64_t& out) override {
    const Json& v = take();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Comparing as unsigned rejects 2^63 and above before the narrowing cast. It relies on max
      // not being negative, since a negative max would turn into a huge bound.
      if (u > static_cast<std::uint64_t>(max)) return fail(invalid_value(found::integer(u), type_name));
      out = static_cast<std::int64_t>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < min || i > max) return fail(invalid_value(describe(v), type_name));
      out = i;
      return {};
    }
    return fail(invalid_type(describe(v), type_name));
  }

  Status read_float(std::string_view type_name, double& out) override {
    const Json& v = take();
    // Integers are accepted too and converted, so 3 reads as 3.0; magnitudes above 2^53 may be
    // rounded.
    if (!v.is_number()) return fail(invalid_type(describe(v), type_name));
    out = v.get<double>();
    return {};
  }

  Status read_string(std::string_view expectation, std::string& out) override {
    const Json& v = take();
    if (!v.is_string()) return fail(invalid_type(describe(v), expectation));
    out = v.get_ref<const std::string&>();
    return {};
  }

  Status read_unit(std::string_view expectation) override {
    const Json& v = take();
    if (!v.is_null()) return fail(invalid_type(describe(v), expectation));
    return {};
  }

  Status read_value(Json& out) override {
    const bool at_root = frames_.empty();
    // The copy obeys the same limit as open(). With depth_ 4 and one frame open the budget is 3,
    // so a value nested 2 deep passes and one nested 3 deep fails. The walk covers the whole node,
    // including a tag entry dropped below.
    const int budget = depth_ - static_cast<int>(frames_.size());
    const Json& v = take();
    if (v.is_structured() && nesting_depth(v, budget) >= budget) return fail(recursion_error());
    if (at_root && has_skip_key_ && v.is_object()) {
      // The tag is removed from the copy, so the source tree stays intact for other decoders that
      // point to it.
      out = v;
      out.erase(std::string(skip_key_));
    } else if (at_root && skip_first_ && v.is_array() && !v.empty()) {
      out = Json(v.begin() + 1, v.end());
    } else {
      out = v;
    }
    return {};
  }

  Status skip() override {
    take();
    return {};
  }

  Status next_is_null(bool& is_null) override {
    const Json& v = peek();
    is_null = v.is_null();
    // Only a null is consumed; any other value stays pending for the read that follows.
    if (is_null) take();
    return {};
  }

  Status fail_invalid_type(std::string_view expectation) override {
    return fail(invalid_type(describe(take()), expectation));
  }

  // Accepts a struct as an object or as an array of its fields. The caller must follow the
  // reported form: next_key needs an object node, while next_element walks an array by index.
  Status begin_struct(std::string_view expectation, Form& form) override {
    const Json& v = peek();
    if (v.is_object()) {
      form = Form::object;
      return open(take());
    }
    if (v.is_array()) {
      form = Form::array;
      return open(take());
    }
    return fail(invalid_type(describe(take()), expectation));
  }

  Status begin_map(std::string_view expectation) override {
    if (!peek().is_object()) return fail(invalid_type(describe(take()), expectation));
    return open(take());
  }

  Status begin_seq(std::string_view expectation) override {
    if (!peek().is_array()) return fail(invalid_type(describe(take()), expectation));
    return open(take());
  }

  Status next_key(std::string_view& key, bool& has) override {
    Frame& f = frames_.back();
    const auto& object = f.node->get_ref<const Json::object_t&>();
    for (;;) {
      // At the end pending is cleared, so a stray read sees null instead of an earlier value. A
      // value the caller left unread is dropped by the next call, because pending is overwritten.
      if (f.member == object.end()) {
        has = false;
        f.pending = nullptr;
        return {};
      }
      auto it = f.member++;
      // One open frame means the root container itself, so a key of the same name deeper in the
      // tree is still delivered.
      if (frames_.size() == 1 && has_skip_key_ && it->first == skip_key_) continue;
      key = it->first;
      f.pending = &it->second;
      has = true;
      return {};
    }
  }

  Status next_element(bool& has) override {
    Frame& f = frames_.back();
    // Steps over the tag element of a root array without counting it as delivered, which leaves
    // index one ahead of delivered.
    if (frames_.size() == 1 && skip_first_ && f.index == 0 && !f.node->empty()) f.index = 1;
    if (f.index >= f.node->size()) {
      has = false;
      return {};
    }
    f.pending = &(*f.node)[f.index++];
    ++f.delivered;
    has = true;
    return {};
  }

  Status end_map(Status inside) override {
    frames_.pop_back();
    return inside;
  }

  Status end_seq(Status inside) override {
    // Copied because pop_back() destroys the frame, whose counts are still needed below. The pop
    // happens even when inside holds an error, and that error takes precedence over leftovers.
    Frame f = frames_.back();
    frames_.pop_back();
    if (!inside) return inside;
    std::size_t remaining = f.node->size() - f.index;
    if (remaining == 0) return {};
    if (content_) {
      // The skipped tag is left out of both numbers. For ["a",1,2,3] with the tag skipped and one
      // element read, index is 2 and remaining is 2, so the length is 3 and the expectation is "1
      // element in sequence".
      std::string expected =
          std::to_string(f.delivered) + (f.delivered == 1 ? " element" : " elements") + " in sequence";
      return fail(invalid_length(f.delivered + remaining, expected));
    }
    return fail(invalid_length(f.node->size(), "fewer elements in array"));
  }

  // Takes either a bare string or an object with one key, whose value is the payload. On success a
  // frame is pushed with the payload pending, so the next read gets it, and end_enum must pop it.
  // For a bare string nothing is pending, and a read there sees null.
  Status begin_enum(NameList names, std::size_t& index, bool& has_payload) override {
    const Json& v = take();
    std::string_view name;
    const Json* payload = nullptr;
    if (v.is_object()) {
      if (v.size() != 1) return fail(invalid_value("map", "map with a single key"));
      name = v.begin().key();
      payload = &v.begin().value();
    } else if (v.is_string()) {
      name = v.get_ref<const std::string&>();
    } else {
      return fail(invalid_type(describe(v), "string or map"));
    }
    auto at = find_name(names, name);
    if (!at) return fail(unknown_variant(name, names.data(), names.size()));
    index = *at;
    has_payload = payload != nullptr;
    if (frames_.size() + 1 > static_cast<std::size_t>(depth_)) return fail(recursion_error());
    frames_.push_back(Frame{.node = &v, .pending = payload});
    return {};
  }

  Status end_enum(Status inside) override {
    frames_.pop_back();
    return inside;
  }

  // Finds the tag, then hands back a second decoder over the same node that hides it.
  // {"type":"a","x":1} with tag "type" sets index from "a", and the body delivers just x. An array
  // carries its tag as the first element. The body keeps tag as a view, so those characters must
  // outlive it.
  Status read_tagged(std::string_view tag, NameList names, std::string_view expectation, std::size_t& index,
                     std::unique_ptr<Decoder>& body) override {
    const bool at_root = frames_.empty();
    const Json& v = take();
    if (frames_.size() + 1 >= static_cast<std::size_t>(depth_)) return fail(recursion_error());
    if (v.is_object()) {
      auto it = v.find(tag);
      // A tag that an enclosing read_tagged already used up counts as absent, although it is still
      // in the tree.
      if (it == v.end() || (at_root && has_skip_key_ && tag == skip_key_)) return fail(missing_field(tag));
      if (auto st = read_identifier(*it, names, index); !st) return st;
      auto decoder = std::make_unique<ValueDecoder>(v, true, depth_ - static_cast<int>(frames_.size()));
      decoder->set_root_skip_key(tag);
      body = std::move(decoder);
      return {};
    }
    if (v.is_array()) {
      std::size_t first = (at_root && skip_first_) ? 1 : 0;
      if (v.size() <= first) return fail(missing_field(tag));
      if (auto st = read_identifier(v[first], names, index); !st) return st;
      if (first != 0) return fail(custom("nested tag arrays are not supported"));
      auto decoder = std::make_unique<ValueDecoder>(v, true, depth_ - static_cast<int>(frames_.size()));
      decoder->set_root_skip_first();
      body = std::move(decoder);
      return {};
    }
    return fail(invalid_type(describe(v), expectation));
  }

  Status capture(std::unique_ptr<Captured>& out) override {
    const Json& v = take();
    // Open frames are subtracted, so nesting keeps counting against the same limit when the value
    // is decoded later.
    out = std::make_unique<ValueCaptured>(v, depth_ - static_cast<int>(frames_.size()));
    return {};
  }

  Status finish() override { return {}; }

 private:
  struct Frame {
    const Json* node = nullptr;
    const Json* pending = nullptr;
    Json::object_t::const_iterator member{};
    std::size_t index = 0;
    // Elements handed to the caller, kept apart from index because a skipped tag advances index
    // alone.
    std::size_t delivered = 0;
  };

  static Status fail(JsonError e) { return std::unexpected(std::move(e)); }
  static JsonError recursion_error() { return JsonError(JsonError::Kind::syntax, "recursion limit exceeded"); }

  Status read_identifier(const Json& v, NameList names, std::size_t& index) const {
    if (v.is_string()) {
      const auto& name = v.get_ref<const std::string&>();
      if (auto at = find_name(names, name)) {
        index = *at;
        return {};
      }
      return fail(unknown_variant(name, names.data(), names.size()));
    }
    // Index tags work only in content mode. With three names, 2 is accepted, and 3 fails with
    // "variant index 0 <= i < 3".
    if (content_ && v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u < names.size()) {
        index = static_cast<std::size_t>(u);
        return {};
      }
      return fail(invalid_value(found::integer(u), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return fail(invalid_type(describe(v), "variant identifier"));
  }

  // The value the next read consumes.
  const Json& peek() {
    // Static because a reference is returned. It stands in whenever nothing is pending, so reading
    // the same position twice gives null the second time.
    static const Json kNull;
    if (frames_.empty()) return pending_root_ ? *pending_root_ : kNull;
    const Json* p = frames_.back().pending;
    return p ? *p : kNull;
  }
  const Json& take() {
    const Json& v = peek();
    if (frames_.empty()) {
      pending_root_ = nullptr;
    } else {
      frames_.back().pending = nullptr;
    }
    return v;
  }

  Status open(const Json& node) {
    // Checked before the push: with depth_ 4, three containers can be open at once and the fourth
    // fails.
    if (static_cast<int>(frames_.size()) + 1 >= depth_) return fail(recursion_error());
    Frame f{.node = &node};
    if (node.is_object()) f.member = node.get_ref<const Json::object_t&>().begin();
    frames_.push_back(f);
    return {};
  }

  // Null once the root has been taken.
  const Json* pending_root_;
  bool content_;
  int depth_;
  std::vector<Frame> frames_;
  std::string_view skip_key_;
  // A separate flag, so that an empty key can be skipped as well.
  bool has_skip_key_ = false;
  bool skip_first_ = false;
};

std::unique_ptr<Decoder> ValueCaptured::open() const { return std::make_unique<ValueDecoder>(*node_, true, depth_); }

}  // namespace

// The decoder borrows value, which must outlive it. Content mode starts off, so tags must be names
// here; captured values and tagged bodies switch it on.
std::unique_ptr<Decoder> make_value_decoder(const Json& value) {
  return std::make_unique<ValueDecoder>(value, false, kMaxDepth);
}

}  // namespace travik::json
