#pragma once
// Each file of the test-only extension registers its hooks with a static Registrar, so files can be added
// without editing a central list.

#include <nanobind/nanobind.h>

#include <functional>
#include <vector>

namespace travik::testing {

using Hook = std::function<void(nanobind::module_&)>;

inline std::vector<Hook>& hooks() {
  static std::vector<Hook> all;
  return all;
}

struct Registrar {
  explicit Registrar(Hook hook) { hooks().push_back(std::move(hook)); }
};

}  // namespace travik::testing
