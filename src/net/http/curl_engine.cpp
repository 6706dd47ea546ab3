// The libcurl engine of DefaultHttpClient: lanes of multi handles driven on the runtime's reactor, transfer
// state, completion hand-off.
#include "net/http/curl_engine_internal.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/runtime/fork_guard.h"
#include "base/runtime/runtime.h"
#include "base/runtime/stage_probe.h"
#include "base/runtime/thread_reactor.h"
#include "base/runtime/usable_cores.h"
#include "net/http/curl_library.h"
#include "net/http/body_buffer_pool.h"

namespace travik::net::http {

namespace {

// A streamed body is paused once this much is waiting for the consumer, and resumed when it has been read.
constexpr std::size_t kStreamHighWater = 1 << 20;
constexpr const char* kCancelledText = "request cancelled";
constexpr const char* kShutdownText = "HTTP client shut down";

// A one-shot, type-erased completion: hands the value to the awaiting handler's own executor and keeps
// that executor's work counted until then. Deferred, not posted: when the handler's executor runs on this
// worker pool, the handler is queued on this thread as a continuation and runs here next, with no wake-up.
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

  // The work is let go here, after the hand-off has returned, never inside the handed function: it wakes a
  // thread of the target context after queueing, and once the handler has run there the context may be
  // finished and destroyed while this thread is still in that wake-up.
  void complete(T value) override {
    auto work = std::move(work_);
    auto executor = asio::get_associated_executor(handler_);
    asio::defer(executor, [handler = std::move(handler_), value = std::move(value)]() mutable {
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
// thread driving the transfers; curl_easy_reset puts every option back to its default and keeps the buffers.
class EasyPool {
 public:
  EasyPool() = default;
  ~EasyPool() {
    for (CURL* easy : idle_) curl().easy_cleanup(easy);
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
    return curl().easy_init();
  }

  // The handle must be out of the multi handle. Beyond the cap a burst's handles are freed, not hoarded.
  void give_back(CURL* easy) {
    curl().easy_reset(easy);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(easy);
        return;
      }
    }
    curl().easy_cleanup(easy);
  }

 private:
  static constexpr std::size_t kMaxIdle = 256;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// One request in flight. Fields marked "curl thread" are touched only there; the rest under `mutex`.
class Lane;

// One request in flight. Fields marked "lane" are touched only on its lane's strand; the rest under `mutex`.
struct Transfer {
  Transfer() { error[0] = '\0'; }
  ~Transfer() {
    // Never in the multi handle by now: `active` holds every transfer that is. Only a handle whose transfer
    // ran to its end unpaused is reused: an aborted or paused one may still hold state of that transfer.
    if (easy && reusable) pool->give_back(easy);
    else if (easy) curl().easy_cleanup(easy);
    if (header_list) curl().slist_free_all(header_list);
    if (rooms) rooms->give_back(std::move(spare));
  }

  std::shared_ptr<EasyPool> pool;
  std::shared_ptr<BodyBufferPool> rooms;  // streamed transfers only
  std::shared_ptr<Lane> lane;             // set once, before the transfer is started
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // The body libcurl sends from. libcurl copies the URL and the header lines as they are set, so the rest of
  // the request is let go where it was made: freed on the thread that awaits the response, its strings would
  // go back to the caller thread's heap under that heap's lock.
  std::optional<std::string> request_body;
  bool streaming = false;
  char error[CURL_ERROR_SIZE];

  ResponseHeadReader head;  // lane
  bool was_paused = false;  // lane
  // Streamed transfers with a time-out: the longest wait for the head, then for each next piece of the
  // body. The clock stops while the consumer holds the transfer paused.
  std::optional<std::chrono::steady_clock::duration> idle_limit;
  std::chrono::steady_clock::time_point idle_deadline;  // lane
  bool idle_paused = false;                             // lane
  bool reusable = false;                                // lane
  std::string body;                                     // lane; whole-body transfers only
  std::uint64_t max_body_bytes = 0;                     // whole-body transfers only
  bool body_too_large = false;                          // lane

  std::mutex mutex;
  std::unique_ptr<Completion<HttpResult<HttpResponse>>> on_response;
  std::unique_ptr<Completion<HttpResult<ResponseHead>>> on_head;
  std::unique_ptr<Completion<std::optional<ChunkResult>>> on_chunk;
  std::deque<std::string> chunks;
  std::string spare;  // a chunk the consumer gave back: its room carries the next piece of the body
  std::size_t buffered = 0;
  bool paused = false;
  bool ended = false;
  std::optional<std::string> failure;  // handed out once, as the last item
  bool cancel_requested = false;       // a cancellation may overtake the transfer's start
};

// The executor under a lane's strand: its shard's, except that a dispatch (not a post) onto a free
// lane runs in place on any thread, not only on a worker. A transfer started from outside the pool (an
// asyncio loop's thread) thus starts on that thread without waking a worker. The strand re-posts its
// queued work with blocking.never, so only the first handler of a dispatch ever runs in place. In place is its
// default: asio 1.22 asked every dispatch for blocking.possibly, later releases run a dispatch, and a completion
// handler's hand-over, with the executor as it is; a post still asks for blocking.never.
class LaneExecutor {
 public:
  explicit LaneExecutor(runtime::Executor inner, bool in_place = true)
      : inner_(std::move(inner)), in_place_(in_place) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (in_place_) return asio::execution::blocking.possibly;
    return asio::execution::blocking.never;
  }
  LaneExecutor require(asio::execution::blocking_t::never_t) const { return LaneExecutor(inner_, false); }
  LaneExecutor require(asio::execution::blocking_t::possibly_t) const { return LaneExecutor(inner_, true); }
  LaneExecutor require(asio::execution::outstanding_work_t::tracked_t) const {
    return LaneExecutor(asio::prefer(inner_, asio::execution::outstanding_work.tracked), in_place_);
  }
  LaneExecutor require(asio::execution::outstanding_work_t::untracked_t) const {
    return LaneExecutor(asio::prefer(inner_, asio::execution::outstanding_work.untracked), in_place_);
  }

  template <class F>
  void execute(F&& f) const {
    if (in_place_) {
      std::forward<F>(f)();
      return;
    }
    asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
  }

  friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.in_place_ == b.in_place_;
  }
  friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept { return !(a == b); }

 private:
  runtime::Executor inner_;
  bool in_place_;
};

using Strand = asio::strand<LaneExecutor>;

// One of libcurl's sockets, watched for the readiness libcurl asks for. A connection's socket is opened and
// closed by the lane itself (libcurl's socket callbacks), so its watch always ends before the socket does and
// the socket is watched as it is: one descriptor per connection, so a burst as large as the descriptor limit
// allows does not need twice as many. Any other socket (the resolver's wake-up pair) libcurl may close before
// it says to stop watching; that one is watched through a duplicate, so a number reused meanwhile by a new
// socket is never mistaken for the old one. A duplicate's watch lasts from libcurl's first want to its
// "remove". A connection's watch lasts while its socket is open, wanting nothing while the connection waits in
// the pool, so the next request on it registers nothing; it ends by taking the socket off the reactor
// explicitly, before the lane closes the socket or when a loop's lent reactor takes the lane's sockets.
struct SocketWatch {
  SocketWatch(const Strand& strand, int watched, curl_socket_t s)
      : descriptor(strand, watched), socket(s), duplicate(watched != s) {}
  // Off the reactor; a duplicate is closed, libcurl's own socket is left to libcurl.
  void end() {
    removed = true;
    if (!descriptor.is_open()) return;
    int watched = descriptor.release();  // pending waits end with operation_aborted
    if (duplicate) ::close(watched);
  }
  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket;
  bool duplicate;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// One multi handle (one connection pool) driven on one shard of the runtime: libcurl's socket and timer
// callbacks become waits on that shard's reactor, and every libcurl call on the handle runs on the lane's
// strand. A transfer starts on the thread that asks for it when its lane is free, and its completion is
// handed to the awaiting task on the thread that saw its socket ready, as a continuation of that handler.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  Lane(std::shared_ptr<std::atomic<int>> client_load, std::size_t lanes, runtime::Executor shard)
      : strand(LaneExecutor(std::move(shard))),
        client_load(std::move(client_load)),
        lanes_(lanes),
        timer_(strand),
        idle_timer_(strand) {}
  ~Lane() {
    closed_ = true;  // the callbacks during the clean-up must not arm anything
    if (multi_) curl().multi_cleanup(multi_);
    if (host_)
      for (const auto& [s, events] : host_watched_) host_->unwatch(s);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // All on the strand.
  void add(const std::shared_ptr<Transfer>& transfer);
  void cancel(const std::shared_ptr<Transfer>& transfer);
  void resume(const std::shared_ptr<Transfer>& transfer);
  // Ends the transfers still running with an error and closes the pool; later adds fail the same way.
  void shut_down();
  // In a forked child, on a lane of the parent: closes this process's copies of the connection sockets with
  // close() alone, so nothing is written to them; the lane is never run again.
  void close_inherited_sockets() noexcept {
    for (curl_socket_t s : connections_) ::close(s);
    connections_.clear();
  }

  Strand strand;
  std::atomic<int> load{0};              // transfers handed to this lane and not finished yet; read by any thread
  std::atomic<int> open_connections{0};  // connection sockets open now; read by any thread
  std::shared_ptr<std::atomic<int>> client_load;  // the same, summed over the client's lanes

 private:
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t s);

