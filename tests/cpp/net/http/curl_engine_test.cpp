// DefaultHttpClient driven on the runtime's workers: no thread of its own, a thousand transfers at once,
// kept-alive connections, cancellation from another thread, responses arriving in many small writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime/runtime.h"
#include "base/runtime/spawn_in_place.h"
#include "base/runtime/thread_reactor.h"
#include "net/http/default_http_client.h"
#include "support/full_match.h"
#include "support/mock_http.h"

using namespace std::chrono_literals;
using namespace travik::net::http;
namespace runtime = travik::runtime;
using travik::testing::MockHttp;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One write of a reply, made `gap` after the previous write ended.
struct Piece {
  std::string bytes;
  std::chrono::microseconds gap{0};
};

// A keep-alive HTTP/1.1 responder on 127.0.0.1, one thread per connection, giving each request `reply`
// (none when it is empty: a stalled server). It counts connections and requests.
class Responder {
 public:
  // `hang_up`: the server closes each connection after its first reply, without saying so.
  explicit Responder(std::string reply = kOk, bool hang_up = false)
      : Responder(std::vector<Piece>{Piece{std::move(reply)}}, hang_up) {}

  // A reply written in pieces, each its own segment on the wire. A request's body (by its Content-Length) is
  // read in small reads, `read_gap` apart.
  explicit Responder(std::vector<Piece> pieces, bool hang_up = false,
                     std::chrono::microseconds read_gap = std::chrono::microseconds(0))
      : state_(std::make_shared<State>()) {
    for (const auto& piece : pieces) state_->reply += piece.bytes;
    state_->pieces = std::move(pieces);
    state_->hang_up = hang_up;
    state_->read_gap = read_gap;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4096);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([fd = listener_, state = state_] {
      for (;;) {
        int connection = accept(fd, nullptr, nullptr);
        if (connection < 0) return;
        state->connections.fetch_add(1);
        std::thread(serve, connection, state).detach();
      }
    });
  }
  ~Responder() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
  }

  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/r";
  }
  int connections() const { return state_->connections.load(); }
  int requests() const { return state_->requests.load(); }
  // The request bodies received: their length and the sum of their bytes.
  std::uint64_t body_bytes() const { return state_->body_bytes.load(); }
  std::uint64_t body_sum() const { return state_->body_sum.load(); }
  // Every request received, head and body, byte for byte, in the order they were read.
  std::vector<std::string> raw_requests() const {
    std::lock_guard lock(state_->raw_mutex);
    return state_->raw;
  }

 private:
  struct State {
    std::string reply;
    std::vector<Piece> pieces;
    bool hang_up = false;
    std::atomic<int> connections = 0;
    std::atomic<int> requests = 0;
    std::chrono::microseconds read_gap{0};
    std::atomic<std::uint64_t> body_bytes = 0;
    std::atomic<std::uint64_t> body_sum = 0;
    std::mutex raw_mutex;
    std::vector<std::string> raw;
  };

  static bool write_all(int connection, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      ssize_t wrote = write(connection, text.data() + done, text.size() - done);
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  static std::size_t content_length(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  static void spin(std::chrono::steady_clock::time_point since, std::chrono::microseconds gap) {
    while (std::chrono::steady_clock::now() - since < gap) {
    }
  }

  // Takes a request body of `left` bytes, first from what was read with its head, then from the socket.
  static bool read_body(int connection, State& state, std::string& pending, std::size_t left, std::string& raw) {
    auto take = [&](const char* data, std::size_t size) {
      raw.append(data, size);
      std::uint64_t sum = 0;
      for (std::size_t idx = 0; idx < size; ++idx) sum += static_cast<unsigned char>(data[idx]);
      state.body_bytes.fetch_add(size);
      state.body_sum.fetch_add(sum);
      left -= size;
    };
    const std::size_t first = std::min(left, pending.size());
    take(pending.data(), first);
    pending.erase(0, first);
    char buffer[4096];
    while (left > 0) {
      spin(std::chrono::steady_clock::now(), state.read_gap);
      ssize_t got = read(connection, buffer, std::min(sizeof buffer, left));
      if (got <= 0) return false;
      take(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The gaps are spun, not slept: a sleep cannot make a gap of a few microseconds.
  static bool write_pieces(int connection, const std::vector<Piece>& pieces) {
    auto last = std::chrono::steady_clock::now();
    for (const auto& piece : pieces) {
      spin(last, piece.gap);
      if (!write_all(connection, piece.bytes)) return false;
      last = std::chrono::steady_clock::now();
    }
    return true;
  }

  static void serve(int connection, std::shared_ptr<State> state) {
    int yes = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        std::size_t body_left = content_length(pending.substr(0, end));
        std::string raw = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        if (!read_body(connection, *state, pending, body_left, raw)) break;
        {
          std::lock_guard lock(state->raw_mutex);
          state->raw.push_back(std::move(raw));
        }
        state->requests.fetch_add(1);
        if (!write_pieces(connection, state->pieces) || state->hang_up) {
          close(connection);
          return;
        }
      }
    }
    close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

std::shared_ptr<DefaultHttpClient> make_client(HttpClientConfig config = {}) {
  return *DefaultHttpClient::with_config(std::move(config), TransportEnvironment{});
}

HttpRequest get(const std::string& url) { return HttpRequest{HttpMethod::GET, url, {}, {}, std::nullopt}; }

// Runs `count` tasks at once on the runtime and waits for every one. Each entry is the task's text, or
// "exception". `started` runs on this thread once all are spawned, before the wait.
std::vector<std::string> collect_all(int count, const std::function<asio::awaitable<std::string>()>& make_task,
                                     const std::function<void(const std::vector<runtime::TaskHandle>&)>& started = {}) {
  std::vector<runtime::TaskHandle> handles;
  std::vector<std::string> out(static_cast<std::size_t>(count));
  std::mutex mutex;
  std::condition_variable cv;
  int left = count;
  for (int idx = 0; idx < count; ++idx) {
    auto handle = runtime::spawn(make_task(), [&, idx](runtime::Outcome<std::string> outcome) {
      std::string text = outcome ? std::move(*outcome) : "exception";
      std::lock_guard lock(mutex);
      out[static_cast<std::size_t>(idx)] = std::move(text);
      if (--left == 0) cv.notify_all();
    });
    handles.push_back(handle);
  }
  if (started) started(handles);
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return left == 0; });
  return out;
}

// The body of a response read whole, or the error text.
asio::awaitable<std::string> whole_text(std::shared_ptr<DefaultHttpClient> client, HttpRequest request) {
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  co_return response ? std::move(response->body) : response.error().display();
}

// The body of a response read as a stream to its end, or the error text.
asio::awaitable<std::string> streamed_text(std::shared_ptr<DefaultHttpClient> client, std::string url) {
  auto opening = client->send_streaming(get(url));
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error().display();
  std::string body;
  for (;;) {
    auto reading = opened->body.next();
    auto item = co_await std::move(reading);
    if (!item) co_return body;
    if (!item->has_value()) co_return item->error();
    body += **item;
  }
}

// Sends `count` requests at once, each from its own runtime task, and waits for every one. Each entry is the
// body, or the error text.
std::vector<std::string> send_all(const std::shared_ptr<DefaultHttpClient>& client, const std::string& url, int count,
                                  const std::function<void(const std::vector<runtime::TaskHandle>&)>& started = {}) {
  return collect_all(count, [&] { return whole_text(client, get(url)); }, started);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(ClientOnRuntime, RunsOnTheWorkersWithNoThreadOfItsOwn) {
  Responder server;
  auto client = make_client();
  auto bodies = send_all(client, server.url(), 16);
  EXPECT_EQ(bodies, std::vector<std::string>(16, "ok"));
  for (const auto& name : thread_names()) EXPECT_NE(name, "travik-http");
}

TEST(ClientOnRuntime, AThousandTransfersAtOnceAllCompleteAndTheirConnectionsAreReused) {
  Responder server;
  auto client = make_client();
  constexpr int kCount = 1024;
  std::vector<int> opened;
  for (int round = 0; round < 2; ++round) {
    auto bodies = send_all(client, server.url(), kCount);
    EXPECT_EQ(bodies, std::vector<std::string>(kCount, "ok")) << "round " << round;
    opened.push_back(server.connections());
  }
  EXPECT_EQ(server.requests(), 2 * kCount);
  EXPECT_LE(opened[0], kCount);
  // Each lane keeps its own connections, and a round spreads over the lanes a little differently from the
  // last, so the second round opens some more (a single multi handle did too); most of its requests go over
  // kept connections.
  EXPECT_LE(opened[1] - opened[0], kCount / 2) << opened[0] << " then " << opened[1];
}

// Bursts of concurrent requests with quiet moments between them keep the connections the first burst
// opened: the pool does not shrink as a burst's last transfers end.
TEST(ClientOnRuntime, BurstsReuseTheConnectionsOfTheFirstBurst) {
  Responder server;
  auto client = make_client();
  constexpr int kBurst = 64;
  EXPECT_EQ(send_all(client, server.url(), kBurst), std::vector<std::string>(kBurst, "ok"));
  const int first = server.connections();
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(send_all(client, server.url(), 1), std::vector<std::string>{"ok"});
    EXPECT_EQ(send_all(client, server.url(), kBurst), std::vector<std::string>(kBurst, "ok"));
  }
  // Bursts spread over the lanes a little differently each time, so a later one may need a few connections more
  // than the first; a pool that lets the burst's connections go reconnects for every burst (174 after ten rounds).
  EXPECT_LE(server.connections(), std::max(first + kBurst / 8, 2 * kBurst))
      << first << " then " << server.connections();
}

TEST(ClientOnRuntime, RequestsOneAtATimeKeepOneConnection) {
  Responder server;
  auto client = make_client();
  for (int idx = 0; idx < 10; ++idx) EXPECT_EQ(send_all(client, server.url(), 1), std::vector<std::string>{"ok"});
  EXPECT_EQ(server.connections(), 1);
}

// An easy handle goes back to its pool after each transfer and serves the next: nothing of one request may
// reach the next one's bytes. Each request of a mixed sequence, sent on handles that served the others before
// it, reaches the server byte for byte as it does from a client of its own, with the caller's header lines as
// written (names lower-cased, an empty value sent empty).
TEST(ClientOnRuntime, AReusedHandleSendsEachRequestAsAFreshOneDoes) {
  Responder server;
  auto request = [&](HttpMethod method, std::optional<std::string> body, HeaderPairs headers, HeaderPairs query = {}) {
    return HttpRequest{method, server.url(), std::move(headers), std::move(query), std::move(body)};
  };
  const std::vector<HttpRequest> sequence = {
      request(HttpMethod::POST, R"({"stream":true})", {{"Authorization", "Bearer sk-1"}, {"Content-Type", "x/y"}}),
      request(HttpMethod::GET, std::nullopt, {{"X-Empty", ""}}, {{"q", "a b"}}),
      request(HttpMethod::PATCH, "patch body", {{"Expect", "nothing"}}),
      request(HttpMethod::DELETE, std::nullopt, {}),
      request(HttpMethod::POST, std::nullopt, {{"X-Mixed-Case", "Value"}}),
      request(HttpMethod::PUT, std::nullopt, {}),
      request(HttpMethod::GET, std::nullopt, {}),
  };
  HttpClientConfig config;
  config.user_agent = "agent/1";
  auto reused = make_client(config);
  for (const auto& each : sequence) {
    ASSERT_EQ(collect_all(1, [&] { return whole_text(reused, each); }), std::vector<std::string>{"ok"});
    ASSERT_EQ(collect_all(1, [&] { return whole_text(make_client(config), each); }), std::vector<std::string>{"ok"});
  }
  const auto raw = server.raw_requests();
  ASSERT_EQ(raw.size(), 2 * sequence.size());
  for (std::size_t idx = 0; idx < sequence.size(); ++idx) EXPECT_EQ(raw[2 * idx], raw[2 * idx + 1]) << idx;
  EXPECT_NE(raw[0].find("\r\nauthorization: Bearer sk-1\r\ncontent-type: x/y\r\n"), std::string::npos) << raw[0];
  EXPECT_TRUE(raw[0].ends_with("\r\n\r\n{\"stream\":true}")) << raw[0];
  EXPECT_NE(raw[2].find("\r\nx-empty:\r\n"), std::string::npos) << raw[2];
  EXPECT_TRUE(raw[2].starts_with("GET /r?q=a+b HTTP/1.1\r\n")) << raw[2];
  EXPECT_NE(raw[4].find("\r\nexpect: nothing\r\n"), std::string::npos) << raw[4];
  EXPECT_TRUE(raw[6].starts_with("DELETE /r HTTP/1.1\r\n")) << raw[6];
  EXPECT_NE(raw[8].find("\r\nx-mixed-case: Value\r\n"), std::string::npos) << raw[8];
  EXPECT_TRUE(raw[10].starts_with("PUT /r HTTP/1.1\r\n")) << raw[10];
  EXPECT_TRUE(raw[12].starts_with("GET /r HTTP/1.1\r\n")) << raw[12];
  for (const auto& each : raw) EXPECT_NE(each.find("\r\nUser-Agent: agent/1\r\n"), std::string::npos) << each;
}

TEST(ClientOnRuntime, TransfersCancelledFromAnotherThreadEndAndTheClientCanGo) {
  Responder server(/*reply=*/"");
  auto client = make_client(HttpClientConfig::unlimited());
  constexpr int kCount = 64;
  auto out = send_all(client, server.url(), kCount, [&](const std::vector<runtime::TaskHandle>& handles) {
    // Once every request is on the wire, cancel them all from this (not a worker) thread.
    while (server.requests() < kCount) std::this_thread::sleep_for(1ms);
    for (const auto& handle : handles) handle.cancel();
  });
  EXPECT_EQ(out, std::vector<std::string>(kCount, "request failed: request cancelled"));
  client.reset();  // nothing left running: dropping the client ends its lanes quietly
}

// A request alone on its client that the server leaves unanswered still ends by every route a request ends by,
// other requests on the client join it without losing it, and the workers keep running tasks meanwhile.
TEST(ClientOnRuntime, ARequestAloneOnItsClientEndsByEveryRoute) {
  struct Case {
    const char* name;
    HttpClientConfig config;
    bool others_join;  // more requests on the same client while the first waits
    bool cancel;
    const char* expected;  // the start of the stalled request's error text
  };
  HttpClientConfig timed = HttpClientConfig::unlimited();
  timed.request_timeout = 150ms;
  HttpClientConfig timed_later = HttpClientConfig::unlimited();
  timed_later.request_timeout = 400ms;  // a longer wait, through several turns of the workers' loops
  // The requests that join share the client's limit, and libcurl's timer is the real clock: the limit leaves
  // them room to be answered on a loaded machine (at 150 ms, one of nine sometimes was not).
  HttpClientConfig timed_joined = HttpClientConfig::unlimited();
  timed_joined.request_timeout = 2s;
  const std::vector<Case> cases = {
      {"cancelled", HttpClientConfig::unlimited(), false, true, "request failed: request cancelled"},
      {"timed out", timed, false, false, "request failed: Operation timed out"},
      {"timed out after a second wait", timed_later, false, false, "request failed: Operation timed out"},
      {"joined, then cancelled", HttpClientConfig::unlimited(), true, true, "request failed: request cancelled"},
      {"joined, then timed out", timed_joined, true, false, "request failed: Operation timed out"},
  };
  Responder live;
  for (const auto& c : cases) {
    Responder stalled(/*reply=*/"");
    auto client = make_client(c.config);
    auto out = send_all(client, stalled.url(), 1, [&](const std::vector<runtime::TaskHandle>& handles) {
      while (stalled.requests() < 1) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(runtime::block_on(runtime::sleep_for(1ms))) << c.name;  // the workers are not held up
      if (c.others_join) {
        EXPECT_EQ(send_all(client, live.url(), 8), std::vector<std::string>(8, "ok")) << c.name;
        EXPECT_EQ(send_all(client, live.url(), 1), std::vector<std::string>{"ok"}) << c.name;
      }
      if (c.cancel) handles[0].cancel();
    });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with(c.expected)) << c.name << ": " << out[0];
    // The lane is free again: a request alone is answered as before.
    EXPECT_EQ(send_all(client, live.url(), 1), std::vector<std::string>{"ok"}) << c.name;
  }
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// A client that goes away closes its lanes, their connections and their watches, a moment later on the workers.
TEST(ClientOnRuntime, ClientsThatComeAndGoLeaveNoDescriptorOpen) {
  Responder server;
  send_all(make_client(), server.url(), 16);  // the runtime's own descriptors are open from here on
  const std::size_t before = open_descriptors();
  for (int idx = 0; idx < 50; ++idx) {
    auto client = make_client();
    EXPECT_EQ(send_all(client, server.url(), 4), std::vector<std::string>(4, "ok"));
  }
  std::size_t after = open_descriptors();
  for (int wait = 0; wait < 200 && after > before; ++wait) {
    std::this_thread::sleep_for(10ms);
    after = open_descriptors();
  }
  EXPECT_LE(after, before);
}

// A client used by one task at a time keeps one connection whichever worker each task runs on: the first
// request opens it from its worker's own lane, and a later task on another worker takes that lane rather than
// an idle one with no connection (the last worker goes first, so the first lane is never the one with it).
TEST(ClientOnRuntime, TasksOnOneWorkerAfterAnotherKeepOneConnection) {
  Responder server;
  auto client = make_client();
  const std::size_t shards = runtime::shard_count();
  ASSERT_GE(shards, 2u);
  for (std::size_t round = 0; round < 2 * shards; ++round) {
    const std::size_t shard = shards - 1 - round % shards;
    std::promise<std::string> reply;
    runtime::spawn_on(
        runtime::shard_executor(shard), whole_text(client, get(server.url())),
        [&](runtime::Outcome<std::string> outcome) { reply.set_value(outcome ? std::move(*outcome) : "exception"); });
    EXPECT_EQ(reply.get_future().get(), "ok") << "on worker " << shard;
  }
  EXPECT_EQ(server.connections(), 1);
}

// Connections end while the client keeps its lanes: closed by libcurl on the server's word, found dead in
// the pool, or reached through a resolved name. Each request then gets a fresh connection, watched anew even
// when its socket has the number of one just closed, and nothing stays open once the client is gone.
TEST(ClientOnRuntime, ConnectionsThatEndAreReplacedAndLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::string reply;
    bool hang_up;
    const char* host;
    bool one_connection_each;
  };
  const std::vector<Case> cases = {
      {"connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false, "127.0.0.1",
       true},
      {"silent hang-up", kOk, true, "127.0.0.1", true},
      {"resolved name", kOk, false, "localhost", false},
  };
  send_all(make_client(), Responder().url(), 16);  // the runtime's own descriptors are open from here on
  for (const auto& c : cases) {
    const std::size_t before = open_descriptors();
    {
      Responder server(c.reply, c.hang_up);
      auto client = make_client();
      for (int idx = 0; idx < 12; ++idx) {
        EXPECT_EQ(send_all(client, server.url(c.host), 1), std::vector<std::string>{"ok"}) << c.name << " #" << idx;
        // A hang-up is seen by the server's side first: let it reach the client before the next request.
        if (c.hang_up) std::this_thread::sleep_for(2ms);
      }
      EXPECT_EQ(send_all(client, server.url(c.host), 8), std::vector<std::string>(8, "ok")) << c.name;
      if (c.one_connection_each) EXPECT_EQ(server.connections(), 20) << c.name;
      else EXPECT_LT(server.connections(), 20) << c.name;
    }
    std::size_t after = open_descriptors();
    for (int wait = 0; wait < 200 && after > before; ++wait) {
      std::this_thread::sleep_for(10ms);
      after = open_descriptors();
    }
    EXPECT_LE(after, before) << c.name;
  }
}

// The process may end with transfers still running on the workers, or one waited for alone: exit neither
// crashes nor hangs.
TEST(ClientOnRuntimeDeathTest, ExitWithTransfersInFlightIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int count : {1, 64}) {
    EXPECT_EXIT(
        {
          Responder server(/*reply=*/"");
          auto client = make_client(HttpClientConfig::unlimited());
          for (int idx = 0; idx < count; ++idx) runtime::spawn(client->send(get(server.url())), [](auto) {});
          while (server.requests() < count) std::this_thread::sleep_for(1ms);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << count << " in flight";
  }
}

// With few descriptors left to the process, a client opens only as many connections as they allow and the
// other transfers wait for one to come free instead of failing to connect; a transfer waiting so still ends
// by every route. Run in a child process, whose descriptor limit is lowered for the whole of it; the server
// is a process of its own, so its descriptors are not counted.
TEST(ClientOnRuntimeDeathTest, TransfersBeyondTheDescriptorLimitWaitForAConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* path;
    bool cancel;
    std::chrono::milliseconds timeout;  // zero: none
    const char* expected;               // each request's body or error text, as a pattern
  };
  const std::vector<Case> cases = {
      {"answered", "/ok", false, 30s, "ok"},
      {"cancelled while waiting", "/stall", true, 0ms, "request failed: request cancelled"},
      // libcurl names the phase the clock ran out in: a transfer waiting for a connection has not connected
      // ("... after 24 ms: Timeout was reached" when the clock runs out while it connects).
      {"timed out while waiting", "/stall", false, 300ms, "request failed: .*([Tt]imed out|[Tt]imeout|time-out).*"},
  };
  constexpr int kCount = 1000;  // several times the connections the limit below leaves
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          MockHttp server;
          server.add_route({{"path", "/ok"}, {"body", "ok"}});
          server.add_route({{"path", "/stall"}, {"delay", 30}, {"body", "late"}});
          send_all(make_client(), server.url("/ok"), 1);  // the runtime's own descriptors are open from here on
          rlimit limit{};
          getrlimit(RLIMIT_NOFILE, &limit);
          limit.rlim_cur = 4 * open_descriptors() + 64;
          if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
          HttpClientConfig config = HttpClientConfig::unlimited();
          if (c.timeout > 0ms) config.request_timeout = c.timeout;
          auto client = make_client(config);
          auto out = send_all(client, server.url(c.path), kCount, [&](const std::vector<runtime::TaskHandle>& handles) {
            if (!c.cancel) return;
            while (server.requests_to(c.path).empty()) std::this_thread::sleep_for(1ms);
            for (const auto& handle : handles) handle.cancel();
          });
          const travik::testing::FullMatch expected(c.expected);
          auto wrong = std::find_if(out.begin(), out.end(), [&](const auto& text) { return !expected(text); });
          if (wrong != out.end()) {
            fmt::print(stderr, "{} of {} unexpected, e.g. {}\n",
                       std::count_if(wrong, out.end(), [&](const auto& text) { return !expected(text); }), kCount,
                       *wrong);
            std::_Exit(1);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// A consumer slower than the server pauses the transfer once a megabyte waits unread; the wait for data does
// not count while paused, and the body arrives whole when reading resumes, whether each chunk is awaited or
// the chunks already received are taken without waiting.
TEST(ClientOnRuntime, APausedStreamResumesWholeAndItsWaitDoesNotCountWhilePaused) {
  std::string body(4 << 20, '\0');
  for (std::size_t idx = 0; idx < body.size(); ++idx) body[idx] = static_cast<char>('a' + idx % 23);
  Responder server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  for (bool bursts : {false, true}) {
    // The limit leaves room for a loaded machine between two pieces of a loopback body; the pause is
    // three times the limit.
    auto client = make_client(HttpClientConfig{400ms, 10s, std::nullopt});
    auto opened = runtime::block_on(client->send_streaming(get(server.url())));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    std::this_thread::sleep_for(1200ms);  // past the wait limit, with the transfer paused meanwhile
    std::string received;
    for (;;) {
      auto item = runtime::block_on(opened->body.next());
      if (!item) break;
      ASSERT_TRUE(item->has_value()) << item->error();
      received += **item;
      if (bursts)
        while (auto more = opened->body.try_next()) received += *more;
    }
    EXPECT_EQ(received.size(), body.size()) << (bursts ? "bursts" : "awaited");
    EXPECT_TRUE(received == body) << (bursts ? "bursts" : "awaited");
  }
}

// A chunk handed back to the stream carries a later piece of the body in its room, with the later piece's bytes.
// The reader holds an allocation of the same size from the moment it hands a chunk back, so a piece that
// merely landed in memory freed just before cannot pass for one carried in the handed-back room.
TEST(ClientOnRuntime, AStreamedChunkHandedBackCarriesALaterPiece) {
  constexpr int kPieces = 6;
  constexpr std::size_t kSize = 6000;
  std::vector<Piece> pieces{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}};
  std::string body;
  for (int idx = 0; idx < kPieces; ++idx) {
    std::string data(kSize, static_cast<char>('a' + idx));
    body += data;
    pieces.push_back({fmt::format("{:x}\r\n{}\r\n", kSize, data), std::chrono::milliseconds(5)});
  }
  pieces.push_back({"0\r\n\r\n", std::chrono::milliseconds(5)});
  Responder server(std::move(pieces));
  auto client = make_client(HttpClientConfig{10s, 10s, std::nullopt});
  auto opened = runtime::block_on(client->send_streaming(get(server.url())));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  std::string received;
  std::vector<const void*> handed_back;
  std::vector<std::string> held;  // same-size allocations, made as each chunk goes back
  int carried = 0;
  for (;;) {
    auto item = runtime::block_on(opened->body.next());
    if (!item) break;
    ASSERT_TRUE(item->has_value()) << item->error();
    std::string chunk = std::move(**item);
    received += chunk;
    if (std::find(handed_back.begin(), handed_back.end(), static_cast<const void*>(chunk.data())) != handed_back.end())
      ++carried;
    handed_back.push_back(chunk.data());
    const std::size_t room = chunk.capacity();
    opened->body.give_back(std::move(chunk));
    held.emplace_back(room, 'x');
  }
  EXPECT_TRUE(received == body);
  EXPECT_GT(carried, 0);
}

// Chunks handed back by one stream carry pieces of a later stream of the same client, with that stream's own
// bytes. The first stream's chunks are all held until its last byte, so that more go back at once than its
// transfer keeps for itself; a same-size allocation made as each goes back keeps a freed room from passing for
// one carried over.
TEST(ClientOnRuntime, ChunksHandedBackCarryPiecesOfALaterStream) {
  constexpr int kPieces = 4;
  constexpr std::size_t kSize = 6000;
  auto reply = [&](char letter, std::string& body) {
    std::vector<Piece> pieces{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}};
    for (int idx = 0; idx < kPieces; ++idx) {
      std::string data(kSize, static_cast<char>(letter + idx));
      body += data;
      pieces.push_back({fmt::format("{:x}\r\n{}\r\n", kSize, data), std::chrono::milliseconds(5)});
    }
    pieces.push_back({"0\r\n\r\n", std::chrono::milliseconds(5)});
    return pieces;
  };
  std::string first_body, second_body;
  Responder first(reply('a', first_body));
  Responder second(reply('A', second_body));
  auto client = make_client(HttpClientConfig{10s, 10s, std::nullopt});
  auto opened = runtime::block_on(client->send_streaming(get(first.url())));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  std::vector<std::string> chunks;
  std::string first_received;
  while (first_received.size() < first_body.size()) {
    auto item = runtime::block_on(opened->body.next());
    ASSERT_TRUE(item && item->has_value());
    first_received += **item;
    chunks.push_back(std::move(**item));
  }
  EXPECT_TRUE(first_received == first_body);
  std::vector<const void*> handed_back;
  std::vector<std::string> held;
  for (std::string& chunk : chunks) {
    handed_back.push_back(chunk.data());
    const std::size_t room = chunk.capacity();
    opened->body.give_back(std::move(chunk));
    held.emplace_back(room, 'x');
  }
  EXPECT_FALSE(runtime::block_on(opened->body.next()));

  auto later = runtime::block_on(client->send_streaming(get(second.url())));
  ASSERT_TRUE(later.has_value()) << later.error().display();
  std::string received;
  int carried = 0;
  while (auto item = runtime::block_on(later->body.next())) {
    ASSERT_TRUE(item->has_value()) << item->error();
    received += **item;
    if (std::find(handed_back.begin(), handed_back.end(), static_cast<const void*>((*item)->data())) !=
        handed_back.end())
      ++carried;
  }
  EXPECT_TRUE(received == second_body);
  EXPECT_GT(carried, 0);
}

// A chunked reply of `count` chunks of 1 to `max_size` bytes, each chunk a write of its own made after the
// next gap of `gaps` in turn; the last chunk that ends the body is a write of its own too.
std::vector<Piece> chunked_pieces(int count, std::size_t max_size, const std::vector<std::chrono::microseconds>& gaps,
                                  std::string& body) {
  std::vector<Piece> pieces{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}};
  for (int idx = 0; idx < count; ++idx) {
    const std::size_t size = 1 + (static_cast<std::size_t>(idx) * 7919) % max_size;
    std::string data(size, static_cast<char>('a' + idx % 26));
    data.back() = '|';
    body += data;
    pieces.push_back({fmt::format("{:x}\r\n{}\r\n", size, data), gaps[static_cast<std::size_t>(idx) % gaps.size()]});
  }
  pieces.push_back({"0\r\n\r\n", gaps[static_cast<std::size_t>(count) % gaps.size()]});
  return pieces;
}

