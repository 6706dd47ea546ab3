// The libcurl transfer thread of DefaultHttpClient: command queue, transfer state, completion hand-off.
#include "net/http/curl_engine_internal.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace travik::net::http {

namespace {

// A streamed body is paused once this much is waiting for the consumer, and resumed when it has been read.
constexpr std::size_t kStreamHighWater = 1 << 20;
constexpr const char* kCancelledText = "request cancelled";
constexpr const char* kShutdownText = "HTTP client shut down";

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A one-shot, type-erased completion: posts the value to the awaiting handler's own executor and keeps
// that executor's work counted until then.
template <class T>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(T value) = 0;
};

template <class T, class Handler>
class HandlerCompletion final : public Completion<T> {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  // The work is let go here, after the post has returned, never inside the posted function: post wakes a
  // thread of the target context after queueing, and once the handler has run there the context may be
  // finished and destroyed while this (the transfer) thread is still in that wake-up.
  void complete(T value) override {
    auto work = std::move(work_);
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), value = std::move(value)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();  // the slot must not outlive the operation
      std::move(handler)(std::move(value));
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

template <class T, class Handler>
std::unique_ptr<Completion<T>> make_completion(Handler handler) {
  return std::make_unique<HandlerCompletion<T, Handler>>(std::move(handler));
}

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderPairs headers;
};

}  // namespace

// Idle easy handles of one engine. A fresh handle per request cost ~10k instructions to create and destroy
// (callgrind, one loopback chat call), and freeing its receive buffer tripped malloc_consolidate on the
// transfer thread; curl_easy_reset puts every option back to its default and keeps the buffers.
class EasyPool {
 public:
  EasyPool() = default;
  ~EasyPool() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
  }
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;

  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // The handle must be out of the multi handle. Beyond the cap a burst's handles are freed, not hoarded.
  void give_back(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

 private:
  static constexpr std::size_t kMaxIdle = 256;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// One request in flight. Fields marked "curl thread" are touched only there; the rest under `mutex`.
struct Transfer {
  Transfer() { error[0] = '\0'; }
  ~Transfer() {
    // Never in the multi handle by now: `active` holds every transfer that is. Only a handle whose transfer
    // ran to its end unpaused is reused: an aborted or paused one may still hold state of that transfer.
    if (easy && reusable) pool->give_back(easy);
    else if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  std::shared_ptr<EasyPool> pool;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  PreparedRequest request;  // owns the body libcurl sends from
  bool streaming = false;
  char error[CURL_ERROR_SIZE];

  ResponseHeadReader head;  // curl thread
  bool was_paused = false;  // curl thread
  // Streamed transfers with a time-out: the longest wait for the head, then for each next piece of the
  // body. The clock stops while the consumer holds the transfer paused.
  std::optional<std::chrono::steady_clock::duration> idle_limit;
  std::chrono::steady_clock::time_point idle_deadline;  // curl thread
  bool idle_paused = false;                             // curl thread
  bool reusable = false;                                // curl thread
  std::string body;                                     // curl thread; whole-body transfers only
  std::uint64_t max_body_bytes = 0;                     // whole-body transfers only
  bool body_too_large = false;                          // curl thread

  std::mutex mutex;
  std::unique_ptr<Completion<HttpResult<HttpResponse>>> on_response;
  std::unique_ptr<Completion<HttpResult<ResponseHead>>> on_head;
  std::unique_ptr<Completion<std::optional<ChunkResult>>> on_chunk;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool ended = false;
  std::optional<std::string> failure;  // handed out once, as the last item
  bool cancel_requested = false;       // a cancellation may overtake the transfer's start
};

struct EngineCore {
  enum class CommandKind { Add, Cancel, Resume };
  struct Command {
    CommandKind kind;
    std::shared_ptr<Transfer> transfer;
  };

  EngineCore() : multi(curl_multi_init()), easy_pool(std::make_shared<EasyPool>()) {}
  ~EngineCore() {
    for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    curl_multi_cleanup(multi);
  }

  void submit(Command command) {
    bool wake;
    {
      std::lock_guard lock(mutex);
      // After stop only cancellations of finished transfers can still arrive; nothing is left to do.
      if (stopping) return;
      // Commands already waiting mean a wake-up is on its way (each is sent after its push, and the thread
      // takes the whole queue after every wake-up), so only the first of a burst sends one.
      wake = commands.empty();
      commands.push_back(std::move(command));
      if (!started) {
        started = true;
        // The thread shares the core so it can finish cleanly even when the engine is gone first.
        thread = std::thread([core = shared_from_self()] { core->run(); });
      }
    }
    if (wake) curl_multi_wakeup(multi);
  }

  // Stops the thread; returns it so the owner can join it (or detach it when called from it).
  std::thread stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    std::lock_guard lock(mutex);
    return std::move(thread);
  }

  std::shared_ptr<EngineCore> shared_from_self() { return self.lock(); }

  void run();
  void apply(Command& command);
  // Ends the streamed transfers whose wait has passed its limit; returns how long the loop may sleep.
  int expire_idle();
  void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code, const char* override_text = nullptr);
  void detach(const std::shared_ptr<Transfer>& transfer);

  // A transfer's easy handle goes back to the pool and may serve the next transfer, so a command finds its
  // transfer by handle and then checks it is still that transfer's.
  bool is_active(const std::shared_ptr<Transfer>& transfer) const {
    auto found = active.find(transfer->easy);
    return found != active.end() && found->second == transfer;
  }

  CURLM* multi;
  std::shared_ptr<EasyPool> easy_pool;
  std::weak_ptr<EngineCore> self;
  std::mutex mutex;
  std::vector<Command> commands;
  bool stopping = false;
  bool started = false;
  std::thread thread;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // curl thread
};

