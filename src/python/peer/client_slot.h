#pragma once
// What the gRPC and HTTP peer client classes share: the core's client slot, whose calls run one at a time in
// the order Python made them, and the one way a call's failure reaches Python.

#include <utility>

#include "peer/call_order.h"
#include "peer/peer_error.h"
#include "python/peer/peer_records.h"

namespace travik::python::peer {

using core_peer::ClientSlot;
using core_peer::locked_call;

// The outcome's value; a failure raises PeerError with its display text.
template <class T>
T&& value_or_raise(core_peer::PeerResult<T>& outcome) {
  if (!outcome) raise_peer_error(outcome.error().display());
  return std::move(*outcome);
}

}  // namespace travik::python::peer
