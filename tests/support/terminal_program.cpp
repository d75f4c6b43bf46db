/*
 * Forks a program onto the slave side of a pseudo-terminal and plays the person at the master
 * side. What the program draws is gathered in drawn_ by read_some, which the waiting methods call
 * repeatedly while exited() checks for the end without blocking. Once the child is reaped, ended_
 * and wait_status_ hold the result, and finish() combines it with the output files. Standard
 * output goes to a file in every case. screen_after is separate: it turns drawn bytes into the
 * text left visible.
 */
#include "support/terminal_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qs::test {

namespace {

// Only so that a broken program cannot hang the test run: nothing waits this long when it works.
constexpr std::chrono::minutes k_deadline{5};

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (env.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The result points into `texts`, which must outlive it unchanged; the closing null is the end
// mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TerminalProgram::TerminalProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env,
                                 TerminalStreams streams, unsigned short columns) {
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = columns;
  // This process keeps the slave side open as well, so the terminal and its settings outlive the
  // program. Both descriptors close on exec, leaving the program only the copies dup2 makes.
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Stopped at once, before the program starts (Ctrl-S typed would only be seen a moment later).
  if (streams.output_stopped && ::tcflow(slave_, TCOOFF) != 0) throw std::runtime_error("tcflow failed");
  const std::string out_path = (scratch_ / "stdout").string();
  const std::string err_path = (scratch_ / "stderr").string();
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  // Everything that allocates is prepared before the fork, because the child may not allocate.
  std::vector<std::string> env_texts = environment_with(env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // Only a session leader can take a controlling terminal, so setsid has to come first. Status
    // 126 tells this failure from the 127 used for the later ones.
    if (::ioctl(slave_, TIOCSCTTY, 0) != 0) ::_exit(126);
    int in = streams.input ? slave_ : ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = streams.error ? slave_ : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

TerminalProgram::~TerminalProgram() {
  // A child already reaped is not signalled, since its process id may belong to another process by
  // now.
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

// The child can be reaped only once, so the result is remembered; later calls return without
// asking the system again.
bool TerminalProgram::exited() {
  if (ended_) return true;
  pid_t done = ::waitpid(pid_, &wait_status_, WNOHANG);
  if (done == pid_) ended_ = true;
  return ended_;
}

// Takes at most one buffer of output. False means that nothing was read within the timeout, not
// that the program ended.
bool TerminalProgram::read_some(int timeout_ms) {
  struct pollfd poll_fd {master_, POLLIN, 0};
  int ready = ::poll(&poll_fd, 1, timeout_ms);
  if (ready <= 0 || (poll_fd.revents & POLLIN) == 0) return false;
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;
  drawn_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool TerminalProgram::wait_for_drawn(std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + k_deadline;
  // The whole of drawn_ is searched each time, so text drawn before the call, or split between two
  // reads, is found.
  while (drawn_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    // The program may write its last bytes between the empty read and its exit, so the terminal is
    // emptied once more before giving the answer.
    if (!read_some(50) && exited()) {
      while (read_some(0)) {
      }
      return drawn_.find(text) != std::string::npos;
    }
  }
  return true;
}

bool TerminalProgram::wait_for_echo_off() {
  const auto until = std::chrono::steady_clock::now() + k_deadline;
  while ((settings().c_lflag & ECHO) != 0) {
    if (std::chrono::steady_clock::now() > until || exited()) return false;
    // Serves as the pause between checks and keeps the program from blocking on a full terminal
    // meanwhile.
    read_some(20);
  }
  return true;
}

void TerminalProgram::type(std::string_view keys) {
  while (!keys.empty()) {
    // The terminal may accept only part of the keys; the rest is offered again.
    ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

bool TerminalProgram::wait_for_blocked_write() {
  // A thread inside a system call shows its number and arguments: "<write> 0x2 ...".
  const std::string waiting = std::to_string(SYS_write) + " 0x2 ";
  const auto until = std::chrono::steady_clock::now() + k_deadline;
  while (std::chrono::steady_clock::now() < until && !exited()) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream in(task.path() / "syscall");
      std::string line;
      if (std::getline(in, line) && line.starts_with(waiting)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void TerminalProgram::release_output() {
  if (::tcflow(slave_, TCOON) != 0) throw std::runtime_error("tcflow failed");
}

void TerminalProgram::pause() {
  if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("SIGSTOP failed");
}

void TerminalProgram::resume() {
  if (::kill(pid_, SIGCONT) != 0) throw std::runtime_error("SIGCONT failed");
}

// `seen` is normally an earlier drawn().size(): with 120, the wait ends once 121 bytes are there.
bool TerminalProgram::wait_for_more(size_t seen) {
  const auto until = std::chrono::steady_clock::now() + k_deadline;
  while (drawn_.size() <= seen) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!read_some(50) && exited()) {
      while (read_some(0)) {
      }
      return drawn_.size() > seen;
    }
  }
  return true;
}

void TerminalProgram::resize(unsigned short columns) {
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = columns;
  // The kernel tells the terminal's foreground processes of a changed size with SIGWINCH.
  if (::ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("TIOCSWINSZ failed");
}

TerminalRun TerminalProgram::finish() {
  const auto until = std::chrono::steady_clock::now() + k_deadline;
  // Reading goes on during the wait, or a program with much to draw would block on a full terminal
  // and never end.
  while (!exited()) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wait_status_, 0);
      // Marks the child as reaped so that the destructor leaves it alone; the run then reports
      // SIGKILL as its signal.
      ended_ = true;
      break;
    }
    read_some(50);
  }
  // What it wrote before it ended is still in the terminal.
  while (read_some(0)) {
  }
  TerminalRun run;
  run.drawn = drawn_;
  run.out = read_text(scratch_ / "stdout");
  // The file exists only when standard error was not put on the terminal.
  if (std::filesystem::exists(scratch_ / "stderr")) run.err = read_text(scratch_ / "stderr");
  if (WIFEXITED(wait_status_)) run.status = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) run.signal = WTERMSIG(wait_status_);
  return run;
}

struct termios TerminalProgram::settings() const {
  struct termios current {};
  ::tcgetattr(slave_, &current);
  return current;
}

// Replays the bytes with a cursor in the last row: "abc\rd" leaves "dbc", while "abc\r\x1b[Kd"
// leaves "d".
std::string screen_after(std::string_view drawn) {
  std::vector<std::string> rows(1);
  size_t column = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    const char c = drawn[i];
    std::string& row = rows.back();
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else if (drawn.substr(i).starts_with("\x1b[K")) {
      if (row.size() > column) row.resize(column);
      // The sequence has three bytes: two are skipped here and the loop steps over the third.
      i += 2;
    } else {
      if (row.size() < column) row.resize(column, ' ');
      if (column < row.size()) {
        row[column] = c;
      } else {
        row.push_back(c);
      }
      ++column;
    }
  }
  std::string screen;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) screen += '\n';
    screen += rows[i];
  }
  return screen;
}

}  // namespace qs::test
