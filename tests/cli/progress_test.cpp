// The progress line drawn with a clock of the test's own: what each step shows, the rate and the
// time left once they can be told, the cut to the terminal's width, redraws only on change, and
// the last figures drawn before the line is erased.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "progress.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using cli::ProgressLine;
using cli::ProgressUnit;

struct Screen {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> shown;

  ProgressLine::Seams seams(size_t columns = 200) {
    ProgressLine::Seams s;
    s.clock = [this] { return now; };
    s.show = [this](std::string_view line) { shown.emplace_back(line); };
    s.columns = columns;
    s.drawing = ProgressLine::Drawing::by_caller;
    return s;
  }
};

TEST(ProgressLine, StepsCountsRatesAndTimeLeft) {
  Screen screen;
  ProgressLine line("extract", screen.seams());
  line.step("reading the snapshot");
  line.count("writing", ProgressUnit::files, 10, 1048576);
  line.tick();  // nothing changed: nothing drawn
  screen.now += 1s;
  line.reach(5, 524288);
  line.reach(4, 1000);  // a worker that tells an older figure does not move the line back
  line.tick();
  screen.now += 1s;
  line.reach(6, 786432);
  line.tick();
  line.finish();
  line.finish();
  EXPECT_EQ(screen.shown, (std::vector<std::string>{
                              "extract: reading the snapshot...",
                              "extract: writing 0/10 files, 0 B/1.0 MiB",
                              "extract: writing 5/10 files, 512.0 KiB/1.0 MiB, 512.0 KiB/s",
                              "extract: writing 6/10 files, 768.0 KiB/1.0 MiB, 384.0 KiB/s, 1 s left",
                              "",
                          }));
}

TEST(ProgressLine, TheLastFiguresAreDrawnBeforeTheLineIsErased) {
  Screen screen;
  ProgressLine line("verify", screen.seams());
  line.count("checking", ProgressUnit::blobs, 3, 0);
  line.reach(3, 0);
  line.finish();
  line.tick();  // after the end nothing is drawn
  EXPECT_EQ(screen.shown, (std::vector<std::string>{"verify: checking 0/3 blobs", "verify: checking 3/3 blobs", ""}));
}

TEST(ProgressLine, TimeLeftAndRatesOfLongerSteps) {
  struct Case {
    uint64_t items_total, bytes_total, items, bytes;
    std::chrono::seconds after;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1000, 100ull << 20, 10, 1ull << 20, 10s,
       "verify: rebuilding 10/1000 files, 1.0 MiB/100.0 MiB, 102.4 KiB/s, 16 min 30 s left"},
      {100, 4ull << 40, 1, 1ull << 30, 1s, "verify: rebuilding 1/100 files, 1.0 GiB/4.0 TiB, 1.0 GiB/s"},
      {100, 4ull << 40, 1, 1ull << 30, 4s,
       "verify: rebuilding 1/100 files, 1.0 GiB/4.0 TiB, 256.0 MiB/s, 4 h 33 min left"},
      // Empty files only: measured in files.
      {300, 0, 100, 0, 2s, "verify: rebuilding 100/300 files, 50 files/s, 4 s left"},
      // Done: no time left to tell.
      {2, 10, 2, 10, 3s, "verify: rebuilding 2/2 files, 10 B/10 B, 3 B/s"},
  };
  for (const Case& c : cases) {
    Screen screen;
    ProgressLine line("verify", screen.seams());
    line.count("rebuilding", ProgressUnit::files, c.items_total, c.bytes_total);
    screen.now += c.after;
    line.reach(c.items, c.bytes);
    EXPECT_EQ(line.text_now(), c.expected);
  }
}

TEST(ProgressLine, TheLineIsCutToOneRowOfTheTerminal) {
  Screen screen;
  ProgressLine line("extract", screen.seams(20));
  line.step("creating folders");
  EXPECT_EQ(screen.shown, std::vector<std::string>{"extract: creating f"});
}

}  // namespace
}  // namespace qs
