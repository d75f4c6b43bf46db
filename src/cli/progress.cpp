#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "platform/terminal.h"
#include "util/format.h"
#include "util/display_columns.h"

namespace qs::cli {

using util::display_columns::columns_of;

namespace {

namespace msg {
constexpr std::string_view named = "{}: {}";
// A step told by its text alone: under way, with no figure to show it.
constexpr std::string_view under_way = "{}...";
constexpr std::string_view counts = "{}/{} {}";
constexpr std::string_view percent = "{}%";
constexpr std::string_view bytes = ", {}/{}";
constexpr std::string_view rate = ", {}/s";
constexpr std::string_view items_rate = ", {} {}/s";
// Only the step's own work is measured: a later step (verify's next pass) may take longer still.
constexpr std::string_view left = ", {} left in step";
}  // namespace msg

// The width of a terminal that does not say.
constexpr size_t k_default_columns = 80;

// A rate is told once this much of the step has passed, the time left once twice as much has:
// the first moments of a step (opening, the first pack) say little about the rest.
constexpr std::chrono::seconds k_rate_after{1};
constexpr std::chrono::seconds k_left_after{2};

std::string_view unit_name(ProgressUnit unit) {
  switch (unit) {
    case ProgressUnit::files: return "files";
    case ProgressUnit::blobs: return "blobs";
    case ProgressUnit::entries: return "entries";
  }
  return "";
}

// The share of a step's work still to do by one measure; none when the measure has no total.
double share_left(uint64_t done, uint64_t total) {
  if (total == 0) return 0.0;
  return static_cast<double>(total - std::min(done, total)) / static_cast<double>(total);
}

// The whole per cent of a step done, by the measure furthest from its total of those that have
// moved, as the time left is told; rounded down, so that 100% is all of it. A step with nothing
// to do is done.
uint64_t percent_done(uint64_t items, uint64_t items_total, uint64_t bytes, uint64_t bytes_total) {
  if (items == 0 && bytes == 0) return items_total == 0 && bytes_total == 0 ? 100 : 0;
  auto percent_of = [](uint64_t done, uint64_t total) -> uint64_t {
    if (total == 0) return 100;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(done, total)) * 100 / total);
  };
  uint64_t percent = 100;
  if (items != 0) percent = std::min(percent, percent_of(items, items_total));
  if (bytes != 0) percent = std::min(percent, percent_of(bytes, bytes_total));
  return percent;
}

// The names of a step that a narrow line may show, longest first, each of whole words: the command
// and the step ("verify: checking loose objects"), the step alone, then the step less its last
// words one at a time ("checking loose", "checking").
std::vector<std::string> name_forms(std::string_view command, std::string_view what) {
  std::vector<std::string> forms{util::fmt(msg::named, command, what)};
  for (std::string_view words = what; !words.empty();) {
    forms.emplace_back(words);
    const size_t space = words.rfind(' ');
    if (space == std::string_view::npos) break;
    words = words.substr(0, words.find_last_not_of(' ', space) + 1);
  }
  return forms;
}

// `name` and `figure` on one line; the figure alone when the name is left out.
std::string joined(std::string_view name, std::string_view figure) {
  if (name.empty()) return std::string(figure);
  return util::fmt("{} {}", name, figure);
}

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
  return std::make_unique<ProgressLine>(std::string(command), std::move(seams));
}