  void open();
  void watch(curl_socket_t s, int what);
  void unwatch(curl_socket_t s);
  void arm(const std::shared_ptr<SocketWatch>& watch);
  void on_ready(const std::shared_ptr<SocketWatch>& watch, int event, std::error_code ec);
  void set_due(std::chrono::steady_clock::time_point when);
  void on_due(std::uint64_t generation);
  void act(curl_socket_t s, int events);
  void keep_connections_for(std::size_t transfers);
  void settle();
  void collect_done();
  void arm_idle(const Transfer& transfer);
  void set_idle_due(std::chrono::steady_clock::time_point when);
  void on_idle_due(std::uint64_t generation);
  void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code, const char* override_text = nullptr);

  // The lone wait: while a lane runs a single whole-body transfer started on a thread that lends its own
  // loop's reactor (an asyncio loop's), that transfer's sockets are watched there instead of on the lane's
  // shard, so the response wakes the thread that waits for it and nothing else. Any other work on the lane ends
  // the wait and puts its sockets back on the shard. The watches follow libcurl's wants from any thread, so
  // nothing has to wake a waiter to change them.
  bool try_enter_lone(const Transfer& transfer);
  bool lone_fits() const;
  void lone_watch(curl_socket_t s, int what);
  void leave_lone();
  void after_entry();
  class HostReady;
  void sync_host();
  void host_turn(curl_socket_t s, std::uint32_t events, std::uint64_t generation);

  // A transfer's easy handle goes back to the pool and may serve the next transfer, so a command finds its
  // transfer by handle and then checks it is still that transfer's.
  bool is_active(const std::shared_ptr<Transfer>& transfer) const {
    auto found = active_.find(transfer->easy);
    return found != active_.end() && found->second == transfer;
  }

