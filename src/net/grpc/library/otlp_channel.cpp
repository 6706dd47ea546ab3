// The OTLP exporter's channel: one generic unary call per batch, waited for on the caller's thread.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <future>

#include "net/grpc/library/library.h"

namespace travik::net::grpc {
namespace {

class GrpcOtlpChannel final : public OtlpChannel {
 public:
  explicit GrpcOtlpChannel(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)), stub_(channel_) {}

  // Blocks until gRPC reports the call's end, so the context, both buffers and the promise can
  // live on this stack frame although the callback only refers to them. Success is an empty
  // CallResult: the response bytes are not handed on.
  CallResult call(const char* method, const std::string& bytes, std::chrono::milliseconds timeout, bool gzip,
                  const std::vector<std::pair<std::string, std::string>>& headers) override {
    ::grpc::ClientContext context;
    // gRPC takes an absolute deadline, so the timeout counts from here; a call that passes it ends
    // with a status, which also ends the wait below.
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    if (gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    for (const auto& [key, value] : headers) context.AddMetadata(key, value);
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer request(&slice, 1);
    ::grpc::ByteBuffer response;
    std::promise<::grpc::Status> done;
    stub_.UnaryCall(&context, method, ::grpc::StubOptions(), &request, &response,
                    [&done](::grpc::Status status) { done.set_value(std::move(status)); });
    const auto status = done.get_future().get();
    if (!status.ok()) return CallResult{status.error_code(), status.error_message()};
    return {};
  }

 private:
  // Declared before stub_ because members are built in this order: stub_ is made from channel_,
  // after the constructor's parameter has been moved from.
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub stub_;
};

}  // namespace

std::unique_ptr<OtlpChannel> make_otlp_channel(const std::string& authority, bool tls) {
  auto credentials =
      tls ? ::grpc::SslCredentials(::grpc::SslCredentialsOptions{}) : ::grpc::InsecureChannelCredentials();
  auto channel = ::grpc::CreateChannel(authority, credentials);
  if (!channel) return nullptr;
  return std::make_unique<GrpcOtlpChannel>(std::move(channel));
}

}  // namespace travik::net::grpc
