#include "base/runtime/describe.h"

namespace travik::runtime {

std::string describe(const std::exception_ptr& error) {
  if (!error) return "unknown failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";  // a thrown non-exception value carries no text
  }
}

}  // namespace travik::runtime
