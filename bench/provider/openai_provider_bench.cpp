// The OpenAI provider against the floor of raw libcurl, side by side in one run, over one instant loopback server
// that runs in a child process (so the CPU counted is the client's alone):
//   - one chat completion at concurrency 1: microseconds per call and what the provider adds over a reused
//     curl easy handle posting the same body;
//   - concurrency 16 and 64: calls per second against raw curl multi with as many handles;
//   - 1,000 concurrent streams of 256 chunks, read by a consumer that awaits each chunk and by one that takes the
//     chunks at hand as bursts: chunks per second and client CPU per chunk.
// Prints ratios; asserts nothing. With the argument `streams`, only the streams are measured (three runs of each
// consumer); with `paced [ms]`, only streams whose events come apart, one every 20 ms (or `ms`) per stream, as a
// model writes its tokens: the client's cores at a rate a real server gives, beside raw libcurl's for the same
// streams (one multi handle per thread on an epoll set, on as many threads as the runtime has workers and on one). The
// streams are measured after one unmeasured run, which opens their connections: a long-lived client keeps them.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime/runtime.h"
#include "base/runtime/task_group.h"
#include "base/runtime/usable_cores.h"
#include "llm/completion.h"
#include "llm/providers/openai/openai_chat_body.h"
#include "llm/providers/openai/openai_provider.h"
#include "llm/stream_chunk.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on asio coroutine frames

namespace {

using namespace travik;
using namespace travik::llm;
using Clock = std::chrono::steady_clock;

constexpr int kStreamChunks = 256;

const std::string& chat_reply() {
  static const std::string body =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4.1","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"The capital of France is Paris."},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":8,"total_tokens":20}})";
  static const std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  return reply;
}

// One streamed event of the answer, and the stream's last.
constexpr std::string_view kStreamEvent =
    R"(data: {"id":"c","object":"chat.completion.chunk","model":"gpt-4.1","choices":[{"index":0,)"
    R"("delta":{"content":"tok "},"finish_reason":null}]})"
    "\n\n";
constexpr std::string_view kStreamEnd = "data: [DONE]\n\n";

const std::string& stream_head() {
  static const std::string head =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\n\r\n",
                  kStreamEvent.size() * kStreamChunks + kStreamEnd.size());
  return head;
}

const std::string& stream_reply() {
  static const std::string reply = [] {
    std::string whole = stream_head();
    for (int i = 0; i < kStreamChunks; ++i) whole += kStreamEvent;
    whole += kStreamEnd;
    return whole;
  }();
  return reply;
}

// Milliseconds between a stream's events, as a model writes its tokens; 0 writes the whole answer at once. Set
// before the server is forked.
int g_event_interval_ms = 0;

bool write_all(int connection, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t put = write(connection, bytes.data() + sent, bytes.size() - sent);
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

// Each event in a write of its own, `g_event_interval_ms` apart.
bool write_paced_stream(int connection) {
  if (!write_all(connection, stream_head())) return false;
  for (int i = 0; i < kStreamChunks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_event_interval_ms));
    if (!write_all(connection, kStreamEvent)) return false;
  }
  return write_all(connection, kStreamEnd);
}

// One thread per connection; a request is its head plus Content-Length bytes of body. The path picks the reply.
void serve(int connection) {
  int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string pending;
  char buffer[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) return (void)close(connection);
      pending.append(buffer, static_cast<std::size_t>(got));
      // Clients that write the head and the body apart (Nagle on their side) would otherwise wait for our
      // delayed acknowledgement.
      setsockopt(connection, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    std::size_t length = 0;
    std::string head = pending.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    while (pending.size() < head_end + 4 + length) {
      ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) return (void)close(connection);
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const bool stream = pending.find("\"stream\":true") != std::string::npos;
    pending.erase(0, head_end + 4 + length);
    const bool written = stream && g_event_interval_ms > 0
                             ? write_paced_stream(connection)
                             : write_all(connection, stream ? stream_reply() : chat_reply());
    if (!written) return (void)close(connection);
  }
}

// Forks the server; returns its port and pid.
std::pair<int, pid_t> start_server() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 2048);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      std::thread(serve, connection).detach();
    }
  }
  close(listener);
  return {ntohs(address.sin_port), pid};
}

// The process's CPU time, user and system apart, with its page faults and the times its threads slept.
struct Usage {
  double user = 0;
  double system = 0;
  long faults = 0;
  long sleeps = 0;

