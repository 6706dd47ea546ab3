#pragma once
// The library's version text, shared by the Python module and user-agent strings.

#include <string_view>

namespace travik {

std::string_view version();

}  // namespace travik
