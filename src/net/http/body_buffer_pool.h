#pragma once
// The rooms of streamed body pieces that their transfers no longer need, shared by one engine's transfers.
// libcurl hands a streamed body over in pieces of up to its 16 KB receive buffer, each copied into a string
// that the consumer takes and hands back. Allocated afresh, every piece cost a large allocation (one that
// also makes malloc consolidate its small free chunks) and its free: several per stream, since a burst of
// pieces arrives before the consumer hands the first one back.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace travik::net::http {

class BodyBufferPool {
 public:
  // An empty string, with the room of an idle piece when there is one.
  std::string take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return {};
    std::string room = std::move(idle_.back());
    idle_.pop_back();
    return room;
  }

  // Keeps the room of `piece` (its bytes do not matter) for a later piece. Only rooms of a usual piece's size
  // are kept, and only so many: a huge string handed back, or a burst's worth, is freed rather than hoarded.
  void give_back(std::string piece) {
    if (piece.capacity() < kMinRoom || piece.capacity() > kMaxRoom) return;
    piece.clear();
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(piece));
  }

  static constexpr std::size_t kMinRoom = 1 << 10;
  static constexpr std::size_t kMaxRoom = 64 << 10;
  static constexpr std::size_t kMaxIdle = 64;

 private:
  std::mutex mutex_;
  std::vector<std::string> idle_;
};

}  // namespace travik::net::http
