// Fd: an owned file descriptor, the handle every call of the platform layer takes or gives. It
// has a header of its own so that file_system_sync.h, whose functions platform.cpp implements,
// can name it without including platform.h: the two units would otherwise include each other.
// Closing counts as a call of the platform layer (call_count.h), so its definitions live in
// platform.cpp.
//
// Thread safety: an Fd belongs to one thread at a time; distinct Fds may be used at once.
#pragma once

namespace qs::platform {

// An owned file descriptor; move-only, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace qs::platform
