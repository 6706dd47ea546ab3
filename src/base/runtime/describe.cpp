#include "base/runtime/describe.h"

namespace travik::runtime {

std::string describe(const std::exception_ptr& error, std::string_view otherwise) {
  if (!error) return std::string(otherwise);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(otherwise);  // a thrown non-exception value carries no text
  }
}

}  // namespace travik::runtime
