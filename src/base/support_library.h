#pragma once
// Loading a support library of ours (a shared library installed beside the module) on first use and finding its
// one exported entry point: from the folder of the file the core was loaded from, never from the library search
// path. Libraries so loaded stay loaded for the process.

#include <string>

#include "base/result.h"

namespace travik {

// `entry` from the library at `path`. `what` names the library in errors ("gRPC" gives
// "gRPC support library could not be loaded (...)").
[[nodiscard]] Result<void*, std::string> load_support_entry(const std::string& path, const char* entry,
                                                            const char* what);

// `entry` from the program itself when it links the library (the test binary does), else from `file_name` in the
// folder of the module or executable the core is linked into.
[[nodiscard]] Result<void*, std::string> find_support_entry(const char* file_name, const char* entry, const char* what);

}  // namespace travik
