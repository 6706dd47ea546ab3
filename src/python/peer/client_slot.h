#pragma once
// What the gRPC and HTTP peer client classes share: the client with its one-permit lock, held by the Python
// object and by each call in flight (so a call keeps the client alive on its own), and the call that holds
// the lock from encoding to decoding, so calls on one object run one at a time, waiters in arrival order.

#include <memory>
#include <utility>

#include "base/runtime/semaphore.h"
#include "peer/peer_error.h"
#include "python/peer/peer_records.h"

namespace travik::python::peer {

template <class ClientPtr>
struct ClientSlot {
  explicit ClientSlot(ClientPtr client) : client(std::move(client)) {}
  ClientPtr client;
  runtime::Semaphore lock{1};
};

// `(client->*method)(argument)` under the slot's lock.
template <class Slot, class Method, class Argument>
auto locked_call(std::shared_ptr<Slot> slot, Method method,
                 Argument argument) -> decltype(((*slot->client).*method)(std::move(argument))) {
  auto permit = co_await slot->lock.acquire();
  co_return co_await ((*slot->client).*method)(std::move(argument));
}

// The outcome's value; a failure raises PeerError with its display text.
template <class T>
T&& value_or_raise(core::PeerResult<T>& outcome) {
  if (!outcome) raise_peer_error(outcome.error().display());
  return std::move(*outcome);
}

}  // namespace travik::python::peer