  CURLM* multi_ = nullptr;   // made on the first transfer
  std::size_t lanes_;        // the client's lanes, this one among them: they share the connection cap
  long connection_cap_ = 0;  // the most connections this lane holds open at once; 0: no limit
  std::unordered_set<curl_socket_t> connections_;  // the connection sockets this lane opened and not closed
  bool closed_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> watches_;
  // libcurl's timer: `due` is when it wants to be called; the asio timer may be armed for an earlier time,
  // and then re-arms itself rather than being cancelled each time libcurl moves the time later.
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::optional<std::chrono::steady_clock::time_point> armed_for_;
  std::uint64_t timer_generation_ = 0;
  // The streamed transfers' time-outs share one timer, armed for the earliest deadline (or earlier): a timer per
  // transfer cost a reactor call to arm it and, on cancelling it as the transfer ended, a handler posted and a
  // thread woken to run it, for every stream.
  asio::steady_timer idle_timer_;
  std::optional<std::chrono::steady_clock::time_point> idle_armed_for_;
  std::uint64_t idle_generation_ = 0;
  bool run_now_ = false;            // libcurl asked to be called again at once
  bool run_queued_ = false;         // such a call is queued on the strand
  std::size_t peak_transfers_ = 0;  // the most transfers this lane has run at once

  bool lone_ = false;        // the lone wait owns this lane's sockets (they are on the lent reactor)
  bool lone_dirty_ = false;  // the sockets or wants changed since the waiter took its set
  std::unordered_map<curl_socket_t, int> lone_wants_;  // socket -> CURL_POLL_* while lone
  std::shared_ptr<runtime::ThreadReactor> host_;       // set while the lone wait is on a lent reactor
  std::shared_ptr<runtime::ReadyHandler> host_handler_;
  std::unordered_map<curl_socket_t, std::uint32_t> host_watched_;  // socket -> epoll events watched there
  std::uint64_t host_generation_ = 0;                              // a report of an earlier wait is stale
};

// How many more transfers a worker's own lane may hold than the least loaded before a transfer goes elsewhere.
constexpr int kHomeSlack = 4;

// What one process holds of an engine: its lanes and their pools. A child forked after the engine was used makes
// its own: the parent's lanes run on threads the child does not have, and their connections are the parent's.
struct LaneSet {
  explicit LaneSet(std::uint64_t generation) : generation(generation) {}
  const std::uint64_t generation;
  std::shared_ptr<EasyPool> easy_pool = std::make_shared<EasyPool>();
  std::shared_ptr<BodyBufferPool> body_buffers = std::make_shared<BodyBufferPool>();
  std::once_flag lanes_made;
  std::vector<std::shared_ptr<Lane>> lanes;
};

struct EngineCore {
  EngineCore() : set_(new LaneSet(runtime::fork_generation())) {}
  ~EngineCore() {
    LaneSet* set = set_.load(std::memory_order_acquire);
    if (!runtime::forked_since(set->generation)) delete set;  // a parent's set is left as it is
  }
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // This process's lanes and pools.
  LaneSet& current() {
    LaneSet* set = set_.load(std::memory_order_acquire);
    if (!runtime::forked_since(set->generation)) [[likely]]
      return *set;
    return renew();
  }

  // The lane for a new transfer: the least loaded, on a tie the first with a connection open (else the first), so
  // a client used by one task at a time keeps to one lane and its kept-alive connection, and load spreads over
  // the lanes as it grows. On a worker, the lane of its shard instead (the sockets are then watched by the
  // thread that runs the waiting task) when that lane holds not many more transfers than the least loaded and
  // either has a connection open or no lane has one yet: nothing connects for it that another lane would not.
  std::shared_ptr<Lane> pick() {
    LaneSet& set = current();
    auto& lanes = set.lanes;
    std::call_once(set.lanes_made, [this, &lanes] {
      // One lane per shard of the runtime; made on first use, so building a client starts nothing.
      const std::size_t count = runtime::shard_count();
      for (std::size_t idx = 0; idx < count; ++idx)
        lanes.push_back(std::make_shared<Lane>(load, count, runtime::shard_executor(idx)));
    });
    auto is_open = [](const Lane& lane) { return lane.open_connections.load(std::memory_order_relaxed) > 0; };
    std::size_t best = 0;
    int best_load = lanes[0]->load.load(std::memory_order_relaxed);
    bool best_open = is_open(*lanes[0]);
    bool any_open = best_open;
    for (std::size_t idx = 1; idx < lanes.size() && (best_load > 0 || !best_open); ++idx) {
      const int load = lanes[idx]->load.load(std::memory_order_relaxed);
      const bool open = is_open(*lanes[idx]);
      any_open = any_open || open;
      if (load < best_load || (load == best_load && open && !best_open)) {
        best = idx;
        best_load = load;
        best_open = open;
      }
    }
    const int home = runtime::current_shard();
    if (home >= 0 && static_cast<std::size_t>(home) < lanes.size() && (is_open(*lanes[home]) || !any_open) &&
        lanes[home]->load.load(std::memory_order_relaxed) <= best_load + kHomeSlack)
      best = static_cast<std::size_t>(home);
    lanes[best]->load.fetch_add(1, std::memory_order_relaxed);
    load->fetch_add(1, std::memory_order_relaxed);
    return lanes[best];
  }

  // Runs when the engine is gone: nothing can start a transfer any more. A parent's lanes are not this process's
  // to close.
  void stop() {
    LaneSet* set = set_.load(std::memory_order_acquire);
    if (runtime::forked_since(set->generation)) return;
    for (auto& lane : set->lanes) asio::post(lane->strand, [lane] { lane->shut_down(); });
  }

  std::shared_ptr<std::atomic<int>> load = std::make_shared<std::atomic<int>>(0);

 private:
  // In a forked child: the parent's lanes are left unrun, their multi handles and TLS state untouched (a clean-up
  // would write to the parent's connections); only this process's copies of their connection sockets are closed.
  LaneSet& renew() {
    std::lock_guard lock(runtime::fork_renewal_mutex());
    LaneSet* set = set_.load(std::memory_order_acquire);
    if (!runtime::forked_since(set->generation)) return *set;
    for (auto& lane : set->lanes) lane->close_inherited_sockets();
    load->store(0, std::memory_order_relaxed);
    set_.store(new LaneSet(runtime::fork_generation()), std::memory_order_release);
    return *set_.load(std::memory_order_relaxed);
  }

