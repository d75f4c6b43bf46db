#include "progress.h"

#include <cstdio>

#include "platform/platform.h"
#include "platform/terminal.h"
#include "util/format.h"

namespace qs::cli {

namespace {

namespace msg {
constexpr std::string_view step = "{}: {}...";
constexpr std::string_view counted = "{}: {} {}/{} {}";
constexpr std::string_view bytes = ", {}/{}";
constexpr std::string_view rate = ", {}/s";
constexpr std::string_view items_rate = ", {} {}/s";
constexpr std::string_view left = ", {} left";
}  // namespace msg

// A rate is told once this much of the step has passed, the time left once twice as much has:
// the first moments of a step (opening, the first pack) say little about the rest.
constexpr std::chrono::seconds k_rate_after{1};
constexpr std::chrono::seconds k_left_after{2};

std::string_view unit_name(ProgressUnit unit) { return unit == ProgressUnit::files ? "files" : "blobs"; }

// "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
std::string byte_text(double bytes) {
  constexpr std::string_view units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
    bytes /= 1024.0;
    ++unit;
  }
  char buffer[48];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", bytes, units[unit].data());
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", bytes, units[unit].data());
  }
  return buffer;
}

// "42 s", "3 min 05 s", "2 h 07 min".
std::string duration_text(uint64_t seconds) {
  char buffer[48];
  if (seconds < 60) {
    std::snprintf(buffer, sizeof buffer, "%llu s", static_cast<unsigned long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buffer, sizeof buffer, "%llu min %02llu s", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu h %02llu min", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60));
  }
  return buffer;
}

}  // namespace

std::unique_ptr<ProgressLine> ProgressLine::for_standard_error(std::string_view command) {
  if (!platform::is_terminal(platform::StandardStream::error)) return nullptr;
  if (platform::environment_variable("TERM") == std::optional<std::string>("dumb")) return nullptr;
  std::optional<std::string> off = platform::environment_variable(k_no_progress_env);
  if (off && !off->empty()) return nullptr;
  Seams seams;
  seams.columns = platform::terminal_columns(platform::StandardStream::error).value_or(80);
  return std::make_unique<ProgressLine>(std::string(command), std::move(seams));
}

ProgressLine::ProgressLine(std::string command, Seams seams) : command_(std::move(command)), seams_(std::move(seams)) {
  if (!seams_.clock) seams_.clock = platform::monotonic_now;
  if (!seams_.show) seams_.show = platform::show_standard_error_status;
  if (seams_.drawing == Drawing::own_thread) {
    // Without its thread the line is still drawn at each step; only the redraws in between are lost.
    auto started = platform::start_thread("qs-progress", [this] { run_drawing(); });
    if (started.ok()) drawer_ = std::move(started).value();
  }
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::step(std::string_view what) {
  std::lock_guard lock(mutex_);
  what_ = what;
  counted_ = false;
  draw_locked();
}

void ProgressLine::count(std::string_view what, ProgressUnit unit, uint64_t items_total, uint64_t bytes_total) {
  std::lock_guard lock(mutex_);
  what_ = what;
  counted_ = true;
  unit_ = unit;
  items_total_ = items_total;
  bytes_total_ = bytes_total;
  items_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  counted_since_ = seams_.clock();
  draw_locked();
}

void ProgressLine::tick() {
  std::lock_guard lock(mutex_);
  draw_locked();
}

void ProgressLine::finish() {
  {
    std::lock_guard wake_lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
  std::lock_guard lock(mutex_);
  if (finished_) return;
  if (counted_) draw_locked();
  finished_ = true;
  if (!shown_.empty()) seams_.show("");
  shown_.clear();
}

std::string ProgressLine::text_now() {
  std::lock_guard lock(mutex_);
  return text_locked(seams_.clock());
}

std::string ProgressLine::text_locked(std::chrono::steady_clock::time_point now) const {
  std::string text;
  if (!counted_) {
    text = util::fmt(msg::step, command_, what_);
  } else {
    const uint64_t items = items_.load(std::memory_order_relaxed);
    const uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    text = util::fmt(msg::counted, command_, what_, items, items_total_, unit_name(unit_));
    if (bytes_total_ != 0) text += util::fmt(msg::bytes, byte_text(static_cast<double>(bytes)), byte_text(static_cast<double>(bytes_total_)));
    const auto elapsed = now - counted_since_;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Bytes measure the work where there are any; a step of empty files is measured in files.
    const bool by_bytes = bytes_total_ != 0;
    const double done = static_cast<double>(by_bytes ? bytes : items);
    const double total = static_cast<double>(by_bytes ? bytes_total_ : items_total_);
    if (elapsed >= k_rate_after && seconds > 0) {
      const double rate = done / seconds;
      text += by_bytes ? util::fmt(msg::rate, byte_text(rate))
                       : util::fmt(msg::items_rate, static_cast<uint64_t>(rate), unit_name(unit_));
      if (elapsed >= k_left_after && done > 0 && done < total) {
        text += util::fmt(msg::left, duration_text(static_cast<uint64_t>((total - done) / rate + 0.5)));
      }
    }
  }
  // One row: a line that wrapped could not be drawn over in place.
  const size_t room = seams_.columns > 1 ? seams_.columns - 1 : 1;
  if (text.size() > room) text.resize(room);
  return text;
}

void ProgressLine::draw_locked() {
  // Nothing before the first step is named.
  if (finished_ || what_.empty()) return;
  std::string text = text_locked(seams_.clock());
  if (text == shown_) return;
  seams_.show(text);
  shown_ = std::move(text);
}

void ProgressLine::run_drawing() {
  std::unique_lock wake_lock(wake_mutex_);
  while (!stopping_) {
    wake_.wait_for(wake_lock, seams_.interval, [this] { return stopping_; });
    if (stopping_) break;
    wake_lock.unlock();
    tick();
    wake_lock.lock();
  }
}

}  // namespace qs::cli