namespace {

// Hooks the awaiting coroutine's cancellation slot to the transfer. Done before the handler is stored, so a
// completion (which clears the slot) can never race with the hook-up.
template <class Handler>
void cancel_on_signal(Handler& handler, const std::shared_ptr<Transfer>& transfer,
                      const std::shared_ptr<EngineCore>& core) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([transfer, weak = std::weak_ptr<EngineCore>(core)](asio::cancellation_type) {
    {
      std::lock_guard lock(transfer->mutex);
      transfer->cancel_requested = true;
    }
    if (auto live = weak.lock()) live->submit({EngineCore::CommandKind::Cancel, transfer});
  });
}

// Hands the consumer of a stream its next item, if it is waiting and one is ready. Caller holds the mutex.
void feed_waiter(Transfer& transfer) {
  if (!transfer.on_chunk) return;
  if (!transfer.chunks.empty()) {
    std::string chunk = std::move(transfer.chunks.front());
    transfer.chunks.pop_front();
    transfer.buffered -= chunk.size();
    std::exchange(transfer.on_chunk, nullptr)->complete(std::optional<ChunkResult>(std::move(chunk)));
  } else if (transfer.ended) {
    std::optional<ChunkResult> item;
    if (transfer.failure) item = ChunkResult(std::unexpected(*std::exchange(transfer.failure, std::nullopt)));
    std::exchange(transfer.on_chunk, nullptr)->complete(std::move(item));
  }
}

void deliver_head(Transfer& transfer) {
  std::unique_ptr<Completion<HttpResult<ResponseHead>>> on_head;
  ResponseHead head;
  {
    std::lock_guard lock(transfer.mutex);
    on_head = std::move(transfer.on_head);
  }
  if (!on_head) return;
  head.status = transfer.head.status();
  head.headers = transfer.head.take_headers();
  on_head->complete(std::move(head));
}

// A size other than the one handed in makes libcurl end the transfer with a write error.
constexpr std::size_t kAbortTransfer = 0;

