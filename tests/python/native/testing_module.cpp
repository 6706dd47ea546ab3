// Entry of the test-only extension `_travik_testing`.
#include "testing_registry.h"

NB_MODULE(_travik_testing, m) {
  for (auto& hook : travik::testing::hooks()) hook(m);
}
