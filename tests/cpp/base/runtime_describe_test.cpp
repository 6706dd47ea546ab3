// The text a failed task leaves behind.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/runtime/describe.h"

namespace travik::runtime {
namespace {

TEST(RuntimeDescribe, TextOfEachKindOfFailure) {
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
      {std::make_exception_ptr(std::logic_error("")), ""},
      {std::make_exception_ptr(42), "unknown failure"},
      {std::exception_ptr(), "unknown failure"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(describe(error), text);
}

}  // namespace
}  // namespace travik::runtime
