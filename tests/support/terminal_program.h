// Runs the built program with some of its standard descriptors on a pseudo-terminal, as a person
// at a terminal would, for the end-to-end tests of what it shows there (the progress line, the
// secret asked with echo off). The test reads what the program drew, types into it, and reads the
// terminal's settings after the program ended. Test-only code; it calls the system directly.
//
// Nothing here depends on speed: every wait is for something to happen, with a deadline of minutes
// only so that a broken program cannot hang the test run.
#pragma once

#include <termios.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch_dir.h"

namespace qs::test {

// Which standard descriptors are the terminal; the others are /dev/null (input) or files.
struct TerminalStreams {
  bool input = false;
  bool error = true;
  // The terminal's output stopped from the start, as Ctrl-S stops it: the program's first write
  // there waits until release_output(). What the test does once that write waits (resize the
  // window) comes before everything the program lays out after it.
  bool output_stopped = false;
};

struct TerminalRun {
  std::string drawn;  // every byte the program wrote to the terminal
  std::string out;    // its standard output (a file)
  std::string err;    // its standard error when that was a file
  int status = -1;    // the exit status, or -1 when it ended by a signal
  int signal = 0;
};

class TerminalProgram {
 public:
  // Starts `program` with `args`, the environment changed by `env` (a value sets, nothing removes),
  // in a session of its own whose controlling terminal is the pseudo-terminal (so that Ctrl-C typed
  // there interrupts it), `columns` wide.
  TerminalProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env, TerminalStreams streams,
                  unsigned short columns = 200);
  ~TerminalProgram();
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  // Reads the terminal until `text` was drawn; false when the program ended first.
  bool wait_for_drawn(std::string_view text);
  // Waits until the terminal's echo is off; false when the program ended first.
  bool wait_for_echo_off();
  // Types `keys` at the terminal (a carriage return is the Enter key, "\x03" is Ctrl-C).
  void type(std::string_view keys);
  // Waits until a thread of the program waits in a write to its standard error (on a terminal
  // whose output is stopped); false when the program ended first. Read from /proc (Linux).
  bool wait_for_blocked_write();
  // Makes the window `columns` wide, as a person resizing it does.
  void resize(unsigned short columns);
  // Lets stopped output go on, as Ctrl-Q does.
  void release_output();
  // Stops the whole program (SIGSTOP) and lets it go on (SIGCONT), as a debugger does: its clocks
  // run on meanwhile, so a wait of its own that ended while it was stopped ends as it goes on.
  void pause();
  void resume();
  // Reads the terminal until more than its first `seen` bytes were drawn; false when the program
  // ended first.
  bool wait_for_more(size_t seen);
  // Every byte drawn so far.
  const std::string& drawn() const { return drawn_; }
  // Reads until the program ended and returns what it did.
  TerminalRun finish();
  // The terminal's settings now (after finish: as the program left them).
  struct termios settings() const;

 private:
  bool read_some(int timeout_ms);
  bool exited();

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  int wait_status_ = 0;
  std::string drawn_;
  ScratchDir scratch_;
};

// What stays on the screen after `drawn` is shown: carriage returns go back to the row's start,
// "\x1b[K" erases to the row's end, line feeds open a new row. Rows are joined with line feeds.
std::string screen_after(std::string_view drawn);

}  // namespace qs::test