// Responses arriving in many writes, some back to back and some microseconds apart, so that pieces land
// while the engine is between reading a socket and waiting on it again, and while a reused connection's
// socket is being watched anew. The server keeps each connection open after the body's last chunk: a piece
// whose arrival went unseen would leave its response waiting until the time-out, whose text then shows.
TEST(ClientOnRuntime, PiecesLandingBetweenAReadAndTheNextWaitAreNotLeftUnread) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    int chunks;
    std::size_t max_size;
    std::vector<microseconds> gaps;
    bool streamed;
    int at_once;  // one alone takes the engine's path for a lone whole-body request
    int rounds;
  };
  const std::vector<microseconds> spread = {microseconds(0), microseconds(1),  microseconds(3),
                                            microseconds(7), microseconds(15), microseconds(30)};
  const std::vector<microseconds> none = {microseconds(0)};
  const std::vector<Case> cases = {
      {"streams, small chunks microseconds apart", 200, 40, spread, true, 32, 12},
      {"streams, small chunks back to back", 200, 40, none, true, 32, 12},
      {"a stream alone", 200, 40, spread, true, 1, 16},
      {"streams, 4 MB in chunks larger than one read", 32, 256 << 10, spread, true, 4, 2},
      {"whole bodies, small chunks microseconds apart", 200, 40, spread, false, 32, 12},
      {"a whole body alone", 200, 40, spread, false, 1, 16},
      {"whole bodies, 4 MB in chunks larger than one read", 32, 256 << 10, none, false, 4, 2},
      {"a whole body alone, 4 MB", 32, 256 << 10, none, false, 1, 2},
  };
  // Generous: on a loaded machine a piece may wait a while for a thread, never this long.
  const HttpClientConfig config{10s, 10s, std::nullopt};
  for (const auto& c : cases) {
    std::string body;
    Responder server(chunked_pieces(c.chunks, c.max_size, c.gaps, body));
    auto client = make_client(config);
    for (int round = 0; round < c.rounds; ++round) {
      auto out = collect_all(c.at_once, [&] {
        return c.streamed ? streamed_text(client, server.url()) : whole_text(client, get(server.url()));
      });
      for (const auto& text : out) {
        ASSERT_EQ(text.size(), body.size()) << c.name << ", round " << round << ": " << text.substr(0, 200);
        ASSERT_TRUE(text == body) << c.name << ", round " << round;
      }
    }
  }
}

