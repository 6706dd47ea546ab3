#pragma once
// Texts kept for the life of the process (interned names, registry keys that callers hold as views).

#include <string_view>

namespace travik {

// A copy of `text` in storage that is never freed. The view starts at its block, so the tables that keep
// it hold a pointer to the block itself and leak checkers see the copy as still reachable (a view into a
// heap std::string of a short text points inside the string object, which they do not count).
std::string_view permanent_copy(std::string_view text);

}  // namespace travik
