// Round trip of a trivial remote sub-workflow over gRPC on loopback (native client to native server), at
// one call at a time and at 64 calls in flight, beside the same invocation made in-process (the handler
// called directly, without the network). Per-call time is 1 / items_per_second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>

#include "../tests/cpp/support/peer_fake.h"
#include "base/runtime/runtime.h"
#include "peer/envelope.h"
#include "peer/grpc_client.h"
#include "peer/grpc_server.h"
#include "peer/server.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on asio coroutine frames

namespace {

using namespace travik;
using namespace travik::peer;

// The value of a set-up step; a failure ends the run with its text (an unchecked one read the error as the value).
template <class T>
T must(Result<T, PeerError> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "peer bench: %s failed: %s\n", what, result.error().display().c_str());
    std::abort();
  }
  return std::move(*result);
}

struct Peer {
  std::shared_ptr<TravikPeerServer> server = std::make_shared<TravikPeerServer>(
      "bench", std::make_shared<SessionRefs>(), std::make_shared<testing::FakeInvoker>());
  std::unique_ptr<RunningPeerServer> running = must(serve_peer(server, "127.0.0.1:0", PeerServeOptions{}), "serving");
  std::unique_ptr<TravikPeerClient> client =
      must(runtime::block_on(
               TravikPeerClient::connect("http://127.0.0.1:" + std::to_string(running->port()), "bench", std::nullopt)),
           "connecting");
};

Peer& peer() {
  static Peer instance;
  return instance;
}

SubWorkflowRequest trivial_request() { return {ENVELOPE_VERSION, "bench", {"peer_answer"}, "{}", std::nullopt}; }

void BM_PeerInvokeInProcess(benchmark::State& state) {
  auto& p = peer();
  std::string payload = *encode_envelope(trivial_request());
  for (auto _ : state) {
    auto reply = runtime::block_on(invoke_sub_workflow(*p.server, payload));
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerInvokeInProcess)->UseRealTime();

asio::awaitable<void> invoke_once(TravikPeerClient& client) {
  auto reply = co_await client.invoke_sub_workflow(trivial_request());
  if (!reply || reply->result_json != "42") std::abort();
}

// One iteration: `in_flight` calls at once on the one client (its channel multiplexes them on one
// HTTP/2 connection), waited for together.
void BM_PeerInvokeGrpcLoopback(benchmark::State& state) {
  auto& p = peer();
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> remaining{in_flight};
    std::promise<void> all_done;
    for (int k = 0; k < in_flight; ++k) {
      runtime::spawn(invoke_once(*p.client), [&](runtime::Outcome<void>) {
        if (remaining.fetch_sub(1) == 1) all_done.set_value();
      });
    }
    all_done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_PeerInvokeGrpcLoopback)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