// Request bodies larger than the socket buffers hold, to a server that reads them in small reads a few
// microseconds apart: the engine waits for room to write again and again, with many requests at once and with
// one alone, and every body arrives whole.
TEST(ClientOnRuntime, LargeRequestBodiesGoOutWholeToASlowReader) {
  std::string body(4 << 20, '\0');
  std::uint64_t sum = 0;
  for (std::size_t idx = 0; idx < body.size(); ++idx) {
    body[idx] = static_cast<char>('a' + idx % 23);
    sum += static_cast<unsigned char>(body[idx]);
  }
  const HttpRequest post{HttpMethod::POST, "", {}, {}, body};
  for (const int at_once : {16, 1}) {
    constexpr int kRounds = 2;
    Responder server({Piece{kOk}}, /*hang_up=*/false, std::chrono::microseconds(2));
    auto client = make_client(HttpClientConfig{30s, 10s, std::nullopt});
    for (int round = 0; round < kRounds; ++round) {
      auto out = collect_all(at_once, [&] {
        HttpRequest request = post;
        request.url = server.url();
        return whole_text(client, std::move(request));
      });
      EXPECT_EQ(out, std::vector<std::string>(static_cast<std::size_t>(at_once), "ok")) << at_once << " at once";
    }
    EXPECT_EQ(server.body_bytes(), std::uint64_t{kRounds} * static_cast<std::uint64_t>(at_once) * body.size());
    EXPECT_EQ(server.body_sum(), std::uint64_t{kRounds} * static_cast<std::uint64_t>(at_once) * sum);
  }
}

