// Version ordering of the prompt registry.
#include "prompts/version_order.h"

namespace travik::prompts {
namespace {

// Orders two version texts in one walk from the left. Where both stand at a digit, whole digit
// runs are compared as numbers; otherwise single bytes decide. The first difference settles it,
// and only texts equal up to there reach the length and byte-order tie-breaks.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view digit_run(std::string_view text, std::size_t& pos) {
  const std::size_t begin = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return text.substr(begin, pos - begin);
}

// -1, 0, 1 comparing two digit runs by the number they write.
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer run is the larger number, so 10 beats 9 without a
  // conversion that could overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int bytes = a.compare(b);
  return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

}  // namespace

bool version_less(std::string_view a, std::string_view b) {
  std::size_t pos_a = 0;
  std::size_t pos_b = 0;
  while (pos_a < a.size() && pos_b < b.size()) {
    if (is_digit(a[pos_a]) && is_digit(b[pos_b])) {
      const int order = compare_numbers(digit_run(a, pos_a), digit_run(b, pos_b));
      if (order != 0) return order < 0;
      continue;
    }
    const auto byte_a = static_cast<unsigned char>(a[pos_a]);
    const auto byte_b = static_cast<unsigned char>(b[pos_b]);
    if (byte_a != byte_b) return byte_a < byte_b;
    ++pos_a;
    ++pos_b;
  }
  // "1.0" sorts before "1.0.1".
  if ((pos_a < a.size()) != (pos_b < b.size())) return pos_a >= a.size();  // a prefix sorts first
  return a < b;
}

}  // namespace travik::prompts
