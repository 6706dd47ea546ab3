// Requests per second of DefaultHttpClient over loopback, next to the floor of a reused raw curl easy
// handle. The server is a minimal keep-alive responder in this file, so the client side dominates.
#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/http/default_http_client.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on asio coroutine frames

namespace {

using namespace travik::net::http;

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 128);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([fd = listener_] {
      for (;;) {
        int connection = accept(fd, nullptr, nullptr);
        if (connection < 0) return;
        std::thread(serve, connection).detach();
      }
    }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bench"; }

 private:
  static void serve(int connection) {
    static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
    std::string pending;
    char buffer[8192];
    for (;;) {
      ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        if (write(connection, kReply.data(), kReply.size()) < 0) break;
      }
    }
    close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
};

LoopbackServer& server() {
  static LoopbackServer instance;
  return instance;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_RawCurlEasy(benchmark::State& state) {
  std::string url = server().url();
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawCurlEasy)->UseRealTime();

void BM_DefaultHttpClient(benchmark::State& state) {
  const int parallel = static_cast<int>(state.range(0));
  auto client = *DefaultHttpClient::with_config(HttpClientConfig{}, TransportEnvironment{});
  asio::io_context io;
  HttpRequest request{HttpMethod::GET, server().url(), {}, {}, std::nullopt};
  std::atomic<int> failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < parallel; ++i) {
      asio::co_spawn(io, client->send(request), [&](std::exception_ptr, travik::net::http::HttpResult<HttpResponse> r) {
        if (!r || r->status != 200) ++failures;
      });
    }
    io.restart();
    io.run();
  }
  if (failures) state.SkipWithError("request failed");
  state.SetItemsProcessed(state.iterations() * parallel);
}
BENCHMARK(BM_DefaultHttpClient)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