// Refuses a whole body whose announced length already passes the cap, before any of it is read.
bool announced_too_large(Transfer& transfer) {
  curl_off_t announced = -1;  // -1: no Content-Length
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  return announced > 0 && static_cast<std::uint64_t>(announced) > transfer.max_body_bytes;
}

// Restarts the wait for the next piece of a streamed body.
void touch(Transfer& transfer) {
  if (transfer.idle_limit) transfer.idle_deadline = std::chrono::steady_clock::now() + *transfer.idle_limit;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  bool was_complete = transfer.head.complete();
  transfer.head.feed_line(std::string_view(data, size * count));
  bool head_ended = !was_complete && transfer.head.complete();
  if (transfer.streaming && head_ended) {
    touch(transfer);
    deliver_head(transfer);
  }
  if (!transfer.streaming && head_ended && announced_too_large(transfer)) {
    transfer.body_too_large = true;
    return kAbortTransfer;
  }
  return size * count;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (!transfer.streaming) {
    if (length > transfer.max_body_bytes - transfer.body.size()) {
      transfer.body_too_large = true;
      return kAbortTransfer;
    }
    transfer.body.append(data, length);
    return length;
  }
  if (!transfer.head.complete()) {  // a body without a final head; treat what we have as the head
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    transfer.head.finish_with(static_cast<std::uint16_t>(code));
    deliver_head(transfer);
  }
  std::lock_guard lock(transfer.mutex);
  if (transfer.buffered >= kStreamHighWater && !transfer.on_chunk) {
    transfer.paused = true;  // libcurl keeps this data and hands it over again on resume
    transfer.was_paused = true;
    transfer.idle_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  touch(transfer);
  transfer.chunks.emplace_back(data, length);
  transfer.buffered += length;
  feed_waiter(transfer);
  return length;
}

long timeout_millis(std::chrono::milliseconds value) {
  // libcurl reads 0 as "no limit"; a zero time-out must still expire.
  auto ms = value.count();
  if (ms <= 0) return 1;
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

const std::string& proxy_for(const std::string& url, const TransportEnvironment& environment) {
  const std::string& scheme_proxy = url.starts_with("https:") ? environment.https_proxy : environment.http_proxy;
  return scheme_proxy.empty() ? environment.all_proxy : scheme_proxy;
}

// Builds the easy handle of a prepared request. Runs on the caller's thread: the handle is not shared yet.
HttpResult<std::shared_ptr<Transfer>> make_transfer(PreparedRequest request, bool streaming,
                                                    const HttpClientConfig& config,
                                                    const TransportEnvironment& environment,
                                                    const std::shared_ptr<EasyPool>& pool) {
  global_init_once();
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->streaming = streaming;
  transfer->max_body_bytes = config.max_body_bytes;
  transfer->pool = pool;
  CURL* easy = pool->take();
  if (!easy) return fail(HttpError::transport("could not create a transfer"));
  transfer->easy = easy;
  const PreparedRequest& req = transfer->request;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // proxy CONNECT replies are not the response

  switch (req.method) {
    case HttpMethod::GET: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::POST: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
    case HttpMethod::PUT:
    case HttpMethod::DELETE:
    case HttpMethod::PATCH: break;
  }
  if (req.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == HttpMethod::POST) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  // A body turns the request into a POST inside libcurl; the method text puts the real one back.
  if (req.method != HttpMethod::POST && (req.body || req.method != HttpMethod::GET))
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(req.method));

  for (const auto& line : req.header_lines) {
    curl_slist* next = curl_slist_append(transfer->header_list, line.c_str());
    if (!next) return fail(HttpError::transport("out of memory"));
    transfer->header_list = next;
  }
  // libcurl would add a form Content-Type to any body and "Expect: 100-continue" to large ones; neither is
  // the caller's request.
  std::vector<const char*> suppressed;
  if (req.body && !req.has_content_type) suppressed.push_back("Content-Type:");
  if (!req.has_expect) suppressed.push_back("Expect:");
  for (const char* line : suppressed) {
    curl_slist* next = curl_slist_append(transfer->header_list, line);
    if (!next) return fail(HttpError::transport("out of memory"));
    transfer->header_list = next;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  if (config.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent->c_str());

  // A streamed body has no total limit: the engine's own clock bounds each wait instead (idle_limit).
  if (config.request_timeout && streaming)
    transfer->idle_limit = std::chrono::milliseconds(timeout_millis(*config.request_timeout));
  else if (config.request_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_millis(*config.request_timeout));
  // libcurl has no "unlimited" connect phase (0 means its 300 s default); the largest value stands in.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   config.connect_timeout ? timeout_millis(*config.connect_timeout) : static_cast<long>(INT_MAX));

  // The proxy is always set explicitly (empty: none) so libcurl does not read the environment again with
  // its own rules, which skip upper-case HTTP_PROXY.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_for(req.url, environment).c_str());
  if (!environment.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, environment.no_proxy.c_str());
  if (!environment.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, environment.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, environment.ca_file.c_str());
  }
  if (!environment.ca_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, environment.ca_dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, environment.ca_dir.c_str());
  }
  return transfer;
}