  static Usage now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6, usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6,
            usage.ru_minflt + usage.ru_majflt, usage.ru_nvcsw};
  }
  Usage operator-(const Usage& earlier) const {
    return {user - earlier.user, system - earlier.system, faults - earlier.faults, sleeps - earlier.sleeps};
  }
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

CompletionRequest question() { return CompletionRequest::of({ChatMessage::user("What is the capital of France?")}); }

// The same bytes the provider sends, for a whole answer or a stream.
std::string request_body(bool stream = false) {
  return providers::build_chat_body("gpt-4.1", question(), stream, providers::ChatDialect::OpenAi).dump();
}

CURL* easy_post(const std::string& url, const std::string& body, curl_slist* headers) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  return easy;
}

// Raw curl: `concurrency` handles on one multi, each posting until `total` calls are done. Calls per second.
double raw_curl(const std::string& url, int concurrency, int total) {
  const std::string body = request_body();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  for (int i = 0; i < concurrency; ++i) handles.push_back(easy_post(url, body, headers));
  int started = 0, done = 0;
  auto begin = Clock::now();
  for (CURL* easy : handles) {
    curl_multi_add_handle(multi, easy);
    ++started;
  }
  while (done < total) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      ++done;
      curl_multi_remove_handle(multi, message->easy_handle);
      if (started < total) {
        curl_multi_add_handle(multi, message->easy_handle);
        ++started;
      }
    }
    if (done < total) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return total / seconds;
}

// Raw libcurl for streams, the floor of an event-driven client: `threads` threads, each with its own multi handle
// driven through the socket interface on a level-triggered epoll set, reading its share of the streams and
// dropping the bytes. The multis and their handles are kept from run to run, so later runs reuse the
// connections the first one opened.
class RawCurlStreams {
 public:
  RawCurlStreams(const std::string& url, int streams, int threads) : body_(request_body(true)) {
    headers_ = curl_slist_append(nullptr, "Authorization: Bearer sk-bench");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    for (int t = 0; t < threads; ++t) shares_.push_back(std::make_unique<Share>());
    for (int i = 0; i < streams; ++i) shares_[i % threads]->handles.push_back(easy_post(url, body_, headers_));
  }
  ~RawCurlStreams() {
    for (auto& share : shares_) {
      for (CURL* easy : share->handles) curl_easy_cleanup(easy);
      curl_multi_cleanup(share->multi);
      close(share->epoll);
    }
    curl_slist_free_all(headers_);
  }

  // Reads every stream to its end; the transfers that did not end with status 200.
  int run() {
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (auto& share : shares_) threads.emplace_back([&share, &failures] { failures += share->run(); });
    for (auto& thread : threads) thread.join();
    return failures;
  }

 private:
  struct Share {
    CURLM* multi = curl_multi_init();
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    long timeout_ms = -1;
    std::vector<CURL*> handles;

    Share() {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Share::on_socket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Share::on_timer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* self, void* known) {
      auto& share = *static_cast<Share*>(self);
      if (what == CURL_POLL_REMOVE) {
        epoll_ctl(share.epoll, EPOLL_CTL_DEL, s, nullptr);
        curl_multi_assign(share.multi, s, nullptr);
        return 0;
      }
      epoll_event event{};
      event.data.fd = s;
      event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
      if (known) {
        epoll_ctl(share.epoll, EPOLL_CTL_MOD, s, &event);
      } else {
        epoll_ctl(share.epoll, EPOLL_CTL_ADD, s, &event);
        curl_multi_assign(share.multi, s, &share);
      }
      return 0;
    }
    static int on_timer(CURLM*, long timeout_ms, void* self) {
      static_cast<Share*>(self)->timeout_ms = timeout_ms;
      return 0;
    }

