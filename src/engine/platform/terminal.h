// terminal: what the program does only when a person sits at a terminal: whether a standard
// descriptor is one, how wide it is, the one line redrawn in place on the standard error (a
// progress line), and a line read with the terminal's echo off (a secret).
//
// Echo off is undone on every way out of the read: on return, and on SIGINT, SIGTERM, SIGHUP or
// SIGQUIT, whose handler (installed for the read only) puts the terminal's settings back and then
// lets the signal end the process as it would have. A terminal left without echo after a Ctrl-C
// would hide everything typed into the shell after it.
//
// Thread safety: `is_terminal`, `terminal_columns` and `show_standard_error_status` may be called
// from any thread; the status line and `write_standard_error` exclude each other, so other text
// written to the standard error never lands on the status line's row. `read_line_without_echo`
// is meant for the main thread while no other thread reads the terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine_error/result.h"

namespace qs::platform {

enum class StandardStream { input, output, error };

bool is_terminal(StandardStream stream);

// The columns of the terminal on `stream`; nothing when it is not a terminal or does not say.
std::optional<size_t> terminal_columns(StandardStream stream);

// Draws `line` in place of the status line the last call drew on the standard error (carriage
// return, the text, erase to the end of the row); an empty `line` erases it. While a status line
// stands, write_standard_error erases it before its text and draws it again after. The caller
// keeps the line shorter than the terminal's width, so that it never wraps.
void show_standard_error_status(std::string_view line);

// Reads one line typed at the terminal on the standard input with its echo off, into `buffer`,
// and returns its length without the line feed; a line that does not fit returns the whole
// buffer (the caller refuses it), and the end of input ends the line. Nothing else holds the
// bytes read. An `Io` error when the terminal's settings cannot be read or set, or the read fails.
engine_error::Result<size_t> read_line_without_echo(std::span<uint8_t> buffer);

// A clock that never goes back (the system's monotonic clock), for rates and intervals.
std::chrono::steady_clock::time_point monotonic_now();

}  // namespace qs::platform