std::string error_text(const Transfer& transfer, CURLcode code) {
  return transfer.error[0] != '\0' ? std::string(transfer.error) : std::string(curl_easy_strerror(code));
}

}  // namespace

void EngineCore::run() {
  pthread_setname_np(pthread_self(), "travik-http");
  for (;;) {
    std::vector<Command> batch;
    bool stop;
    {
      std::lock_guard lock(mutex);
      batch.swap(commands);
      stop = stopping;
    }
    for (auto& command : batch) apply(command);
    if (stop) break;
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = active.find(message->easy_handle);
      if (found == active.end()) continue;
      auto transfer = found->second;  // keep it alive past detach()
      finish(transfer, message->data.result);
    }
    curl_multi_poll(multi, nullptr, 0, expire_idle(), nullptr);
  }
  while (!active.empty()) {
    auto transfer = active.begin()->second;
    finish(transfer, CURLE_ABORTED_BY_CALLBACK, kShutdownText);
  }
}

int EngineCore::expire_idle() {
  constexpr int kLongestWaitMs = 1000;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Transfer>> expired;
  auto wait = std::chrono::milliseconds(kLongestWaitMs);
  for (const auto& [easy, transfer] : active) {
    if (!transfer->idle_limit || transfer->idle_paused) continue;
    if (transfer->idle_deadline <= now) {
      expired.push_back(transfer);
      continue;
    }
    // Rounded up, so the loop never wakes just before a deadline and spins.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->idle_deadline - now);
    wait = std::min(wait, left);
  }
  for (const auto& transfer : expired) {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(*transfer->idle_limit).count();
    std::string text = transfer->head.complete()
                           ? fmt::format("Operation timed out after {} milliseconds without receiving data", limit)
                           : fmt::format("Operation timed out after {} milliseconds waiting for the response", limit);
    finish(transfer, CURLE_OPERATION_TIMEDOUT, text.c_str());
  }
  return expired.empty() ? static_cast<int>(wait.count()) : 0;
}

void EngineCore::apply(Command& command) {
  Transfer& transfer = *command.transfer;
  switch (command.kind) {
    case CommandKind::Add: {
      bool cancelled;
      {
        std::lock_guard lock(transfer.mutex);
        cancelled = transfer.cancel_requested;
      }
      touch(transfer);
      bool added = !cancelled && curl_multi_add_handle(multi, transfer.easy) == CURLM_OK;
      active.emplace(transfer.easy, command.transfer);
      if (!added)
        finish(command.transfer, CURLE_FAILED_INIT, cancelled ? kCancelledText : "could not start the transfer");
      return;
    }
    case CommandKind::Cancel:
      if (is_active(command.transfer)) finish(command.transfer, CURLE_ABORTED_BY_CALLBACK, kCancelledText);
      return;
    case CommandKind::Resume:
      if (!is_active(command.transfer)) return;
      // The consumer has caught up: waiting for the server starts again from now.
      transfer.idle_paused = false;
      touch(transfer);
      curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
      return;
  }
}