  std::atomic<LaneSet*> set_;
};

namespace {

void start_on_lane(const std::shared_ptr<Transfer>& transfer) {
  // Dispatched: with the lane free, the transfer starts on the calling thread at once.
  asio::dispatch(transfer->lane->strand, [transfer] { transfer->lane->add(transfer); });
}

void cancel_on_lane(const std::shared_ptr<Transfer>& transfer) {
  asio::post(transfer->lane->strand, [transfer] { transfer->lane->cancel(transfer); });
}

// Posted, never run in place: the consumer may hold the transfer's mutex, which resuming takes.
void resume_on_lane(const std::shared_ptr<Transfer>& transfer) {
  asio::post(transfer->lane->strand, [transfer] { transfer->lane->resume(transfer); });
}

// Hooks the awaiting coroutine's cancellation slot to the transfer. Done before the handler is stored, so a
// completion (which clears the slot) can never race with the hook-up.
template <class Handler>
void cancel_on_signal(Handler& handler, const std::shared_ptr<Transfer>& transfer) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([transfer](asio::cancellation_type) {
    {
      std::lock_guard lock(transfer->mutex);
      transfer->cancel_requested = true;
    }
    cancel_on_lane(transfer);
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
  curl().easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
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
    curl().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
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
  // A spare moved out leaves only a string's inline room behind.
  const bool spare_has_room = transfer.spare.capacity() > std::string().capacity();
  std::string& piece =
      transfer.chunks.emplace_back(spare_has_room ? std::move(transfer.spare) : transfer.rooms->take());
  piece.assign(data, length);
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
  if (auto loaded = load_curl(); !loaded) return fail(HttpError::transport(std::move(loaded.error())));
  auto transfer = std::make_shared<Transfer>();
  transfer->request_body = std::move(request.body);
  transfer->streaming = streaming;
  transfer->max_body_bytes = config.max_body_bytes;
  transfer->pool = pool;
  CURL* easy = pool->take();
  if (!easy) return fail(HttpError::transport("could not create a transfer"));
  transfer->easy = easy;
  const PreparedRequest& req = request;

  curl().easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
  curl().easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_data);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // proxy CONNECT replies are not the response

  switch (req.method) {
    case HttpMethod::GET: curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::POST: curl().easy_setopt(easy, CURLOPT_POST, 1L); break;
    case HttpMethod::PUT:
    case HttpMethod::DELETE:
    case HttpMethod::PATCH: break;
  }
  const std::optional<std::string>& body = transfer->request_body;
  if (body) {
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
  } else if (req.method == HttpMethod::POST) {
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  // A body turns the request into a POST inside libcurl; the method text puts the real one back.
  if (req.method != HttpMethod::POST && (body || req.method != HttpMethod::GET))
    curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(req.method));

  for (const auto& line : req.header_lines) {
    curl_slist* next = curl().slist_append(transfer->header_list, line.c_str());
    if (!next) return fail(HttpError::transport("out of memory"));
    transfer->header_list = next;
  }
  // libcurl would add a form Content-Type to any body and "Expect: 100-continue" to large ones; neither is
  // the caller's request.
  const char* suppressed[2] = {};
  std::size_t suppressing = 0;
  if (body && !req.has_content_type) suppressed[suppressing++] = "Content-Type:";
  if (!req.has_expect) suppressed[suppressing++] = "Expect:";
  for (const char* line : std::span(suppressed, suppressing)) {
    curl_slist* next = curl().slist_append(transfer->header_list, line);
    if (!next) return fail(HttpError::transport("out of memory"));
    transfer->header_list = next;
  }
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  if (config.user_agent) curl().easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent->c_str());

  // A streamed body has no total limit: the engine's own clock bounds each wait instead (idle_limit).
  if (config.request_timeout && streaming)
    transfer->idle_limit = std::chrono::milliseconds(timeout_millis(*config.request_timeout));
  else if (config.request_timeout)
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_millis(*config.request_timeout));
  // libcurl has no "unlimited" connect phase (0 means its 300 s default); the largest value stands in.
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     config.connect_timeout ? timeout_millis(*config.connect_timeout) : static_cast<long>(INT_MAX));

  // The proxy is always set explicitly (empty: none) so libcurl does not read the environment again with
  // its own rules, which skip upper-case HTTP_PROXY.
  const std::string& proxy = proxy_for(req.url, environment);
  curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // Without a proxy the list of hosts that bypass one means nothing; set (empty), it also spares libcurl a look
  // at the environment for one on every transfer.
  if (!environment.no_proxy.empty() || proxy.empty())
    curl().easy_setopt(easy, CURLOPT_NOPROXY, environment.no_proxy.c_str());
  if (!environment.ca_file.empty()) {
    curl().easy_setopt(easy, CURLOPT_CAINFO, environment.ca_file.c_str());
    curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO, environment.ca_file.c_str());
  }
  if (!environment.ca_dir.empty()) {
    curl().easy_setopt(easy, CURLOPT_CAPATH, environment.ca_dir.c_str());
    curl().easy_setopt(easy, CURLOPT_PROXY_CAPATH, environment.ca_dir.c_str());
  }
  return transfer;
}

std::string error_text(const Transfer& transfer, CURLcode code) {
  return transfer.error[0] != '\0' ? std::string(transfer.error) : std::string(curl().easy_strerror(code));
}

// Descriptors a lane holds whatever it transfers: the wake-up socket pair libcurl opens with each multi handle.
constexpr std::size_t kLaneOwnDescriptors = 2;

