#pragma once
// What the gRPC and HTTP peer client classes share: the client with its call order, held by the Python
// object and by each call in flight (so a call keeps the client alive on its own), and the call that holds
// its turn from encoding to decoding, so calls on one object run one at a time, in the order they were made.

#include <memory>
#include <utility>

#include "peer/peer_error.h"
#include "python/peer/call_order.h"
#include "python/peer/peer_records.h"

namespace travik::python::peer {

template <class ClientPtr>
struct ClientSlot {
  explicit ClientSlot(ClientPtr client) : client(std::move(client)) {}
  ClientPtr client;
  std::shared_ptr<CallOrder> order = std::make_shared<CallOrder>();
};

namespace detail {
template <class Slot, class Method, class Argument>
auto call_in_turn(std::shared_ptr<Slot> slot, CallOrder::Turn turn, Method method,
                  Argument argument) -> decltype(((*slot->client).*method)(std::move(argument))) {
  co_await turn.wait();
  co_return co_await ((*slot->client).*method)(std::move(argument));
}
}  // namespace detail

// `(client->*method)(argument)` in the call's turn, taken now (call it where Python makes the call).
template <class Slot, class Method, class Argument>
auto locked_call(std::shared_ptr<Slot> slot, Method method, Argument argument) {
  auto turn = slot->order->take(slot->order);
  return detail::call_in_turn(std::move(slot), std::move(turn), method, std::move(argument));
}

// The outcome's value; a failure raises PeerError with its display text.
template <class T>
T&& value_or_raise(core_peer::PeerResult<T>& outcome) {
  if (!outcome) raise_peer_error(outcome.error().display());
  return std::move(*outcome);
}

}  // namespace travik::python::peer