// A thread's own event loop lent to the client: an epoll set this thread waits on, reporting on this thread.
class LentLoop final : public runtime::ThreadReactor, public std::enable_shared_from_this<LentLoop> {
 public:
  LentLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~LentLoop() override { close(epoll_); }

  bool watch(int fd, std::uint32_t events, std::shared_ptr<runtime::ReadyHandler> handler) override {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0 &&
        (errno != ENOENT || epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0))
      return false;
    handlers_[fd] = std::move(handler);
    return true;
  }
  void unwatch(int fd) override {
    std::lock_guard lock(mutex_);
    if (handlers_.erase(fd) > 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }

  // Waits up to `wait`, then reports what is ready, here.
  void turn(std::chrono::milliseconds wait) {
    epoll_event events[8];
    const int count = epoll_wait(epoll_, events, 8, static_cast<int>(wait.count()));
    runtime::ThreadReactorScope lent(shared_from_this());
    for (int idx = 0; idx < count; ++idx) {
      std::shared_ptr<runtime::ReadyHandler> handler;
      {
        std::lock_guard lock(mutex_);
        auto found = handlers_.find(events[idx].data.fd);
        if (found == handlers_.end()) continue;
        handler = found->second;
      }
      ++reports_;
      handler->on_ready(events[idx].data.fd, events[idx].events);
    }
  }
  // The loop stops: every watch is handed back unreported.
  void go_away() {
    std::unordered_map<int, std::shared_ptr<runtime::ReadyHandler>> left;
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      left.swap(handlers_);
      for (const auto& [fd, handler] : left) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
    for (const auto& [fd, handler] : left) handler->on_ready(fd, 0);
  }
  int reports() const { return reports_; }
  std::size_t watched() {
    std::lock_guard lock(mutex_);
    return handlers_.size();
  }

 private:
  int epoll_;
  std::mutex mutex_;
  bool gone_ = false;
  std::unordered_map<int, std::shared_ptr<runtime::ReadyHandler>> handlers_;
  int reports_ = 0;
};

