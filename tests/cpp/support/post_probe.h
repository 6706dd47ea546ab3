#pragma once
// PostProbe: an io_context executor that logs, for posts made from a thread other than the one running the
// context, when each post returned and when tracked work was let go there. A completion that hands its work
// to the posted function lets the context finish (and its owner destroy it) while the posting thread is still
// inside the post's wake-up; one that lets go after the post returns cannot.

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace travik::testing {

struct PostProbeLog {
  std::thread::id context_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> foreign_events;  // "post returned" / "work released", in order

  void note(const char* event) {
    if (std::this_thread::get_id() == context_thread) return;
    std::lock_guard lock(mutex);
    foreign_events.emplace_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return foreign_events;
  }
};

class PostProbe {
 public:
  PostProbe(asio::io_context& io, std::shared_ptr<PostProbeLog> log)
      : io_(&io), inner_(io.get_executor()), log_(std::move(log)) {}
  PostProbe(const PostProbe&) = default;
  PostProbe(PostProbe&& other) noexcept
      : io_(other.io_),
        inner_(std::move(other.inner_)),
        log_(other.log_),
        tracked_(std::exchange(other.tracked_, false)) {}
  PostProbe& operator=(const PostProbe&) = delete;
  ~PostProbe() {
    if (tracked_) log_->note("work released");
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *io_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  PostProbe require(asio::execution::blocking_t::never_t) const { return *this; }
  PostProbe require(asio::execution::outstanding_work_t::tracked_t) const {
    PostProbe out(*io_, log_);
    out.inner_ = asio::prefer(io_->get_executor(), asio::execution::outstanding_work.tracked);
    out.tracked_ = true;
    return out;
  }
  PostProbe require(asio::execution::outstanding_work_t::untracked_t) const { return PostProbe(*io_, log_); }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
    log_->note("post returned");
  }

  friend bool operator==(const PostProbe& a, const PostProbe& b) noexcept { return a.io_ == b.io_; }
  friend bool operator!=(const PostProbe& a, const PostProbe& b) noexcept { return a.io_ != b.io_; }

 private:
  asio::io_context* io_;
  asio::any_io_executor inner_;
  std::shared_ptr<PostProbeLog> log_;
  bool tracked_ = false;
};

}  // namespace travik::testing
