#pragma once
// The gRPC transport as an interface of plain C++ types: libtravik_grpc implements it over gRPC and protobuf,
// and the core loads that library on first use (grpc_library.h), so importing the module loads neither. The
// library holds no state of the core: whatever a call needs from the core (handlers, the runtime) comes in
// through these interfaces.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travik::net::grpc {

// A finished call: the gRPC status code (0 is OK), then the reply bytes when OK or the status message.
struct CallResult {
  int code = 0;
  std::string text;
};

enum class PeerMethod { InvokeSubWorkflow, StreamSubWorkflowEvents, DerefSessionRef, ReleaseSessionRef };

// Called once, on one of gRPC's threads. `keep` holds the call's state and must be dropped off that thread:
// gRPC still uses the call after the callback returns.
using CallDone = std::function<void(CallResult result, std::shared_ptr<void> keep)>;

// One plain-text HTTP/2 channel to a peer, with its own connection.
class PeerChannel {
 public:
  virtual ~PeerChannel() = default;
  // Blocks until the channel is connected (true) or has failed (false).
  virtual bool wait_ready() = 0;
  // Starts one unary call, sending `authorization` as that header when set; the returned function cancels it.
  virtual std::function<void()> call(PeerMethod method, std::string payload, std::optional<std::string> authorization,
                                     CallDone done) = 0;
};

// What serving the peer service asks of the core.
class PeerHandlers {
 public:
  virtual ~PeerHandlers() = default;
  // The status refusing a call whose `authorization` header (nullopt when absent) does not pass.
  virtual std::optional<CallResult> refuse(std::optional<std::string_view> authorization) const = 0;
  // The methods answered at once: DerefSessionRef, ReleaseSessionRef and StreamSubWorkflowEvents (a refusal).
  virtual CallResult answer(PeerMethod method, std::string_view payload) = 0;
  // Starts an InvokeSubWorkflow run. `done` is called once, from any thread and never from inside this call,
  // also when the run was cancelled; the returned function cancels the run.
  virtual std::function<void()> start_invoke(std::string payload, std::function<void(CallResult)> done) = 0;
};

class PeerServer {
 public:
  virtual ~PeerServer() = default;  // stops serving, cancelling calls in progress
  virtual int port() const = 0;
  // Stops accepting calls and waits for the ones in progress to end.
  virtual void shutdown() = 0;
};

// One channel to an OTLP collector.
class OtlpChannel {
 public:
  virtual ~OtlpChannel() = default;
  // One unary call of `method` with the request bytes; blocks until it ends. On failure, the status message.
  virtual CallResult call(const char* method, const std::string& request, std::chrono::milliseconds timeout, bool gzip,
                          const std::vector<std::pair<std::string, std::string>>& headers) = 0;
};

class Transport {
 public:
  virtual std::unique_ptr<PeerChannel> peer_channel(const std::string& target) = 0;
  // Binds `address` (a port already in use is an error) and starts serving; nullptr when that fails.
  virtual std::unique_ptr<PeerServer> serve_peer(std::shared_ptr<PeerHandlers> handlers,
                                                 const std::string& address) = 0;
  // nullptr when the channel cannot be made.
  virtual std::unique_ptr<OtlpChannel> otlp_channel(const std::string& authority, bool tls) = 0;

 protected:
  ~Transport() = default;
};

// The library's one exported function: its Transport, or nullptr when it was built for another version of
// this interface.
inline constexpr const char* TRANSPORT_ENTRY = "travik_grpc_transport";
inline constexpr int TRANSPORT_VERSION = 1;
using TransportEntry = Transport* (*)(int version);

}  // namespace travik::net::grpc
