// Strs of UTF-8 texts, ASCII ones copied straight in.
#include "python/convert/utf8_str.h"

#include <cstdint>
#include <cstring>

namespace nb = nanobind;

namespace travik::python::convert {
namespace {

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// The two words that cover a text of 2..16 bytes, overlapping when it is shorter than 16; each of fixed size, so
// no copy is a call.
template <class Word>
void cover(const char* data, std::size_t size, std::uint64_t& first, std::uint64_t& last) {
  Word head;
  Word tail;
  std::memcpy(&head, data, sizeof(Word));
  std::memcpy(&tail, data + size - sizeof(Word), sizeof(Word));
  first = head;
  last = tail;
}

template <class Word>
void uncover(char* out, std::size_t size, std::uint64_t first, std::uint64_t last) {
  const auto head = static_cast<Word>(first);
  const auto tail = static_cast<Word>(last);
  std::memcpy(out, &head, sizeof(Word));
  std::memcpy(out + size - sizeof(Word), &tail, sizeof(Word));
}

// A text of 2..16 bytes as a str when it is ASCII, else null: its bytes are read once, as two words both checked
// and stored, where the general path scans the text and then copies it with a call.
PyObject* short_ascii_str(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (size >= 8) {
    cover<std::uint64_t>(data, size, first, last);
  } else if (size >= 4) {
    cover<std::uint32_t>(data, size, first, last);
  } else {
    cover<std::uint16_t>(data, size, first, last);
  }
  if (((first | last) & 0x8080808080808080ULL) != 0) return nullptr;
  PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (made == nullptr) throw nb::python_error();
  char* out = static_cast<char*>(PyUnicode_DATA(made));
  if (size >= 8) {
    uncover<std::uint64_t>(out, size, first, last);
  } else if (size >= 4) {
    uncover<std::uint32_t>(out, size, first, last);
  } else {
    uncover<std::uint16_t>(out, size, first, last);
  }
  return made;
}

}  // namespace

// A str of UTF-8 text: ASCII text copied straight into a new str, anything else through the strict decoder.
nb::object utf8_str(std::string_view text) {
  if (text.size() > 1 && text.size() <= 16) {  // shorter texts are the interpreter's shared strs
    if (PyObject* made = short_ascii_str(text)) return nb::steal(made);
  } else if (text.size() > 16 && is_ascii(text)) {
    PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (made == nullptr) throw nb::python_error();
    std::memcpy(PyUnicode_DATA(made), text.data(), text.size());
    return nb::steal(made);
  }
  PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (made == nullptr) throw nb::python_error();
  return nb::steal(made);
}

}  // namespace travik::python::convert
