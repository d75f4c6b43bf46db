// poisonable_mutex: a mutex that remembers a holder which left its scope by an exception. What
// the mutex guards may then be half changed, so every later holder is told, and refuses to use
// it rather than build on it.
//
// Thread safety: a PoisonableMutex is shared by any number of threads; each Hold belongs to the
// thread that made it. The mark is read and set only under the mutex.
#pragma once

#include <exception>
#include <mutex>

namespace qs::util::poisonable_mutex {

class PoisonableMutex {
 public:
  constexpr PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Holds the mutex for one scope; leaving that scope by an exception poisons the mutex.
  class Hold {
   public:
    explicit Hold(PoisonableMutex& mutex)
        : mutex_(mutex), lock_(mutex.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Hold() {
      if (std::uncaught_exceptions() > exceptions_) mutex_.poisoned_ = true;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Whether an earlier holder left by an exception.
    bool poisoned() const { return mutex_.poisoned_; }

   private:
    PoisonableMutex& mutex_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace qs::util::poisonable_mutex
