#pragma once
// Locks that fork() waits for. A lock another thread holds at the moment of fork stays held for good in the child
// (that thread does not exist there), and what it guards may be half changed. An object enrolled here has its
// locks taken by fork() itself before the child is made (a pthread_atfork prepare handler) and let go after it in
// the parent, and made anew, unheld, in the child: the child gets the guarded state whole and its locks free.
//
// So a lock enrolled here must only be held for work that never waits on a thread that may be forking (the
// interpreter's lock, a Python callable), nor makes or drops an enrolled object while held, or fork() would wait
// for good.

namespace travik::runtime {

class ForkHold {
 public:
  // What fork() does with the object's locks, in the forking thread; none may fail.
  class Locks {
   public:
    virtual void hold_for_fork() noexcept = 0;       // before the child is made: take every lock
    virtual void release_after_fork() noexcept = 0;  // in the parent: let them go
    virtual void renew_in_child() noexcept = 0;      // in the child: make each anew, unheld
   protected:
    ~Locks() = default;
  };

  // Enrolls `locks` until destroyed. Declare it last among the owner's members: it enrolls once they are all made
  // and leaves before any of them goes.
  explicit ForkHold(Locks& locks) noexcept;
  ~ForkHold();
  ForkHold(const ForkHold&) = delete;
  ForkHold& operator=(const ForkHold&) = delete;

 private:
  Locks& locks_;
  ForkHold* prev_ = nullptr;
  ForkHold* next_ = nullptr;

  friend struct ForkHoldList;
};

}  // namespace travik::runtime
