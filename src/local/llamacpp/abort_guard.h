#pragma once
// llama.cpp's and ggml's last resort on a failed assertion is to print a backtrace by forking a debugger (gdb,
// else lldb) onto the process, and ggml installs a terminate handler at load time that does the same for any
// uncaught exception in the process. Neither belongs in a library inside someone else's process.

namespace travik::local::llamacpp {

// From the first call on, a failed assertion in llama.cpp or ggml prints its message and aborts without the
// debugger, and std::terminate runs the handler the process had before ggml's was installed. Later calls do
// nothing. The module's import and every engine's first use call it.
void quiet_engine_aborts();

}  // namespace travik::local::llamacpp
