#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace qs::platform {

namespace {

int descriptor_of(StandardStream stream) {
  switch (stream) {
    case StandardStream::input: return STDIN_FILENO;
    case StandardStream::output: return STDOUT_FILENO;
    case StandardStream::error: return STDERR_FILENO;
  }
  return STDERR_FILENO;
}

// A twin of platform::write_all, on purpose. That one writes a descriptor the program owns and
// answers its failure; every call goes through the fault seam, which counts it and may fail it.
// This one writes what stands on the terminal: it must neither take a test's planned write
// failure (meant for a restored file or a repository write) nor move the seam's count of writes
// with the status line redrawn between them, and a failure has nobody to go to (the line is a
// courtesy; the error line is written the same way after it), so the rest is dropped. Both retry
// an interrupted write and continue a short one.
void write_all_to_standard_error(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Carriage return to the row's start, and erase from there to its end.
constexpr std::string_view k_return = "\r";
constexpr std::string_view k_erase_to_end = "\033[K";

struct StatusLine {
  std::mutex mutex;
  std::string line;  // what stands on the row now; empty: nothing
};

StatusLine& status_line() {
  static StatusLine* status = new StatusLine();  // never destroyed: other threads may still write
  return *status;
}

void draw_status(std::string_view line) {
  std::string text;
  text.reserve(line.size() + k_return.size() + k_erase_to_end.size());
  text.append(k_return);
  text.append(line);
  text.append(k_erase_to_end);
  write_all_to_standard_error(text);
}

// The settings the read found, for the signal handler to put back; set only while the handler is
// installed, and read only by it.
struct termios saved_settings;
volatile sig_atomic_t settings_saved = 0;

constexpr int k_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_end(int signal_number) {
  if (settings_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
  // The default action, taken again: the signal is delivered as soon as this handler returns.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo off for as long as it lives, with the handlers that put it back on a signal.
class EchoOff {
 public:
  EchoOff() = default;
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  engine_error::Result<void> start() {
    struct termios current {};
    if (::tcgetattr(STDIN_FILENO, &current) != 0) return engine_error::EngineError::io_os(errno);
    saved_settings = current;
    settings_saved = 1;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    sigfillset(&action.sa_mask);
    for (size_t i = 0; i < std::size(k_ending_signals); ++i) ::sigaction(k_ending_signals[i], &action, &previous_[i]);
    handlers_installed_ = true;
    struct termios quiet = current;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ICANON;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return engine_error::EngineError::io_os(errno);
    return engine_error::success();
  }

  ~EchoOff() {
    if (settings_saved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
    settings_saved = 0;
    if (handlers_installed_) {
      for (size_t i = 0; i < std::size(k_ending_signals); ++i) ::sigaction(k_ending_signals[i], &previous_[i], nullptr);
    }
  }

 private:
  struct sigaction previous_[std::size(k_ending_signals)] = {};
  bool handlers_installed_ = false;
};

}  // namespace

bool is_terminal(StandardStream stream) { return ::isatty(descriptor_of(stream)) == 1; }

std::optional<size_t> terminal_columns(StandardStream stream) {
  struct winsize size {};
  if (::ioctl(descriptor_of(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<size_t>(size.ws_col);
}

void show_standard_error_status(std::string_view line) {
  StatusLine& status = status_line();
  std::lock_guard lock(status.mutex);
  draw_status(line);
  status.line.assign(line);
}

void write_standard_error(std::string_view text) {
  StatusLine& status = status_line();
  std::lock_guard lock(status.mutex);
  if (status.line.empty()) {
    write_all_to_standard_error(text);
    return;
  }
  draw_status("");
  write_all_to_standard_error(text);
  draw_status(status.line);
}

engine_error::Result<size_t> read_line_without_echo(std::span<uint8_t> buffer) {
  EchoOff echo_off;
  QS_CHECK(echo_off.start());
  size_t length = 0;
  while (length < buffer.size()) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data() + length, buffer.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return engine_error::EngineError::io_os(errno);
    if (n == 0) break;
    const uint8_t* start = buffer.data() + length;
    const void* line_feed = std::memchr(start, '\n', static_cast<size_t>(n));
    if (line_feed != nullptr) return length + static_cast<size_t>(static_cast<const uint8_t*>(line_feed) - start);
    length += static_cast<size_t>(n);
  }
  return length;
}

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

}  // namespace qs::platform
