#pragma once
// The text of a task's failure, for the record that reports it.

#include <exception>
#include <string>

namespace travik::runtime {

// what() of a standard exception, "unknown failure" for anything else (or no exception at all).
std::string describe(const std::exception_ptr& error);

}  // namespace travik::runtime