void EngineCore::detach(const std::shared_ptr<Transfer>& transfer) {
  curl_multi_remove_handle(multi, transfer->easy);
  active.erase(transfer->easy);
}

void EngineCore::finish(const std::shared_ptr<Transfer>& transfer, CURLcode code, const char* override_text) {
  detach(transfer);
  Transfer& t = *transfer;
  bool ok = code == CURLE_OK && override_text == nullptr;
  t.reusable = ok && !t.was_paused;
  std::string failure = override_text ? std::string(override_text)
                        : t.body_too_large
                            ? fmt::format("response body exceeds the limit of {} bytes", t.max_body_bytes)
                            : error_text(t, code);
  if (ok && !t.head.complete()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.head.finish_with(static_cast<std::uint16_t>(status));
  }

  if (!t.streaming) {
    std::unique_ptr<Completion<HttpResult<HttpResponse>>> on_response;
    {
      std::lock_guard lock(t.mutex);
      on_response = std::move(t.on_response);
    }
    if (!on_response) return;
    if (!ok) {
      on_response->complete(fail(HttpError::transport(failure)));
      return;
    }
    HttpResponse response{t.head.status(), t.head.take_headers(), std::move(t.body)};
    on_response->complete(std::move(response));
    return;
  }

  std::unique_ptr<Completion<HttpResult<ResponseHead>>> on_head;
  {
    std::lock_guard lock(t.mutex);
    on_head = std::move(t.on_head);
    t.ended = true;
    // Before the head, a failure is the opening's error; after it, the stream's last item.
    if (!ok && !on_head) t.failure = failure;
    feed_waiter(t);
  }
  if (!on_head) return;
  if (!ok) {
    on_head->complete(fail(HttpError::transport(failure)));
    return;
  }
  on_head->complete(ResponseHead{t.head.status(), t.head.take_headers()});
}

namespace {

// The operations are started from plain functions and only their awaitable is awaited: g++ 12 can destroy
// a capturing lambda twice when it is a temporary inside a co_await expression.
asio::awaitable<HttpResult<HttpResponse>> await_response(std::shared_ptr<Transfer> transfer,
                                                         std::shared_ptr<EngineCore> core) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult<HttpResponse>)>(
      [transfer = std::move(transfer), core = std::move(core)](auto handler) {
        cancel_on_signal(handler, transfer, core);
        {
          std::lock_guard lock(transfer->mutex);
          transfer->on_response = make_completion<HttpResult<HttpResponse>>(std::move(handler));
        }
        core->submit({EngineCore::CommandKind::Add, transfer});
      },
      asio::use_awaitable);
}

asio::awaitable<HttpResult<ResponseHead>> await_head(std::shared_ptr<Transfer> transfer,
                                                     std::shared_ptr<EngineCore> core) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult<ResponseHead>)>(
      [transfer = std::move(transfer), core = std::move(core)](auto handler) {
        cancel_on_signal(handler, transfer, core);
        {
          std::lock_guard lock(transfer->mutex);
          transfer->on_head = make_completion<HttpResult<ResponseHead>>(std::move(handler));
        }
        core->submit({EngineCore::CommandKind::Add, transfer});
      },
      asio::use_awaitable);
}

asio::awaitable<std::optional<ChunkResult>> await_chunk(std::shared_ptr<Transfer> transfer,
                                                        std::shared_ptr<EngineCore> core) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<ChunkResult>)>(
      [transfer = std::move(transfer), core = std::move(core)](auto handler) {
        cancel_on_signal(handler, transfer, core);
        std::lock_guard lock(transfer->mutex);
        transfer->on_chunk = make_completion<std::optional<ChunkResult>>(std::move(handler));
        feed_waiter(*transfer);  // something may have arrived since the caller last looked
      },
      asio::use_awaitable);
}

