// The extension module's entry point and its import-time body.
#include "base/diagnostics.h"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(travik, m) {
  travik::diag::install_default_from_env();
  m.doc() = "The top-level Python module for `Travik`.";
  m.attr("__version__") = TRAVIK_VERSION;
}