// The connections one lane may hold open at once: the process's descriptor limit, less a reserve for
// everything else the process opens and less what every lane of the client holds of its own, shared among
// the client's lanes. Transfers beyond it wait in libcurl's queue for a connection to come free, instead of
// failing to open a socket. 0: no limit.
long lane_connection_cap(std::size_t lanes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // The lanes open lazily, each when it first takes a transfer, so each counts all of them here.
  const std::size_t reserve = std::max<std::size_t>(soft / 4, 32) + kLaneOwnDescriptors * lanes;
  if (soft < reserve + lanes) return 1;
  return static_cast<long>(std::min<std::size_t>((soft - reserve) / lanes, LONG_MAX));
}

}  // namespace

void Lane::open() {
  multi_ = curl().multi_init();
  if (!multi_) return;
  connection_cap_ = lane_connection_cap(lanes_);
  if (connection_cap_ > 0) curl().multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, connection_cap_);
  curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Lane::on_socket);
  curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Lane::on_timer);
  curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

curl_socket_t Lane::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  int s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s < 0) return CURL_SOCKET_BAD;
  auto& lane = *static_cast<Lane*>(self);
  lane.connections_.insert(s);
  lane.open_connections.fetch_add(1, std::memory_order_relaxed);
  return s;
}

int Lane::close_socket(void* self, curl_socket_t s) {
  auto& lane = *static_cast<Lane*>(self);
  lane.unwatch(s);  // libcurl said "remove" before closing; this only makes sure
  if (lane.host_watched_.erase(s) > 0) lane.host_->unwatch(s);
  if (lane.connections_.erase(s) > 0) lane.open_connections.fetch_sub(1, std::memory_order_relaxed);
  return ::close(s);
}

int Lane::on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
  static_cast<Lane*>(self)->watch(s, what);
  return 0;
}

void Lane::unwatch(curl_socket_t s) {
  auto found = watches_.find(s);
  if (found == watches_.end()) return;
  auto watch = std::move(found->second);
  watches_.erase(found);
  watch->end();
}

int Lane::on_timer(CURLM*, long timeout_ms, void* self) {
  auto& lane = *static_cast<Lane*>(self);
  if (lane.closed_) return 0;
  if (timeout_ms < 0) {
    lane.due_.reset();
  } else if (timeout_ms == 0) {
    lane.due_.reset();
    lane.run_now_ = true;  // taken up by settle() once the libcurl call that set it returns
  } else {
    lane.set_due(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  }
  return 0;
}

void Lane::watch(curl_socket_t s, int what) {
  if (lone_) {
    lone_watch(s, what);
    return;
  }
  auto found = watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    // A connection going back to the pool keeps its registration, so its next request costs no system
    // calls to register and deregister it again; it ends when the lane closes the socket.
    if (found != watches_.end() && !found->second->duplicate && connections_.contains(s)) found->second->wanted = 0;
    else unwatch(s);
    return;
  }
  if (closed_) return;
  std::shared_ptr<SocketWatch> watch;
  if (found != watches_.end()) {
    watch = found->second;
  } else {
    int watched = connections_.contains(s) ? s : fcntl(s, F_DUPFD_CLOEXEC, 0);
    // Out of descriptors: the socket goes unwatched and the transfer ends at its time-out.
    if (watched < 0) return;
    watch = std::make_shared<SocketWatch>(strand, watched, s);
    watches_.emplace(s, watch);
  }
  watch->wanted = what;
  arm(watch);
}

// The reactor watches edges (epoll with EPOLLET), yet readiness that came before a wait was queued (after
// libcurl's last read, or between a new watch's registration and its first wait) is not missed: asio queues a
// wait on a descriptor with no wait of that kind pending by re-registering it (EPOLL_CTL_MOD), and the kernel
// then reports a socket that is ready already as a fresh event, which the wait, queued under the same lock,
// receives (asio's epoll_reactor::start_op).
void Lane::arm(const std::shared_ptr<SocketWatch>& watch) {
  // A wait left over from an earlier want is not cancelled: it is ignored when it fires.
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [self = shared_from_this(), watch](std::error_code ec) {
                                   watch->reading = false;
                                   self->on_ready(watch, CURL_CSELECT_IN, ec);
                                 });
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                 [self = shared_from_this(), watch](std::error_code ec) {
                                   watch->writing = false;
                                   self->on_ready(watch, CURL_CSELECT_OUT, ec);
                                 });
  }
}

void Lane::on_ready(const std::shared_ptr<SocketWatch>& watch, int event, std::error_code ec) {
  if (watch->removed || !multi_ || ec == asio::error::operation_aborted) return;
  if (event == CURL_CSELECT_IN) TRAVIK_STAGE(kSocketReady);
  const int wanted_bit = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (watch->wanted & wanted_bit) act(watch->socket, ec ? (event | CURL_CSELECT_ERR) : event);
  if (!watch->removed) arm(watch);
  after_entry();
}

void Lane::set_due(std::chrono::steady_clock::time_point when) {
  due_ = when;
  if (armed_for_ && *armed_for_ <= when) return;  // fires first, then waits on for the rest
  armed_for_ = when;
  timer_.expires_at(when);  // a wait already pending ends with operation_aborted
  timer_.async_wait(
      [self = shared_from_this(), generation = ++timer_generation_](std::error_code) { self->on_due(generation); });
}

void Lane::on_due(std::uint64_t generation) {
  if (generation != timer_generation_ || closed_) return;  // re-armed or shut down since
  armed_for_.reset();
  if (!due_) return;
  if (*due_ > std::chrono::steady_clock::now()) {
    set_due(*due_);
    return;
  }
  due_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
  after_entry();
}

