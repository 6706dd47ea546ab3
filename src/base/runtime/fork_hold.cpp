// The objects whose locks fork() takes, and the handlers that take them.
#include "base/runtime/fork_hold.h"

#include <pthread.h>

#include <mutex>
#include <new>

namespace travik::runtime {

// Never destroyed: objects enrolled in static storage may leave it during the process's exit.
struct ForkHoldList {
  std::mutex mutex;  // enrolment, and from prepare to parent or child, the whole fork
  ForkHold* head = nullptr;

  static ForkHoldList& get() noexcept {
    static ForkHoldList* const list = [] {
      auto* made = new ForkHoldList;
      pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *list;
  }

  static void prepare() noexcept {
    ForkHoldList& list = get();
    list.mutex.lock();
    for (ForkHold* hold = list.head; hold; hold = hold->next_) hold->locks_.hold_for_fork();
  }

  static void parent() noexcept {
    ForkHoldList& list = get();
    for (ForkHold* hold = list.head; hold; hold = hold->next_) hold->locks_.release_after_fork();
    list.mutex.unlock();
  }

  // Only this thread is left, and it holds every lock: each is made anew.
  static void child() noexcept {
    ForkHoldList& list = get();
    for (ForkHold* hold = list.head; hold; hold = hold->next_) hold->locks_.renew_in_child();
    new (&list.mutex) std::mutex();
  }
};

ForkHold::ForkHold(Locks& locks) noexcept : locks_(locks) {
  ForkHoldList& list = ForkHoldList::get();
  std::lock_guard lock(list.mutex);
  next_ = list.head;
  if (next_) next_->prev_ = this;
  list.head = this;
}

ForkHold::~ForkHold() {
  ForkHoldList& list = ForkHoldList::get();
  std::lock_guard lock(list.mutex);
  if (prev_) prev_->next_ = next_;
  else list.head = next_;
  if (next_) next_->prev_ = prev_;
}

}  // namespace travik::runtime
