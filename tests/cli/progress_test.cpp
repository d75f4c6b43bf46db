// The progress line drawn with a clock of the test's own: what each step shows, the time left and
// the rate once they can be told, the layout for the terminal's width at each draw (figures left
// out whole, names shortened to whole words, the percentage done where the counts do not fit,
// columns counted as the terminal shows them), redraws only on change, and the last figures drawn
// before the line is erased.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "progress.h"
#include "util/display_columns.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using cli::ProgressLine;
using cli::ProgressUnit;

struct Screen {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> shown;
  size_t columns = 200;

  ProgressLine::Seams seams(size_t start_columns = 200) {
    columns = start_columns;
    ProgressLine::Seams s;
    s.clock = [this] { return now; };
    s.show = [this](std::string_view line) { shown.emplace_back(line); };
    s.columns = [this] { return std::optional<size_t>(columns); };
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
                              // 4 of 10 files are left: 2 s, though only a quarter of the bytes is.
                              "extract: writing 6/10 files, 768.0 KiB/1.0 MiB, 2 s left in step, 384.0 KiB/s",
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
       "verify: rebuilding 10/1000 files, 1.0 MiB/100.0 MiB, 16 min 30 s left in step, 102.4 KiB/s"},
      {100, 4ull << 40, 1, 1ull << 30, 1s, "verify: rebuilding 1/100 files, 1.0 GiB/4.0 TiB, 1.0 GiB/s"},
      {100, 4ull << 40, 1, 1ull << 30, 4s,
       "verify: rebuilding 1/100 files, 1.0 GiB/4.0 TiB, 4 h 33 min left in step, 256.0 MiB/s"},
      // Empty files only: measured in files.
      {300, 0, 100, 0, 2s, "verify: rebuilding 100/300 files, 4 s left in step, 50 files/s"},
      // Work left is never "0 s": a thousandth of the step after 10 s is told as 1 s.
      {1000, 0, 999, 0, 10s, "verify: rebuilding 999/1000 files, 1 s left in step, 99 files/s"},
      // The bytes are all there but a file is not published yet.
      {4, 4096, 3, 4096, 3s, "verify: rebuilding 3/4 files, 4.0 KiB/4.0 KiB, 1 s left in step, 1.3 KiB/s"},
      // Only the bytes have moved (one large file under way): they alone tell the time left.
      {1, 1000, 0, 250, 2s, "verify: rebuilding 0/1 files, 250 B/1000 B, 6 s left in step, 125 B/s"},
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

// A step without figures keeps whole words: the command goes first, then the step's last words,
// then the dots.
TEST(ProgressLine, AStepNameShortensToWholeWords) {
  struct Case {
    size_t columns;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {34, "verify: checking loose objects..."},
      {33, "checking loose objects..."},
      {20, "checking loose..."},
      {17, "checking..."},
      {10, "checking"},
      {8, ""},
  };
  for (const Case& c : cases) {
    Screen screen;
    ProgressLine line("verify", screen.seams(c.columns));
    line.step("checking loose objects");
    EXPECT_EQ(line.text_now(), c.expected) << c.columns;
  }
}

// Step and counts first, then bytes, the time left and the rate; a figure that does not fit is
// left out whole, with those after it. Narrower still, the command goes, then the counts give way
// to the percentage done, and the step's name goes before it.
TEST(ProgressLine, FiguresThatDoNotFitAreLeftOutWhole) {
  struct Case {
    size_t columns;
    std::string expected;
  };
  const std::string whole = "extract: writing 92000/185312 files, 1.2 GiB/2.4 GiB, 1 min 05 s left in step, 19.7 MiB/s";
  const std::vector<Case> cases = {
      {200, whole},
      {whole.size() + 1, whole},
      {whole.size(), "extract: writing 92000/185312 files, 1.2 GiB/2.4 GiB, 1 min 05 s left in step"},
      {80, "extract: writing 92000/185312 files, 1.2 GiB/2.4 GiB, 1 min 05 s left in step"},
      {60, "extract: writing 92000/185312 files, 1.2 GiB/2.4 GiB"},
      {40, "extract: writing 92000/185312 files"},
      {37, "extract: writing 92000/185312 files"},
      // The layout is chosen for the widest the figure gets in the step, 185312/185312 and 100%,
      // so that the name does not come and go as the figure grows.
      {36, "writing 92000/185312 files"},
      {28, "writing 92000/185312 files"},
      // 49.6% of the files, 51.3% of the bytes: the files tell.
      {27, "extract: writing 49%"},
      {22, "extract: writing 49%"},
      {21, "writing 49%"},
      {13, "writing 49%"},
      {12, "49%"},
      {10, "49%"},
  };
  for (const Case& c : cases) {
    Screen screen;
    ProgressLine line("extract", screen.seams(c.columns));
    line.count("writing", ProgressUnit::files, 185312, 2458ull << 20);
    screen.now += 64s;
    line.reach(92000, 1260ull << 20);
    EXPECT_EQ(line.text_now(), c.expected) << c.columns;
  }
}

// At one width the name holds for the whole step while its figure grows: it is laid out for the
// figure at its widest.
TEST(ProgressLine, AtOneWidthTheNameHoldsForTheWholeStep) {
  Screen screen;
  ProgressLine line("extract", screen.seams(20));
  line.count("writing", ProgressUnit::files, 1000, 0);
  for (uint64_t done : {90, 100, 1000}) {
    line.reach(done, 0);
    line.tick();
  }
  EXPECT_EQ(screen.shown, (std::vector<std::string>{"writing 0%", "writing 9%", "writing 10%", "writing 100%"}));
}

// At every width from 200 columns down to 10, the line fits one row, shows only whole words, and
// in a counted step shows a figure that moves as the work goes on.
TEST(ProgressLine, EveryWidthShowsWholeWordsAndAFigureThatMoves) {
  struct Case {
    std::string command, step;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"extract", "writing", true},
      {"extract", "previewing", true},
      {"verify", "rebuilding", true},
      {"verify", "checking loose objects", false},
      {"extract", "reading the snapshot", false},
  };
  // The words a line may show: those of the whole line, without the commas between figures and
  // the dots of a step under way.
  auto words_of = [](const std::string& text) {
    std::vector<std::string> words;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      std::string word = text.substr(start, end - start);
      if (word.ends_with(",")) word.pop_back();
      if (word.ends_with("...")) word.resize(word.size() - 3);
      words.push_back(word);
      start = end + 1;
    }
    return words;
  };
  for (const Case& c : cases) {
    for (size_t columns = 200; columns >= 10; --columns) {
      SCOPED_TRACE(c.step + " at " + std::to_string(columns));
      Screen screen;
      ProgressLine line(c.command, screen.seams(columns));
      std::string whole;
      if (c.counted) {
        line.count(c.step, ProgressUnit::files, 185312, 2458ull << 20);
        screen.now += 64s;
        line.reach(92000, 1260ull << 20);
        screen.columns = 1000;
        whole = line.text_now() + " 49%";
        screen.columns = columns;
      } else {
        line.step(c.step);
        whole = c.command + ": " + c.step + "...";
      }
      const std::string text = line.text_now();
      EXPECT_LE(util::display_columns::columns_of(text), columns - 1) << text;
      const std::vector<std::string> allowed = words_of(whole);
      for (const std::string& word : words_of(text)) {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), word), allowed.end()) << word << " of " << text;
      }
      if (!c.counted) continue;
      line.reach(93000, 1300ull << 20);
      EXPECT_NE(line.text_now(), text);
    }
  }
}