// libcurl sizes its pool of kept connections by the transfers running at the moment, so as a burst's last
// transfers end it closes the connections the burst opened, and the next burst connects again. The pool is
// sized by the busiest moment the lane has seen instead, with libcurl's own factor of four.
void Lane::keep_connections_for(std::size_t transfers) {
  if (!multi_ || transfers <= peak_transfers_) return;
  peak_transfers_ = transfers;
  auto keep = static_cast<long>(std::min<std::size_t>(transfers * 4, LONG_MAX));
  if (connection_cap_ > 0) keep = std::min(keep, connection_cap_);
  curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, keep);
}

void Lane::act(curl_socket_t s, int events) {
  int running = 0;
  curl().multi_socket_action(multi_, s, events, &running);
  collect_done();
  settle();
}

void Lane::settle() {
  // A few rounds in place, then behind the other work on the strand, so a transfer that keeps asking
  // cannot hold the thread.
  constexpr int kRoundsInPlace = 4;
  for (int round = 0; run_now_ && multi_ && round < kRoundsInPlace; ++round) {
    run_now_ = false;
    int running = 0;
    curl().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_done();
  }
  if (!run_now_ || !multi_) return;
  run_now_ = false;
  if (std::exchange(run_queued_, true)) return;
  asio::post(strand, [self = shared_from_this()] {
    self->run_queued_ = false;
    if (!self->multi_) return;
    self->run_now_ = true;
    self->settle();
    self->after_entry();
  });
}

void Lane::collect_done() {
  int queued = 0;
  while (CURLMsg* message = curl().multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURLcode result = message->data.result;
    auto found = active_.find(message->easy_handle);
    if (found == active_.end()) continue;
    TRAVIK_STAGE(kTransferDone);
    auto transfer = found->second;  // keep it alive past the erase
    finish(transfer, result);
  }
}

void Lane::add(const std::shared_ptr<Transfer>& transfer) {
  TRAVIK_STAGE(kOnLane);
  Transfer& t = *transfer;
  bool cancelled;
  {
    std::lock_guard lock(t.mutex);
    cancelled = t.cancel_requested;
  }
  if (!multi_ && !closed_) open();
  touch(t);
  active_.emplace(t.easy, transfer);
  keep_connections_for(active_.size());
  if (closed_) {
    finish(transfer, CURLE_FAILED_INIT, kShutdownText);
    return;
  }
  // The lane opens and closes the connections' sockets itself, so it watches them without a duplicate.
  curl().easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &Lane::open_socket);
  curl().easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, this);
  curl().easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &Lane::close_socket);
  curl().easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
  if (!cancelled && multi_ && !lone_) try_enter_lone(t);
  bool added = !cancelled && multi_ && curl().multi_add_handle(multi_, t.easy) == CURLM_OK;
  if (!added) {
    finish(transfer, CURLE_FAILED_INIT, cancelled ? kCancelledText : "could not start the transfer");
    settle();
    after_entry();
    return;
  }
  arm_idle(t);
  settle();  // libcurl asked for a call at once: the request goes out from here
  TRAVIK_STAGE(kSent);
  after_entry();
}

void Lane::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (is_active(transfer)) finish(transfer, CURLE_ABORTED_BY_CALLBACK, kCancelledText);
  settle();
  after_entry();
}

void Lane::resume(const std::shared_ptr<Transfer>& transfer) {
  if (!is_active(transfer)) return;
  Transfer& t = *transfer;
  // The consumer has caught up: waiting for the server starts again from now.
  t.idle_paused = false;
  touch(t);
  arm_idle(t);
  curl().easy_pause(t.easy, CURLPAUSE_CONT);
  settle();
  after_entry();
}

void Lane::arm_idle(const Transfer& transfer) {
  if (!transfer.idle_limit || transfer.idle_paused) return;
  if (idle_armed_for_ && *idle_armed_for_ <= transfer.idle_deadline) return;  // fires first, then looks again
  set_idle_due(transfer.idle_deadline);
}

void Lane::set_idle_due(std::chrono::steady_clock::time_point when) {
  idle_armed_for_ = when;
  idle_timer_.expires_at(when);  // a wait already pending ends with operation_aborted
  idle_timer_.async_wait(
      [self = shared_from_this(), generation = ++idle_generation_](std::error_code) { self->on_idle_due(generation); });
}

// The deadlines are looked at when the timer fires, not moved at each piece of the body: a piece only pushes
// its transfer's deadline on, and the timer then waits again for the earliest one left.
void Lane::on_idle_due(std::uint64_t generation) {
  if (generation != idle_generation_ || closed_) return;  // re-armed or shut down since
  idle_armed_for_.reset();
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  std::vector<std::shared_ptr<Transfer>> expired;
  for (const auto& [easy, transfer] : active_) {
    const Transfer& t = *transfer;
    if (!t.idle_limit || t.idle_paused) continue;  // resume arms it again
    if (t.idle_deadline <= now) expired.push_back(transfer);
    else if (!next || t.idle_deadline < *next) next = t.idle_deadline;
  }
  for (const auto& transfer : expired) {
    if (!is_active(transfer)) continue;
    const Transfer& t = *transfer;
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(*t.idle_limit).count();
    std::string text = t.head.complete()
                           ? fmt::format("Operation timed out after {} milliseconds without receiving data", limit)
                           : fmt::format("Operation timed out after {} milliseconds waiting for the response", limit);
    finish(transfer, CURLE_OPERATION_TIMEDOUT, text.c_str());
  }
  if (next && (!idle_armed_for_ || *next < *idle_armed_for_)) set_idle_due(*next);
  if (!expired.empty()) settle();
}

void Lane::shut_down() {
  closed_ = true;
  while (!active_.empty()) {
    auto transfer = active_.begin()->second;
    finish(transfer, CURLE_ABORTED_BY_CALLBACK, kShutdownText);
  }
  ++timer_generation_;
  due_.reset();
  armed_for_.reset();
  timer_.cancel();
  ++idle_generation_;
  idle_armed_for_.reset();
  idle_timer_.cancel();
  if (multi_) curl().multi_cleanup(std::exchange(multi_, nullptr));
  for (auto& [s, watch] : watches_) watch->end();
  watches_.clear();
  after_entry();
}

