// Entry of the test-only extension `_travik_peer_testing`: the native peer server and client hooks. They live
// apart from `_travik_testing` because the generated service code registers its descriptors with the shared
// protobuf library, which allows one registration per process, and the `travik` module registers them too:
// this extension runs only in a helper process of its own (tests/support/peer_native.py).
#include "testing_registry.h"

NB_MODULE(_travik_peer_testing, m) {
  for (auto& hook : travik::testing::hooks()) hook(m);
}
