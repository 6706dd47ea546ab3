// A failed ggml assertion on demand, for the test that no debugger is started when one fires.
#include <ggml.h>

extern "C" void travik_test_ggml_abort(const char* message) { GGML_ABORT("%s", message); }
