// progress: the one line on a terminal's standard error that shows how far `extract` or `verify`
// has come: the step it is in, and in a counted step the work done against its total, the time
// left in the step once it can be told, and the rate. It is drawn in place, a few times a second
// and only when its text changed, and erased before the command's document or its error line is
// written, so that what stays on the screen is what a run without a terminal prints.
//
// The line is laid out for the terminal's width as it is at each draw, counted in the columns the
// terminal shows: a window narrowed during a run gets lines that still fit one row, since a line
// that wrapped could not be drawn over or erased in place. Where the whole line does not fit, its
// figures are left out whole, the least telling first (the rate, then the time left, then the
// bytes); then the command's name goes; then the counts give way to the whole per cent of the step
// done; then the step's name loses its last words and at last goes, so that a counted step always
// shows a figure that moves. That choice is made for the widest the figure gets in the step, so
// that at one width the name holds while the figure grows. Neither a figure nor a word is ever
// shown cut.
//
// Threads: the owner (the main thread) names the steps and finishes the line; the engine's worker
// threads only raise the counters (relaxed atomics, nothing else on their path); one
// drawing thread of its own wakes each interval and redraws. The clock, the interval, the width
// and where the line is shown are seams, so that a test draws with a clock of its own at the
// moments it chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qs::cli {

enum class ProgressUnit { files, blobs, entries };

inline constexpr std::string_view k_no_progress_env = "QUORRELSTONE_NO_PROGRESS";

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Show = std::function<void(std::string_view line)>;
  using Columns = std::function<std::optional<size_t>()>;
  enum class Drawing { own_thread, by_caller };
  struct Seams {
    Clock clock;  // the platform's monotonic clock when empty
    Show show;    // the standard error's status line when empty; "" erases
    Columns columns;  // the standard error's terminal, asked at each draw, when empty
    std::chrono::milliseconds interval{200};
    Drawing drawing = Drawing::own_thread;
  };

  // The line of `command` on the standard error, or nothing: when the standard error is not a
  // terminal, when TERM is "dumb", or when QUORRELSTONE_NO_PROGRESS is set to anything.
  static std::unique_ptr<ProgressLine> for_standard_error(std::string_view command);

  ProgressLine(std::string command, Seams seams);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // A step told by its text alone ("reading the snapshot"); drawn at once.
  void step(std::string_view what);
  // A counted step and its totals; the counters start again from zero. Drawn at once.
  void count(std::string_view what, ProgressUnit unit, uint64_t items_total, uint64_t bytes_total);
  // From any thread: the whole done so far in the counted step. Workers tell their figures in any
  // order; one below what the line holds changes nothing.
  void reach(uint64_t items, uint64_t bytes) {
    raise_to(items_, items);
    raise_to(bytes_, bytes);
  }
  // Draws the line when its text changed (the drawing thread's tick).
  void tick();
  // Draws the last figures of a counted step, stops the drawing thread and erases the line.
  // Later calls do nothing.
  void finish();
  // The text the line shows at this moment, laid out for the width.
  std::string text_now();

 private:
  static void raise_to(std::atomic<uint64_t>& counter, uint64_t value) {
    uint64_t seen = counter.load(std::memory_order_relaxed);
    while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  std::string text_locked(std::chrono::steady_clock::time_point now) const;
  void draw_locked();
  void run_drawing();

  const std::string command_;
  Seams seams_;
  std::atomic<uint64_t> items_{0};
  std::atomic<uint64_t> bytes_{0};

  std::mutex mutex_;  // guards what follows, and every draw
  std::string what_;
  bool counted_ = false;
  ProgressUnit unit_ = ProgressUnit::files;
  uint64_t items_total_ = 0;
  uint64_t bytes_total_ = 0;
  std::chrono::steady_clock::time_point counted_since_{};
  std::string shown_;
  bool finished_ = false;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by wake_mutex_
  std::thread drawer_;
};

}  // namespace qs::cli
