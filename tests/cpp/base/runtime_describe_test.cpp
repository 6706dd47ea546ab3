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
  // A caller's own text for a failure that has none; a failure with text keeps it.
  EXPECT_EQ(describe(std::make_exception_ptr(42), "native task failed"), "native task failed");
  EXPECT_EQ(describe(std::exception_ptr(), "native task failed"), "native task failed");
  EXPECT_EQ(describe(std::make_exception_ptr(std::runtime_error("disk full")), "native task failed"), "disk full");
}

}  // namespace
}  // namespace travik::runtime
