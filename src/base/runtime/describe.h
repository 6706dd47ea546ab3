#pragma once
// The text of a task's failure, for the record that reports it.

#include <exception>
#include <string>
#include <string_view>

namespace travik::runtime {

// what() of a standard exception, `otherwise` for anything else (or no exception at all).
std::string describe(const std::exception_ptr& error, std::string_view otherwise = "unknown failure");

}  // namespace travik::runtime