// The body of a streamed response: reads the transfer's chunk queue, aborts the transfer when dropped.
class TransferSource final : public ByteStream::Source {
 public:
  TransferSource(std::shared_ptr<CurlEngine> engine, std::shared_ptr<EngineCore> core,
                 std::shared_ptr<Transfer> transfer)
      : engine_(std::move(engine)), core_(std::move(core)), transfer_(std::move(transfer)) {}

  ~TransferSource() override {
    bool running;
    {
      std::lock_guard lock(transfer_->mutex);
      running = !transfer_->ended;
    }
    if (running) core_->submit({EngineCore::CommandKind::Cancel, transfer_});
  }

  asio::awaitable<std::optional<ChunkResult>> next() override {
    if (auto ready = take_ready()) co_return std::move(*ready);
    auto waiting = await_chunk(transfer_, core_);
    co_return co_await std::move(waiting);
  }

 private:
  // An item that needs no waiting, if there is one.
  std::optional<std::optional<ChunkResult>> take_ready() {
    std::lock_guard lock(transfer_->mutex);
    Transfer& t = *transfer_;
    if (!t.chunks.empty()) {
      std::string chunk = std::move(t.chunks.front());
      t.chunks.pop_front();
      t.buffered -= chunk.size();
      if (t.paused && t.chunks.empty()) {
        t.paused = false;
        core_->submit({EngineCore::CommandKind::Resume, transfer_});
      }
      return std::optional<ChunkResult>(std::move(chunk));
    }
    if (t.paused) {
      t.paused = false;
      core_->submit({EngineCore::CommandKind::Resume, transfer_});
    }
    if (t.ended) {
      if (t.failure) return std::optional<ChunkResult>(std::unexpected(*std::exchange(t.failure, std::nullopt)));
      return std::optional<ChunkResult>(std::nullopt);
    }
    return std::nullopt;
  }

  std::shared_ptr<CurlEngine> engine_;  // keeps the transfer thread running while the body is read
  std::shared_ptr<EngineCore> core_;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

CurlEngine::CurlEngine(HttpClientConfig config, TransportEnvironment environment)
    : config_(std::move(config)), environment_(std::move(environment)), core_(std::make_shared<EngineCore>()) {
  core_->self = core_;
}

CurlEngine::~CurlEngine() {
  std::thread thread = core_->stop();
  if (!thread.joinable()) return;
  // The last owner may, in a corner case, let go on the transfer thread itself; it cannot join itself.
  if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  else thread.join();
}

asio::awaitable<HttpResult<HttpResponse>> CurlEngine::send(PreparedRequest request) {
  auto transfer = make_transfer(std::move(request), false, config_, environment_, core_->easy_pool);
  if (!transfer) co_return fail(std::move(transfer.error()));
  auto core = core_;
  auto self = shared_from_this();  // the engine outlives the operation even when its client does not
  auto waiting = await_response(*transfer, core);
  co_return co_await std::move(waiting);
}

asio::awaitable<HttpResult<HttpStreamingResponse>> CurlEngine::send_streaming(PreparedRequest request) {
  auto made = make_transfer(std::move(request), true, config_, environment_, core_->easy_pool);
  if (!made) co_return fail(std::move(made.error()));
  auto transfer = *made;
  auto core = core_;
  auto self = shared_from_this();
  auto waiting = await_head(transfer, core);
  auto head = co_await std::move(waiting);
  if (!head) co_return fail(std::move(head.error()));
  HttpStreamingResponse response;
  response.status = head->status;
  response.headers = std::move(head->headers);
  response.body = ByteStream(std::make_unique<TransferSource>(std::move(self), core, transfer));
  co_return response;
}

std::string CurlEngine::debug_string() const {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return fmt::format("Client {{ backend: \"libcurl/{}\", http2: {} }}", info->version,
                     (info->features & CURL_VERSION_HTTP2) != 0);
}

}  // namespace travik::net::http