// Reports of a lent reactor, on its thread: taken up on the lane's strand, in place when the lane is free.
class Lane::HostReady final : public runtime::ReadyHandler {
 public:
  HostReady(std::weak_ptr<Lane> lane, std::uint64_t generation) : lane_(std::move(lane)), generation_(generation) {}
  void on_ready(int fd, std::uint32_t events) override {
    auto lane = lane_.lock();
    if (!lane) return;
    if (events & EPOLLIN) TRAVIK_STAGE(kSocketReady);
    auto turn = [lane, fd, events, generation = generation_] { lane->host_turn(fd, events, generation); };
    // A reactor going away may hold its own locks: the lane takes the sockets back later, never in place.
    if (events == 0) asio::post(lane->strand, std::move(turn));
    else asio::dispatch(lane->strand, std::move(turn));
  }

 private:
  std::weak_ptr<Lane> lane_;
  std::uint64_t generation_;
};

bool Lane::try_enter_lone(const Transfer& transfer) {
  // Only the one transfer of its client, on a lane with no socket wanted on its shard (kept connections want
  // nothing), for a whole body: a stream may run for minutes and its consumer's pace sets when it reads; with
  // more transfers in flight the reactor's thread has more to hand on than one response, and moving the sockets
  // back costs a round trip.
  if (transfer.streaming || active_.size() != 1 || closed_) return false;
  for (const auto& [s, watch] : watches_)
    if (watch->wanted != 0) return false;
  if (client_load->load(std::memory_order_relaxed) != 1) return false;
  auto reactor = runtime::current_thread_reactor();
  if (!reactor) return false;
  // Connections kept in the pool are watched by the lent reactor from here: off the workers' one, so a reply
  // does not wake a worker as well.
  for (auto& [s, watch] : watches_) watch->end();
  watches_.clear();
  host_ = std::move(reactor);
  host_handler_ = std::make_shared<HostReady>(weak_from_this(), ++host_generation_);
  lone_ = true;
  return true;
}

bool Lane::lone_fits() const { return !closed_ && multi_ && active_.size() == 1 && !lone_wants_.empty(); }

void Lane::lone_watch(curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE) lone_wants_.erase(s);
  else lone_wants_[s] = what;
  lone_dirty_ = true;
}

// Called at the end of every handler on the strand: starts the wait, or ends it when the lane no longer fits.
void Lane::after_entry() {
  if (!lone_) return;
  if (!lone_fits()) {
    leave_lone();
    return;
  }
  sync_host();
}

// Hands the lane's sockets back to the reactor. Readiness that came while they moved is not lost: libcurl
// looks at each socket once more after its watch is armed.
void Lane::leave_lone() {
  lone_ = false;
  for (const auto& [s, events] : host_watched_) host_->unwatch(s);
  host_watched_.clear();
  host_.reset();
  host_handler_.reset();
  ++host_generation_;
  auto wants = std::move(lone_wants_);
  lone_wants_.clear();
  for (const auto& [s, what] : wants) watch(s, what);
  for (const auto& [s, what] : wants) {
    if (!multi_) break;
    act(s, 0);
  }
}

void Lane::sync_host() {
  if (!lone_dirty_) return;
  lone_dirty_ = false;
  for (auto it = host_watched_.begin(); it != host_watched_.end();) {
    if (lone_wants_.contains(it->first)) {
      ++it;
      continue;
    }
    host_->unwatch(it->first);
    it = host_watched_.erase(it);
  }
  for (const auto& [s, what] : lone_wants_) {
    std::uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    auto found = host_watched_.find(s);
    if (found != host_watched_.end() && found->second == events) continue;
    if (!host_->watch(s, events, host_handler_)) {
      leave_lone();  // the lent reactor has closed: back to the workers' reactor
      return;
    }
    host_watched_[s] = events;
  }
}

void Lane::host_turn(curl_socket_t s, std::uint32_t events, std::uint64_t generation) {
  if (!lone_ || !host_ || generation != host_generation_) return;  // a report of an earlier wait
  if (events == 0) {
    host_watched_.clear();  // the reactor has dropped them
    leave_lone();
    return;
  }
  auto found = lone_wants_.find(s);
  if (found != lone_wants_.end() && multi_) {
    int what = 0;
    if ((found->second & CURL_POLL_IN) && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) what |= CURL_CSELECT_IN;
    if ((found->second & CURL_POLL_OUT) && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) what |= CURL_CSELECT_OUT;
    if (events & EPOLLERR) what |= CURL_CSELECT_ERR;
    if (what != 0) act(s, what);
  }
  after_entry();
}

void Lane::finish(const std::shared_ptr<Transfer>& transfer, CURLcode code, const char* override_text) {
  if (multi_) curl().multi_remove_handle(multi_, transfer->easy);
  active_.erase(transfer->easy);
  load.fetch_sub(1, std::memory_order_relaxed);
  client_load->fetch_sub(1, std::memory_order_relaxed);
  Transfer& t = *transfer;
  bool ok = code == CURLE_OK && override_text == nullptr;
  t.reusable = ok && !t.was_paused;
  std::string failure = override_text ? std::string(override_text)
                        : t.body_too_large
                            ? fmt::format("response body exceeds the limit of {} bytes", t.max_body_bytes)
                            : error_text(t, code);
  if (ok && !t.head.complete()) {
    long status = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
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
        transfer->lane = core->pick();
        cancel_on_signal(handler, transfer);
        {
          std::lock_guard lock(transfer->mutex);
          transfer->on_response = make_completion<HttpResult<HttpResponse>>(std::move(handler));
        }
        start_on_lane(transfer);
      },
      asio::use_awaitable);
}

