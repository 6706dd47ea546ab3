#pragma once
// Borrow flags of mutable Python objects: readers take a shared borrow, mutators an exclusive one, so that
// an object is never read while a mutation of it is under way (re-entrant calls, or threads without the GIL
// on free-threaded builds). The flag is 0 when free, a count of shared borrows, or -1 while exclusively held.
// Failures raise RuntimeError "Already mutably borrowed" (shared) or "Already borrowed" (exclusive).

#include <atomic>

namespace travik::python::bridge {

using BorrowFlag = std::atomic<int>;

// The flag of a record that is copied by value (events handed between objects): each object has its own
// flag, so a copy starts unborrowed whatever the original's state.
struct CopyableBorrowFlag {
  mutable BorrowFlag flag{0};
  CopyableBorrowFlag() = default;
  CopyableBorrowFlag(const CopyableBorrowFlag&) noexcept {}
  CopyableBorrowFlag& operator=(const CopyableBorrowFlag&) noexcept { return *this; }
};

// The flag either kind of member holds, for code written once for both.
inline BorrowFlag& flag_of(BorrowFlag& flag) { return flag; }
inline BorrowFlag& flag_of(const CopyableBorrowFlag& borrow) { return borrow.flag; }

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag);
  ~SharedBorrow() { flag_.fetch_sub(1, std::memory_order_release); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag);
  ~ExclusiveBorrow() { flag_.store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

// A copy of `value`, a member of the object `flag` guards, taken under a shared borrow:
//   OtlpSettings settings = bridge::shared_copy(config.borrow, config.record);
template <class T>
T shared_copy(BorrowFlag& flag, const T& value) {
  SharedBorrow borrow(flag);
  return value;
}

}  // namespace travik::python::bridge