    int run() {
      for (CURL* easy : handles) curl_multi_add_handle(multi, easy);
      int running = 0, failures = 0;
      std::size_t done = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      epoll_event events[64];
      while (done < handles.size()) {
        const int ready = epoll_wait(epoll, events, 64, timeout_ms < 0 ? 100 : static_cast<int>(timeout_ms));
        if (ready <= 0) curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        for (int i = 0; i < ready; ++i) {
          const int bits = ((events[i].events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                           ((events[i].events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                           ((events[i].events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
          curl_multi_socket_action(multi, events[i].data.fd, bits, &running);
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg != CURLMSG_DONE) continue;
          long status = 0;
          curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
          if (message->data.result != CURLE_OK || status != 200) ++failures;
          curl_multi_remove_handle(multi, message->easy_handle);
          ++done;
        }
      }
      return failures;
    }
  };

  std::string body_;
  curl_slist* headers_ = nullptr;
  std::vector<std::unique_ptr<Share>> shares_;
};

// The line that reports a run of streams: chunks per second, client CPU microseconds per chunk (user and system
// apart), the cores that is at that rate, and per thousand chunks the page faults and the times a thread went to
// sleep.
void print_streams_line(double chunks, double seconds, const Usage& used) {
  const double per_chunk = 1e6 / chunks;
  const double rate = chunks / seconds;
  const double cpu_us = (used.user + used.system) * per_chunk;
  std::printf(
      "  %.0f chunks/s, %.2f us client CPU per chunk (user %.2f, system %.2f; %.2f cores at that rate); per 1k "
      "chunks %.1f page faults, %.1f sleeps\n",
      rate, cpu_us, used.user * per_chunk, used.system * per_chunk, rate * cpu_us / 1e6, used.faults * per_chunk / 1e3,
      used.sleeps * per_chunk / 1e3);
}

// One run of the raw streams, reported as provider_streams reports its own.
void raw_curl_streams(RawCurlStreams& raw, int count) {
  const Usage before = Usage::now();
  auto begin = Clock::now();
  const int failures = raw.run();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const Usage used = Usage::now() - before;
  if (failures) std::printf("  (%d raw stream failures)\n", failures);
  print_streams_line(static_cast<double>(count) * kStreamChunks, seconds, used);
}

// Coroutine lambdas keep their captures in the lambda object, which dies before the coroutine does, so the tasks
// are plain functions: their parameters live in the coroutine frame.
asio::awaitable<void> call_until(providers::OpenAiProvider* provider, std::atomic<int>* next, int total,
                                 std::atomic<int>* failures) {
  while (next->fetch_add(1) < total) {
    auto response = co_await provider->complete(question());
    if (!response) ++*failures;
  }
}

asio::awaitable<void> read_stream(providers::OpenAiProvider* provider, bool bursts, std::atomic<long>* chunks,
                                  std::atomic<int>* failures) {
  auto stream = co_await provider->stream(question());
  if (!stream) {
    ++*failures;
    co_return;
  }
  // Counted here and added once: a shared counter bumped per chunk costs every worker a contended cache line,
  // which is the bench's cost, not the stream's.
  long read = 0;
  auto count = [&](const LlmResult<StreamChunk>& item) {
    if (item) ++read;
    else ++*failures;
  };
  while (auto item = co_await stream->next()) {
    count(*item);
    // A consumer that takes the chunks at hand as a burst waits (and pays a coroutine step) once per piece of
    // the body rather than once per chunk.
    if (bursts)
      while (auto more = stream->try_next()) count(*more);
  }
  *chunks += read;
}

// Runs `count` tasks made by `make()` in one group and waits for all of them.
template <class Make>
asio::awaitable<void> run_group(int count, Make make) {
  runtime::TaskGroup group;
  for (int i = 0; i < count; ++i) group.spawn(make(), [](auto) {});
  co_await group.wait();
}

// The provider: `concurrency` tasks, each calling complete until `total` calls are done. Calls per second.
double provider_calls(const std::shared_ptr<providers::OpenAiProvider>& provider, int concurrency, int total) {
  std::atomic<int> next = 0, failures = 0;
  auto begin = Clock::now();
  runtime::block_on(run_group(concurrency, [&] { return call_until(provider.get(), &next, total, &failures); }));
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failures) std::printf("  (%d provider calls failed)\n", failures.load());
  return total / seconds;
}

// `count` concurrent streams read to the end (each chunk awaited, or the chunks at hand taken as bursts), and the
// line that reports them.
void provider_streams(const std::shared_ptr<providers::OpenAiProvider>& provider, int count, bool bursts,
                      bool report = true) {
  std::atomic<long> chunks = 0;
  std::atomic<int> failures = 0;
  const Usage before = Usage::now();
  auto begin = Clock::now();
  runtime::block_on(run_group(count, [&] { return read_stream(provider.get(), bursts, &chunks, &failures); }));
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const Usage used = Usage::now() - before;
  if (failures) std::printf("  (%d stream failures)\n", failures.load());
  if (report) print_streams_line(static_cast<double>(chunks.load()), seconds, used);
}

}  // namespace

int main(int argc, char** argv) {
  const bool streams_only = argc > 1 && std::string(argv[1]) == "streams";
  const bool paced = argc > 1 && std::string(argv[1]) == "paced";
  if (paced) g_event_interval_ms = argc > 2 ? std::atoi(argv[2]) : 20;
  auto [port, server] = start_server();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string root = fmt::format("http://127.0.0.1:{}/v1", port);
  providers::ProviderOptions options;
  options.api_key = "sk-bench";
  options.base_url = root;
  auto provider = *providers::OpenAiProvider::create(options);

  // Warm both paths (connections, pools, pricing registry).
  raw_curl(root + "/chat/completions", 1, 200);
  provider_calls(provider, 1, 200);
  if (paced) {
    provider_streams(provider, 1000, false, false);  // opens the connections the runs reuse
    std::printf("streams at a model's pace: 1000 concurrent, %d chunks each, one event every %d ms per stream\n",
                kStreamChunks, g_event_interval_ms);
    for (bool bursts : {false, true}) {
      std::printf("  %s\n", bursts ? "chunks at hand taken as bursts" : "each chunk awaited");
      for (int run = 0; run < 2; ++run) provider_streams(provider, 1000, bursts);
    }
    // The same streams through raw libcurl: on as many threads as the runtime has workers, and on one thread.
    for (int threads : {static_cast<int>(runtime::usable_cores()), 1}) {
      RawCurlStreams raw(root + "/chat/completions", 1000, threads);
      raw.run();  // opens the connections the runs reuse
      std::printf("  raw libcurl, %d thread%s\n", threads, threads == 1 ? "" : "s");
      for (int run = 0; run < 2; ++run) raw_curl_streams(raw, 1000);
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return 0;
  }
  if (streams_only) {
    provider_streams(provider, 1000, false, false);  // opens the connections the runs reuse
    std::printf("streams: 1000 concurrent, %d chunks each, each chunk awaited\n", kStreamChunks);
    for (int run = 0; run < 3; ++run) provider_streams(provider, 1000, false);
    std::printf("streams: the same, the chunks at hand taken as bursts (next, then try_next)\n");
    for (int run = 0; run < 3; ++run) provider_streams(provider, 1000, true);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return 0;
  }

  std::printf("chat completion, instant loopback server (%zu-byte answer)\n", chat_reply().size());
  const int sequential = 5000;
  double raw1 = raw_curl(root + "/chat/completions", 1, sequential);
  double ours1 = provider_calls(provider, 1, sequential);
  std::printf("  concurrency  1: raw curl %8.0f/s (%5.1f us)  provider %8.0f/s (%5.1f us)  added %5.1f us\n", raw1,
              1e6 / raw1, ours1, 1e6 / ours1, 1e6 / ours1 - 1e6 / raw1);
  for (int concurrency : {16, 64}) {
    double raw = raw_curl(root + "/chat/completions", concurrency, 20000);
    double ours = provider_calls(provider, concurrency, 20000);
    std::printf("  concurrency %2d: raw curl multi %8.0f/s  provider %8.0f/s  provider/raw %.2f\n", concurrency, raw,
                ours, ours / raw);
  }

  // The `openai` package's async client against the same server, when the bench environment has it.
  const std::string command =
      fmt::format("python3 {}/bench/openai_client_calls.py {} 64 5000", TRAVIK_SOURCE_DIR, port);
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    const double theirs = read ? std::atof(line) : 0.0;
    if (theirs > 0) {
      double ours = provider_calls(provider, 64, 20000);
      std::printf("  concurrency 64: openai async client %8.0f/s  provider %8.0f/s  provider/openai %.1f\n", theirs,
                  ours, ours / theirs);
    } else {
      std::printf("  openai async client: %s", read ? line : "no answer\n");
    }
  }

  provider_streams(provider, 1000, false, false);  // opens the connections the run reuses
  std::printf("streams: 1000 concurrent, %d chunks each, each chunk awaited\n", kStreamChunks);
  provider_streams(provider, 1000, false);
  std::printf("streams: the same, the chunks at hand taken as bursts (next, then try_next)\n");
  provider_streams(provider, 1000, true);

  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
