// The extension module's entry point and its import-time body.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(travik, m) {
  m.doc() = "The top-level Python module for `Travik`.";
  m.attr("__version__") = TRAVIK_VERSION;
}