// The percentage done, whole and rounded down, told by the measure furthest from its total of
// those that have moved.
TEST(ProgressLine, ThePercentageDone) {
  struct Case {
    uint64_t items_total, bytes_total, items, bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {10, 1000, 0, 0, "0%"},
      {10, 1000, 5, 900, "50%"},
      {10, 1000, 9, 100, "10%"},
      // One large file under way: only its bytes have moved.
      {1, 1000, 0, 250, "25%"},
      // Empty files only.
      {300, 0, 100, 0, "33%"},
      {10000, 0, 9999, 0, "99%"},
      {10, 1000, 10, 1000, "100%"},
      // A step with nothing to do is done.
      {0, 0, 0, 0, "100%"},
      {1, ~0ull, 0, ~0ull - 1, "99%"},
  };
  for (const Case& c : cases) {
    Screen screen;
    ProgressLine line("extract", screen.seams(10));
    line.count("writing", ProgressUnit::files, c.items_total, c.bytes_total);
    line.reach(c.items, c.bytes);
    EXPECT_EQ(line.text_now(), c.expected) << c.items << " " << c.bytes;
  }
}

// The width is asked at each draw, and a step text is measured in the columns it takes on the
// screen, not in its bytes.
TEST(ProgressLine, EachDrawFitsTheWidthOfThatMoment) {
  Screen screen;
  ProgressLine line("extract", screen.seams(80));
  line.count("\u00e9criture \u5199\u5165", ProgressUnit::files, 10, 0);
  // At its widest, "10/10 files", the line takes 34 columns in 37 bytes: it fits a row of 35.
  screen.columns = 35;
  line.reach(1, 0);
  line.tick();
  // Without the command, 25 columns in 28 bytes.
  screen.columns = 26;
  line.reach(2, 0);
  line.tick();
  screen.columns = 25;
  line.reach(3, 0);
  line.tick();
  // A wide word is left out whole.
  screen.columns = 14;
  line.reach(4, 0);
  line.tick();
  screen.columns = 10;
  line.reach(5, 0);
  line.tick();
  EXPECT_EQ(screen.shown, (std::vector<std::string>{
                              "extract: \u00e9criture \u5199\u5165 0/10 files",
                              "extract: \u00e9criture \u5199\u5165 1/10 files",
                              "\u00e9criture \u5199\u5165 2/10 files",
                              "\u00e9criture \u5199\u5165 30%",
                              "\u00e9criture 40%",
                              "50%",
                          }));
}

// While the restore previews a large selection, the line counts the entries read.
TEST(ProgressLine, ThePreviewCountsItsEntries) {
  Screen screen;
  ProgressLine line("extract", screen.seams());
  line.count("previewing", ProgressUnit::entries, 200000, 0);
  screen.now += 2s;
  line.reach(50000, 0);
  EXPECT_EQ(line.text_now(), "extract: previewing 50000/200000 entries, 6 s left in step, 25000 entries/s");
}

}  // namespace
}  // namespace qs
