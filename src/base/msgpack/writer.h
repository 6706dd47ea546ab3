#pragma once
// Writing MessagePack in one pass into one growing buffer (a std::string or a byte vector), every header
// and number in its shortest form. JSON values: nil, booleans, the shortest unsigned form for v >= 0 and
// signed form for v < 0, float 64 for every double, str, array, and map with keys in the value's order.
// A value the format cannot state (a length past 32 bits, nesting past the format's limit) fails the
// writer: the first failure text is kept and the caller discards the output.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"

namespace travik::msgpack {

// What a format asks of its writer beyond the encoding itself.
struct WriterRules {
  // Containers in a JSON value may sit at nesting levels up to this; deeper fails ("depth limit exceeded").
  int max_depth = INT_MAX;
  // A Json value of no JSON kind (binary, discarded): written as nil, or it fails ("value is not JSON data").
  bool foreign_as_nil = false;
};

template <class Buffer>
class Writer {
 public:
  explicit Writer(Buffer& out, WriterRules rules = {}) : out_(out), rules_(rules) {}

  const std::string& failure() const { return failure_; }

  void byte(std::uint8_t b) { out_.push_back(static_cast<typename Buffer::value_type>(b)); }
  void nil();
  void boolean(bool value);
  void unsigned_int(std::uint64_t value);
  void signed_int(std::int64_t value);  // the unsigned form when value >= 0
  void f64(double value);
  bool str(std::string_view text);
  bool bin(const std::uint8_t* data, std::size_t size);
  bool array_header(std::size_t count);
  bool map_header(std::size_t count);
  // `depth`: the nesting level a container written here would have.
  bool value(const Json& value, int depth);

 private:
  void big_endian(std::uint64_t value, int bytes);
  bool header(std::size_t n, std::uint8_t fix, std::size_t fix_limit, std::uint8_t m8, std::uint8_t m16,
              std::uint8_t m32, const char* what);
  bool fail(std::string message);

  Buffer& out_;
  WriterRules rules_;
  std::string failure_;
};

extern template class Writer<std::string>;
extern template class Writer<std::vector<std::uint8_t>>;

}  // namespace travik::msgpack