// One request started on this thread with `loop` lent, turning the loop until it ends; `during` runs after each
// turn. The body, or the error text.
std::string send_on_loop(const std::shared_ptr<LentLoop>& loop, const std::shared_ptr<DefaultHttpClient>& client,
                         const std::string& url, const std::function<void(const runtime::TaskHandle&)>& during = {}) {
  std::mutex mutex;
  std::string out;
  std::atomic<bool> done = false;
  runtime::TaskHandle handle;
  {
    runtime::ThreadReactorScope lent(loop);
    handle = runtime::spawn_in_place(whole_text(client, get(url)), [&](runtime::Outcome<std::string> outcome) {
      std::lock_guard lock(mutex);
      out = outcome ? std::move(*outcome) : "exception";
      done.store(true, std::memory_order_release);
    });
  }
  while (!done.load(std::memory_order_acquire)) {
    loop->turn(5ms);
    if (during) during(handle);
  }
  std::lock_guard lock(mutex);
  return out;
}

// A request alone on its client, started on a thread that lends its own loop, is waited for by that loop: the
// reply wakes that thread, sequential requests keep one connection, and the request still ends by every route
// a request ends by, also when others join it or the loop goes away while it waits.
TEST(ClientOnRuntime, ARequestAloneIsWaitedForByTheLoopLentToIt) {
  {
    Responder server;
    auto client = make_client();
    auto loop = std::make_shared<LentLoop>();
    for (int idx = 0; idx < 5; ++idx) EXPECT_EQ(send_on_loop(loop, client, server.url()), "ok") << idx;
    EXPECT_GT(loop->reports(), 0);  // libcurl's own timer may take a reply in before the loop's next turn
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(loop->watched(), 0u);
  }
  struct Case {
    const char* name;
    HttpClientConfig config;
    std::vector<Piece> reply;  // none: a stalled server
    bool others_join;          // more requests on the same client while the first waits
    bool cancel;
    bool loop_goes_away;
    const char* expected;  // the start of the request's outcome
  };
  HttpClientConfig timed = HttpClientConfig::unlimited();
  timed.request_timeout = 150ms;
  const std::vector<Piece> late = {Piece{kOk, 100ms}};
  const std::vector<Case> cases = {
      {"cancelled", HttpClientConfig::unlimited(), {}, false, true, false, "request failed: request cancelled"},
      {"timed out", timed, {}, false, false, false, "request failed: Operation timed out"},
      {"joined, then cancelled",
       HttpClientConfig::unlimited(),
       {},
       true,
       true,
       false,
       "request failed: request cancelled"},
      {"joined, then timed out", timed, {}, true, false, false, "request failed: Operation timed out"},
      {"the loop goes away", HttpClientConfig::unlimited(), late, false, false, true, "ok"},
      {"error reply",
       HttpClientConfig::unlimited(),
       {Piece{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"}},
       false,
       false,
       false,
       "oops"},
  };
  Responder live;
  for (const auto& c : cases) {
    Responder server(c.reply.empty() ? std::vector<Piece>{Piece{""}} : c.reply);
    auto client = make_client(c.config);
    auto loop = std::make_shared<LentLoop>();
    bool acted = false;
    auto out = send_on_loop(loop, client, server.url(), [&](const runtime::TaskHandle& handle) {
      if (acted || server.requests() < 1) return;
      acted = true;
      if (c.others_join) {
        EXPECT_EQ(send_all(client, live.url(), 8), std::vector<std::string>(8, "ok")) << c.name;
      }
      if (c.loop_goes_away) loop->go_away();
      if (c.cancel) handle.cancel();
    });
    EXPECT_TRUE(out.starts_with(c.expected)) << c.name << ": " << out;
    EXPECT_EQ(loop->watched(), 0u) << c.name;
    // The lane is free again: a request alone is answered as before, by the workers or by a lent loop.
    EXPECT_EQ(send_all(client, live.url(), 1), std::vector<std::string>{"ok"}) << c.name;
    EXPECT_EQ(send_on_loop(std::make_shared<LentLoop>(), client, live.url()), "ok") << c.name;
  }
}

}  // namespace
