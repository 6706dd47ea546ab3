// Requests per second of DefaultHttpClient over loopback, next to raw libcurl on the same server: a reused
// easy handle, and one thread driving a multi handle at the same concurrency. The server is a minimal
// keep-alive responder in this file, so the client side dominates. The runtime rows report the ratio to raw
// curl multi at the same concurrency (x_curl_multi, higher is better) and the microseconds added per request
// over it (added_us); cpu_us is the process's CPU time per request, loopback server included, and switches the
// context switches of its threads per request (each a thread that slept and was woken, or was pushed off its core).
#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.h"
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
    listen(listener_, 1024);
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

// CPU time of the whole process (client and loopback server), in nanoseconds: on a loaded machine it
// varies less than the wall time.
double process_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Context switches of every thread of the process so far.
double process_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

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

// Requests each in-flight slot sends per measured batch: enough that starting and joining a batch is
// noise next to the requests.
int per_slot(int parallel) { return std::max(4, 512 / parallel); }

// One thread, one multi handle, `parallel` reused easy handles kept busy: a handle that finishes is sent
// again at once, until the batch's requests are done.
class RawMulti {
 public:
  explicit RawMulti(int parallel) : multi_(curl_multi_init()) {
    for (int i = 0; i < parallel; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, server().url().c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
      easies_.push_back(easy);
    }
  }
  ~RawMulti() {
    for (CURL* easy : easies_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
  }

  // Sends `total` requests; false when one failed.
  bool batch(int total) {
    int started = 0;
    int finished = 0;
    for (CURL* easy : easies_) {
      if (started == total) break;
      curl_multi_add_handle(multi_, easy);
      ++started;
    }
    bool ok = true;
    while (finished < total) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        ok = ok && message->data.result == CURLE_OK;
        CURL* easy = message->easy_handle;
        curl_multi_remove_handle(multi_, easy);
        ++finished;
        if (started < total) {
          curl_multi_add_handle(multi_, easy);
          ++started;
        }
      }
      if (finished < total) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return ok;
  }

 private:
  CURLM* multi_;
  std::vector<CURL*> easies_;
};

// Nanoseconds per request of raw curl multi at this concurrency: the best of a few batches.
double curl_multi_floor_ns(int parallel) {
  static std::mutex mutex;
  static std::map<int, double> measured;
  std::lock_guard lock(mutex);
  if (auto found = measured.find(parallel); found != measured.end()) return found->second;
  RawMulti raw(parallel);
  const int total = parallel * per_slot(parallel);
  raw.batch(parallel);  // connect
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    raw.batch(total);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / total);
  }
  return measured[parallel] = best;
}

void BM_RawCurlMulti(benchmark::State& state) {
  const int parallel = static_cast<int>(state.range(0));
  const int total = parallel * per_slot(parallel);
  RawMulti raw(parallel);
  raw.batch(parallel);
  const double cpu_start = process_cpu_ns();
  const double switches_start = process_switches();
  for (auto _ : state) {
    if (!raw.batch(total)) state.SkipWithError("request failed");
  }
  const double requests = static_cast<double>(state.iterations() * total);
  state.counters["cpu_us"] = (process_cpu_ns() - cpu_start) / 1000.0 / requests;
  state.counters["switches"] = (process_switches() - switches_start) / requests;
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_RawCurlMulti)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

asio::awaitable<int> send_in_turn(std::shared_ptr<DefaultHttpClient> client, HttpRequest request, int count) {
  int failures = 0;
  for (int idx = 0; idx < count; ++idx) {
    auto sending = client->send(request);
    auto reply = co_await std::move(sending);
    if (!reply || reply->status != 200) ++failures;
  }
  co_return failures;
}

// The way providers use the client: requests are sent from tasks on the runtime's workers, `parallel` of
// them at a time, each task sending its next request when the last one is answered.
void BM_DefaultHttpClientOnRuntime(benchmark::State& state) {
  const int parallel = static_cast<int>(state.range(0));
  const int count = per_slot(parallel);
  const double floor_ns = curl_multi_floor_ns(parallel);
  auto client = *DefaultHttpClient::with_config(HttpClientConfig{}, TransportEnvironment{});
  HttpRequest request{HttpMethod::GET, server().url(), {}, {}, std::nullopt};
  std::atomic<int> failures = 0;
  std::mutex mutex;
  std::condition_variable cv;
  int left = 0;
  auto batch = [&](int each) {
    {
      std::lock_guard lock(mutex);
      left = parallel;
    }
    for (int i = 0; i < parallel; ++i) {
      travik::runtime::spawn(send_in_turn(client, request, each), [&](travik::runtime::Outcome<int> failed) {
        failures += failed ? *failed : 1;
        std::lock_guard lock(mutex);
        if (--left == 0) cv.notify_one();
      });
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return left == 0; });
  };
  batch(1);  // connect
  const double cpu_start = process_cpu_ns();
  const double switches_start = process_switches();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) batch(count);
  const double requests = static_cast<double>(state.iterations() * parallel * count);
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / requests;
  state.counters["cpu_us"] = (process_cpu_ns() - cpu_start) / 1000.0 / requests;
  state.counters["switches"] = (process_switches() - switches_start) / requests;
  if (failures) state.SkipWithError("request failed");
  state.SetItemsProcessed(state.iterations() * parallel * count);
  state.counters["x_curl_multi"] = floor_ns / ns;
  state.counters["added_us"] = (ns - floor_ns) / 1000.0;
}
BENCHMARK(BM_DefaultHttpClientOnRuntime)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();

}  // namespace