ProgressLine::ProgressLine(std::string command, Seams seams) : command_(std::move(command)), seams_(std::move(seams)) {
  if (!seams_.clock) seams_.clock = platform::monotonic_now;
  if (!seams_.show) seams_.show = platform::show_standard_error_status;
  // Asked at each draw (one system call, a few times a second): the window may be narrowed at any
  // moment of a long run.
  if (!seams_.columns) seams_.columns = [] { return platform::terminal_columns(platform::StandardStream::error); };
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
  // One row less one column: a line that wrapped could not be drawn over in place, and some
  // terminals wrap as soon as the last column is written.
  const size_t columns = seams_.columns().value_or(k_default_columns);
  const size_t room = columns > 1 ? columns - 1 : 1;
  auto fits = [room](std::string_view text) { return columns_of(text) <= room; };
  // A narrow line never cuts a word: it shortens the step's name to fewer whole words, and in a
  // counted step it keeps a figure that moves, so that a live run can be told from a hung one.
  const std::vector<std::string> names = name_forms(command_, what_);
  if (!counted_) {
    for (const std::string& name : names) {
      std::string text = util::fmt(msg::under_way, name);
      if (fits(text)) return text;
    }
    // The first word, without the dots that no longer fit, or nothing.
    return fits(names.back()) ? names.back() : std::string();
  }

  const uint64_t items = items_.load(std::memory_order_relaxed);
  const uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  // The counts with the command or with the step alone; where neither fits, the percentage done
  // with as much of the name as fits, and at last alone. The choice is made for the widest the
  // figure gets in this step, so that at one width the name does not come and go as it grows.
  std::string text;
  const std::string widest_counts = util::fmt(msg::counts, items_total_, items_total_, unit_name(unit_));
  for (size_t form = 0; form < std::min<size_t>(2, names.size()) && text.empty(); ++form) {
    std::string counted = joined(names[form], util::fmt(msg::counts, items, items_total_, unit_name(unit_)));
    // A count past its total (which no step tells) is still never drawn wider than the row.
    if (fits(joined(names[form], widest_counts)) && fits(counted)) text = std::move(counted);
  }
  if (text.empty()) {
    const std::string widest_percent = util::fmt(msg::percent, 100);
    const std::string percent = util::fmt(msg::percent, percent_done(items, items_total_, bytes, bytes_total_));
    for (const std::string& name : names) {
      if (fits(joined(name, widest_percent))) return joined(name, percent);
    }
    return fits(widest_percent) ? percent : std::string();
  }

  size_t used = columns_of(text);
  // The figures after the counts in the order they matter to someone watching; each is shown
  // whole or not at all, and once one does not fit, neither do those after it, so that the line
  // does not flicker between figures as their lengths change.
  bool room_left = true;
  auto append = [&](const std::string& field) {
    if (!room_left) return;
    const size_t field_columns = columns_of(field);
    if (used + field_columns > room) {
      room_left = false;
      return;
    }
    text += field;
    used += field_columns;
  };
  if (bytes_total_ != 0) {
    append(util::fmt(msg::bytes, byte_text(static_cast<double>(bytes)), byte_text(static_cast<double>(bytes_total_))));
  }
  const auto elapsed = now - counted_since_;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (elapsed < k_rate_after || seconds <= 0) return text;
  // Many small files take longer than their bytes tell, a few large ones longer than their count
  // tells: the step is as far from its end as the measure furthest from its total says, of those
  // that have moved at all.
  double left = 0.0;
  if (items != 0) left = share_left(items, items_total_);
  if (bytes != 0) left = std::max(left, share_left(bytes, bytes_total_));
  if (elapsed >= k_left_after && left > 0.0 && left < 1.0) {
    // Rounded up, so that work still to do never shows as "0 s"; bounded, so that it converts.
    const double estimate = std::min(std::ceil(seconds * left / (1.0 - left) - 1e-6), 1e12);
    append(util::fmt(msg::left, duration_text(std::max<uint64_t>(1, static_cast<uint64_t>(estimate)))));
  }
  // Bytes measure the rate where there are any; a step of empty files is measured in its items.
  if (bytes_total_ != 0) {
    append(util::fmt(msg::rate, byte_text(static_cast<double>(bytes) / seconds)));
  } else {
    append(util::fmt(msg::items_rate, static_cast<uint64_t>(static_cast<double>(items) / seconds), unit_name(unit_)));
  }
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