asio::awaitable<HttpResult<ResponseHead>> await_head(std::shared_ptr<Transfer> transfer,
                                                     std::shared_ptr<EngineCore> core) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult<ResponseHead>)>(
      [transfer = std::move(transfer), core = std::move(core)](auto handler) {
        transfer->lane = core->pick();
        cancel_on_signal(handler, transfer);
        {
          std::lock_guard lock(transfer->mutex);
          transfer->on_head = make_completion<HttpResult<ResponseHead>>(std::move(handler));
        }
        start_on_lane(transfer);
      },
      asio::use_awaitable);
}

asio::awaitable<std::optional<ChunkResult>> await_chunk(std::shared_ptr<Transfer> transfer) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<ChunkResult>)>(
      [transfer = std::move(transfer)](auto handler) {
        cancel_on_signal(handler, transfer);
        std::lock_guard lock(transfer->mutex);
        transfer->on_chunk = make_completion<std::optional<ChunkResult>>(std::move(handler));
        feed_waiter(*transfer);  // something may have arrived since the caller last looked
      },
      asio::use_awaitable);
}

// The body of a streamed response: reads the transfer's chunk queue, aborts the transfer when dropped.
class TransferSource final : public ByteStream::Source {
 public:
  TransferSource(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer)
      : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

  ~TransferSource() override {
    bool running;
    {
      std::lock_guard lock(transfer_->mutex);
      running = !transfer_->ended;
    }
    if (running) cancel_on_lane(transfer_);
  }

  asio::awaitable<std::optional<ChunkResult>> next() override {
    if (auto ready = take_ready()) co_return std::move(*ready);
    auto waiting = await_chunk(transfer_);
    co_return co_await std::move(waiting);
  }

  std::optional<std::string> try_next() override {
    std::lock_guard lock(transfer_->mutex);
    return take_chunk();
  }

  // One chunk is kept, and only one of a libcurl piece's usual size: a consumer that hands back a huge
  // string must not leave the transfer holding its room.
  void give_back(std::string chunk) override {
    if (chunk.capacity() > kMaxSpare) return;
    {
      std::lock_guard lock(transfer_->mutex);
      if (transfer_->spare.capacity() < chunk.capacity()) std::swap(transfer_->spare, chunk);
    }
    // The smaller room serves a later piece of any transfer of this engine.
    transfer_->rooms->give_back(std::move(chunk));
  }

 private:
  // The first chunk received, if any; the transfer's mutex is held.
  std::optional<std::string> take_chunk() {
    Transfer& t = *transfer_;
    if (t.chunks.empty()) return std::nullopt;
    std::string chunk = std::move(t.chunks.front());
    t.chunks.pop_front();
    t.buffered -= chunk.size();
    if (t.paused && t.chunks.empty()) {
      t.paused = false;
      resume_on_lane(transfer_);
    }
    return chunk;
  }

  // An item that needs no waiting, if there is one.
  std::optional<std::optional<ChunkResult>> take_ready() {
    std::lock_guard lock(transfer_->mutex);
    Transfer& t = *transfer_;
    if (auto chunk = take_chunk()) return std::optional<ChunkResult>(std::move(*chunk));
    if (t.paused) {
      t.paused = false;
      resume_on_lane(transfer_);
    }
    if (t.ended) {
      if (t.failure) return std::optional<ChunkResult>(std::unexpected(*std::exchange(t.failure, std::nullopt)));
      return std::optional<ChunkResult>(std::nullopt);
    }
    return std::nullopt;
  }

  static constexpr std::size_t kMaxSpare = 64 << 10;

  std::shared_ptr<CurlEngine> engine_;  // keeps the lanes open while the body is read
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

CurlEngine::CurlEngine(HttpClientConfig config, TransportEnvironment environment)
    : config_(std::move(config)), environment_(std::move(environment)), core_(std::make_shared<EngineCore>()) {}

CurlEngine::~CurlEngine() { core_->stop(); }

asio::awaitable<HttpResult<HttpResponse>> CurlEngine::send(std::shared_ptr<CurlEngine> self, HttpRequest request) {
  auto prepared = prepare_request(std::move(request));
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto transfer =
      make_transfer(std::move(*prepared), false, self->config_, self->environment_, self->core_->current().easy_pool);
  if (!transfer) co_return fail(std::move(transfer.error()));
  auto waiting = await_response(*transfer, self->core_);
  co_return co_await std::move(waiting);
}

asio::awaitable<HttpResult<HttpStreamingResponse>> CurlEngine::send_streaming(std::shared_ptr<CurlEngine> self,
                                                                              HttpRequest request) {
  auto prepared = prepare_request(std::move(request));
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto made =
      make_transfer(std::move(*prepared), true, self->config_, self->environment_, self->core_->current().easy_pool);
  if (!made) co_return fail(std::move(made.error()));
  auto transfer = *made;
  transfer->rooms =
      self->core_->current().body_buffers;  // before the transfer starts: its pieces take their room there
  auto waiting = await_head(transfer, self->core_);
  auto head = co_await std::move(waiting);
  if (!head) co_return fail(std::move(head.error()));
  HttpStreamingResponse response;
  response.status = head->status;
  response.headers = std::move(head->headers);
  response.body = ByteStream(std::make_unique<TransferSource>(std::move(self), transfer));
  co_return response;
}

std::string CurlEngine::debug_string() const {
  auto loaded = load_curl();
  if (!loaded) return fmt::format("Client {{ backend: \"libcurl\", unavailable: {:?} }}", loaded.error());
  const curl_version_info_data* info = curl().version_info(CURLVERSION_NOW);
  return fmt::format("Client {{ backend: \"libcurl/{}\", http2: {} }}", info->version,
                     (info->features & CURL_VERSION_HTTP2) != 0);
}

}  // namespace travik::net::http
