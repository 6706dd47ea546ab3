// Never-freed copies of texts held as views for the life of the process.
#include "base/permanent_text.h"

#include <cstring>

namespace travik {

std::string_view permanent_copy(std::string_view text) {
  char* block = new char[text.size() + 1];  // never freed; one byte more so an empty text has a block too
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return std::string_view(block, text.size());
}

}  // namespace travik
