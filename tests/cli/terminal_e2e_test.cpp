// The program at a terminal: the progress line of extract and verify drawn on the standard error
// and erased before the document or the error line, so that the screen ends as a run without a
// terminal prints, even when the window is narrowed during the run; the preview's count rising as
// it reads; whole words and a figure that moves in a narrow window; no line with TERM=dumb or
// QUORRELSTONE_NO_PROGRESS set; the secret of an encrypted repository asked with the echo off, and
// the echo put back even after a Ctrl-C.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/built_paths.h"
#include "support/large_snapshot.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/terminal_program.h"

namespace qs {
namespace {

using test::FixtureFile;
using test::RepoFlavour;
using test::RestoreFixture;
using test::TerminalProgram;
using test::TerminalRun;
using Env = std::map<std::string, std::optional<std::string>>;

const std::vector<FixtureFile> k_files = {
    {"docs/a.txt", {"alpha\n"}, 1600000000},
    {"docs/sub/b.bin", {std::string(3000, 'b'), std::string(2000, 'c')}, 1600000100},
    {"top.txt", {"top"}, 1600000200},
};
const std::vector<std::string> k_folders = {"docs", "docs/sub"};
const std::string k_id(test::k_restore_snapshot_id);
const std::string k_prompt = "Secret of the repository (passphrase or recovery key): ";
const std::string k_locked =
    "quorrelstone-restore: repository is encrypted; unlock with --secret-env or --secret-file\n";

// A terminal where progress is wanted.
const Env k_terminal_env = {{"TERM", "xterm"}, {"QUORRELSTONE_NO_PROGRESS", std::nullopt}};

Env with(Env env, const std::string& name, std::optional<std::string> value) {
  env[name] = std::move(value);
  return env;
}

TerminalRun run_at_terminal(const std::vector<std::string>& args, const Env& env,
                            test::TerminalStreams streams = {}) {
  TerminalProgram program(QS_PROGRAM_PATH, args, env, streams);
  return program.finish();
}

std::vector<std::string> extract_args(const std::filesystem::path& repo, const std::filesystem::path& target) {
  return {"extract", repo.string(), "--snapshot", k_id, "--path", "", "--to", target.string()};
}

TEST(TerminalProgress, ExtractDrawsEachStepAndEndsWithTheScreenClean) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  test::ProgramRun plain = test::run_program(QS_PROGRAM_PATH, extract_args(dir / "repo", dir / "plain"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  TerminalRun r = run_at_terminal(extract_args(dir / "repo", dir / "shown"), k_terminal_env);
  EXPECT_EQ(r.status, 0) << r.drawn;
  for (const std::string drawn : {"\rextract: reading the snapshot...\x1b[K", "\rextract: previewing...\x1b[K",
                                  "\rextract: planning...\x1b[K", "\rextract: creating folders...\x1b[K",
                                  "\rextract: writing 0/3 files, 0 B/4.9 KiB",
                                  "\rextract: writing 3/3 files, 4.9 KiB/4.9 KiB"}) {
    EXPECT_NE(r.drawn.find(drawn), std::string::npos) << drawn << " in " << r.drawn;
  }
  EXPECT_EQ(test::screen_after(r.drawn), "");
  EXPECT_TRUE(r.drawn.ends_with("\r\x1b[K")) << r.drawn;
  // The document is the same, but for the target named.
  std::string expected = plain.out;
  expected.replace(expected.find((dir / "plain").string()), (dir / "plain").string().size(), (dir / "shown").string());
  EXPECT_EQ(r.out, expected);

  // A failing run ends with its one error line alone on the screen.
  TerminalRun again = run_at_terminal(extract_args(dir / "repo", dir / "shown"), k_terminal_env);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.drawn.find("extract: previewing..."), std::string::npos) << again.drawn;
  EXPECT_EQ(test::screen_after(again.drawn),
            "quorrelstone-restore: restore reader refuses to overwrite existing files; choose an empty target\n");
}

// The texts the program drew over one another, in order ("\r", the text, erase to the row's end).
std::vector<std::string> redraws(std::string_view drawn) {
  std::vector<std::string> texts;
  for (size_t start = drawn.find('\r'); start != std::string_view::npos;) {
    const size_t next = drawn.find('\r', start + 1);
    std::string_view text = drawn.substr(start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
    if (text.ends_with("\x1b[K")) text.remove_suffix(3);
    texts.emplace_back(text);
    start = next;
  }
  return texts;
}

// A window narrowed while the run is under way: every line drawn after that fits the new width,
// so none wraps and the screen still ends clean.
TEST(TerminalProgress, AWindowNarrowedDuringARunGetsLinesThatFitIt) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  TerminalProgram program(QS_PROGRAM_PATH, extract_args(dir / "repo", dir / "narrowed"), k_terminal_env,
                          test::TerminalStreams{.error = true, .output_stopped = true}, 80);
  // The program's first line waits on the stopped terminal, laid out for 80 columns; every line
  // after it is laid out once the window is 32 wide.
  ASSERT_TRUE(program.wait_for_blocked_write());
  program.resize(32);
  program.release_output();
  TerminalRun r = program.finish();
  EXPECT_EQ(r.status, 0) << r.drawn;
  const std::vector<std::string> texts = redraws(r.drawn);
  ASSERT_GE(texts.size(), 3u) << r.drawn;
  for (size_t i = 1; i < texts.size(); ++i) EXPECT_LE(texts[i].size(), 31u) << texts[i];
  // The figures that fit are kept whole; the bytes are left out.
  for (const std::string drawn : {"\rextract: previewing 0/", "\rextract: writing 0/3 files\x1b[K",
                                  "\rextract: writing 3/3 files\x1b[K"}) {
    EXPECT_NE(r.drawn.find(drawn), std::string::npos) << drawn << " in " << r.drawn;
  }
  EXPECT_EQ(test::screen_after(r.drawn), "");
  EXPECT_EQ(test::read_text(dir / "narrowed/top.txt"), "top");
}

// Every count `previewing N/` drawn, in order.
std::vector<uint64_t> preview_counts(std::string_view drawn) {
  std::vector<uint64_t> counts;
  const std::string_view mark = "previewing ";
  for (size_t at = drawn.find(mark); at != std::string_view::npos; at = drawn.find(mark, at + 1)) {
    const size_t digits = at + mark.size();
    const size_t slash = drawn.find_first_not_of("0123456789", digits);
    if (slash == digits || slash == std::string_view::npos || drawn[slash] != '/') continue;
    counts.push_back(std::stoull(std::string(drawn.substr(digits, slash - digits))));
  }
  return counts;
}

size_t distinct_above_zero(const std::vector<uint64_t>& counts) {
  std::set<uint64_t> distinct(counts.begin(), counts.end());
  distinct.erase(0);
  return distinct.size();
}

// The preview of a large snapshot counts the entries it has read as it goes. However fast the
// machine reads them, the line is redrawn with the count reached: the program is stopped for
// longer than the line's redraw interval and let go on, so that its drawing thread wakes as it goes
// on, while the preview has read only a little more each time.
TEST(TerminalProgress, ThePreviewsCountRisesAsItReadsTheEntries) {
  test::ScratchDir dir;
  test::LargeSnapshotShape shape;
  shape.files = 20000;
  const test::LargeSnapshot written = test::write_large_snapshot(dir / "repo", shape);
  // A file of the snapshot is there before: should the preview end, the extract is refused and
  // writes nothing.
  dir.write("target/" + test::large_snapshot_file(shape, 0), "there before");
  TerminalProgram program(QS_PROGRAM_PATH,
                          {"extract", (dir / "repo").string(), "--snapshot", written.snapshot_id, "--path", "",
                           "--to", (dir / "target").string()},
                          k_terminal_env, test::TerminalStreams{.error = true});
  ASSERT_TRUE(program.wait_for_drawn("\rextract: previewing 0/")) << program.drawn();
  for (int round = 0; round < 20 && distinct_above_zero(preview_counts(program.drawn())) < 2; ++round) {
    program.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t seen = program.drawn().size();
    program.resume();
    if (!program.wait_for_more(seen)) break;
    // It reads on a little before the next stop (should it not, the next redraw waits for the
    // line's own interval).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The rest of the preview is not waited for: the program is ended with the test.
  const std::vector<uint64_t> counts = preview_counts(program.drawn());
  EXPECT_GE(distinct_above_zero(counts), 2u) << program.drawn();
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << program.drawn();
}

// A narrow window: every draw fits it and shows whole words only, and a counted step shows a figure
// that moves (the counts where they fit, else the percentage done).
TEST(TerminalProgress, ANarrowWindowGetsWholeWordsAndAFigureThatMoves) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  const std::set<std::string> words = {"extract:", "reading", "the", "snapshot", "previewing", "planning",
                                       "creating", "folders", "writing", "files", "entries"};
  struct Case {
    unsigned short columns;
    // Drawn in this order, with the drawing thread's redraws between them.
    std::vector<std::string> in_order;
  };
  const std::vector<Case> cases = {
      {20, {"reading the...", "previewing...", "previewing 0%", "planning...", "creating folders...",
            "writing 0/3 files", "writing 3/3 files", ""}},
      {10, {"reading", "", "0%", "planning", "creating", "0%", "100%", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    TerminalProgram program(QS_PROGRAM_PATH, extract_args(dir / "repo", dir / std::to_string(c.columns)),
                            k_terminal_env, test::TerminalStreams{.error = true}, c.columns);
    TerminalRun r = program.finish();
    ASSERT_EQ(r.status, 0) << r.drawn;
    const std::vector<std::string> texts = redraws(r.drawn);
    for (const std::string& text : texts) {
      EXPECT_LT(text.size(), c.columns) << text;
      std::istringstream split(text);
      for (std::string word; split >> word;) {
        if (word.ends_with("...")) word.resize(word.size() - 3);
        const bool figure = word.find_first_not_of("0123456789/%") == std::string::npos;
        EXPECT_TRUE(figure || words.contains(word)) << word << " in " << text;
      }
    }
    auto next = texts.begin();
    for (const std::string& expected : c.in_order) {
      next = std::find(next, texts.end(), expected);
      ASSERT_NE(next, texts.end()) << expected << " in " << r.drawn;
      ++next;
    }
    EXPECT_EQ(test::screen_after(r.drawn), "");
    EXPECT_EQ(test::read_text(dir / std::to_string(c.columns) / "top.txt"), "top");
  }
}

TEST(TerminalProgress, VerifyDrawsItsStepsAndPrintsTheSameReport) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  const std::vector<std::string> args = {"verify", (dir / "repo").string()};
  test::ProgramRun plain = test::run_program(QS_PROGRAM_PATH, args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  TerminalRun r = run_at_terminal(args, k_terminal_env);
  EXPECT_EQ(r.status, 0);
  for (const std::string drawn : {"\rverify: reading the snapshots...\x1b[K", "\rverify: checking loose objects...\x1b[K",
                                  "\rverify: checking 0/", "\rverify: rebuilding 0/",
                                  "\rverify: checking disk images...\x1b[K"}) {
    EXPECT_NE(r.drawn.find(drawn), std::string::npos) << drawn << " in " << r.drawn;
  }
  EXPECT_EQ(test::screen_after(r.drawn), "");
  EXPECT_EQ(r.out, plain.out);
}

TEST(TerminalProgress, NothingIsDrawnWhereProgressIsNotWanted) {
  test::ScratchDir dir;
  RestoreFixture fixture(dir / "repo", RepoFlavour::plain, k_files, k_folders);
  const std::vector<std::pair<std::string, Env>> cases = {
      {"TERM=dumb", with(k_terminal_env, "TERM", "dumb")},
      {"QUORRELSTONE_NO_PROGRESS=1", with(k_terminal_env, "QUORRELSTONE_NO_PROGRESS", "1")},
  };
  int n = 0;
  for (const auto& [name, env] : cases) {
    TerminalRun extracted = run_at_terminal(extract_args(dir / "repo", dir / std::to_string(++n)), env);
    EXPECT_EQ(extracted.status, 0) << name;
    EXPECT_EQ(extracted.drawn, "") << name;
    TerminalRun verified = run_at_terminal({"verify", (dir / "repo").string()}, env);
    EXPECT_EQ(verified.status, 0) << name;
    EXPECT_EQ(verified.drawn, "") << name;
  }
  // The standard error a file, the standard output a terminal's neighbour: nothing either.
  TerminalRun to_file = run_at_terminal(extract_args(dir / "repo", dir / "file"), k_terminal_env,
                                        test::TerminalStreams{.input = true, .error = false});
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.err, "");
  EXPECT_EQ(to_file.drawn, "");
}

class TerminalSecret : public ::testing::Test {
 protected:
  TerminalSecret() : fixture_(dir_ / "repo", RepoFlavour::encrypted_v2, k_files, k_folders) {}

  std::string repo() const { return (dir_ / "repo").string(); }

  // Runs `args` with the standard input and error on the terminal, types `answer` once the prompt
  // is up and the echo is off.
  TerminalRun answer(const std::vector<std::string>& args, const std::string& keys) {
    TerminalProgram program(QS_PROGRAM_PATH, args, k_terminal_env, test::TerminalStreams{.input = true, .error = true});
    EXPECT_TRUE(program.wait_for_drawn(k_prompt));
    EXPECT_TRUE(program.wait_for_echo_off());
    program.type(keys);
    TerminalRun run = program.finish();
    EXPECT_NE(program.settings().c_lflag & ECHO, 0u) << "the echo is back on";
    return run;
  }

  test::ScratchDir dir_;
  RestoreFixture fixture_;
};

TEST_F(TerminalSecret, TheRightSecretUnlocksAndIsNeverShown) {
  test::ProgramRun unlocked =
      test::run_program(QS_PROGRAM_PATH, {"list", repo(), "--secret-env", "QS_SECRET"}, {{"QS_SECRET", "correct horse"}});
  ASSERT_EQ(unlocked.status, 0) << unlocked.err;

  TerminalRun r = answer({"list", repo()}, "correct horse\r");
  EXPECT_EQ(r.status, 0) << r.drawn;
  EXPECT_EQ(r.out, unlocked.out);
  EXPECT_EQ(r.drawn.find("horse"), std::string::npos) << r.drawn;
  EXPECT_EQ(test::screen_after(r.drawn), k_prompt + "\n");

  // An extract asked its secret goes on to draw its progress.
  TerminalRun extracted = answer(extract_args(dir_ / "repo", dir_ / "restored"), "  correct horse \r");
  EXPECT_EQ(extracted.status, 0) << extracted.drawn;
  EXPECT_NE(extracted.drawn.find("extract: writing 3/3 files"), std::string::npos) << extracted.drawn;
  EXPECT_EQ(test::screen_after(extracted.drawn), k_prompt + "\n");
  EXPECT_EQ(test::read_text(dir_ / "restored/top.txt"), "top");
}

TEST_F(TerminalSecret, AWrongOrEmptyAnswerEndsAsWithoutATerminal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wrong horse\r", "quorrelstone-restore: incorrect secret or recovery key\n"},
      {"\r", k_locked},
      {"   \r", k_locked},
  };
  for (const auto& [keys, line] : cases) {
    TerminalRun r = answer({"verify", repo()}, keys);
    EXPECT_EQ(r.status, 1) << keys;
    EXPECT_EQ(r.out, "") << keys;
    EXPECT_EQ(test::screen_after(r.drawn), k_prompt + "\n" + line) << keys;
  }
}

TEST_F(TerminalSecret, NoPromptWithoutATerminalOrForInfo) {
  // The standard input not a terminal: today's line, and nothing asked.
  TerminalRun no_input = run_at_terminal({"list", repo()}, k_terminal_env, test::TerminalStreams{.input = false, .error = true});
  EXPECT_EQ(no_input.status, 1);
  EXPECT_EQ(no_input.drawn, k_locked.substr(0, k_locked.size() - 1) + "\r\n");
  // Neither a terminal: byte for byte what it always printed.
  test::ProgramRun none = test::run_program(QS_PROGRAM_PATH, {"extract", repo(), "--snapshot", k_id, "--path", "",
                                                              "--to", (dir_ / "none").string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, k_locked);
  // info reports the repository locked, and never asks.
  TerminalRun info = run_at_terminal({"info", repo()}, k_terminal_env, test::TerminalStreams{.input = true, .error = true});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.drawn, "");
  EXPECT_NE(info.out.find("\"unlocked\": false"), std::string::npos) << info.out;
}

// An argument no option took is refused before anything is asked: nobody types a secret for a
// command line that fails all the same.
TEST_F(TerminalSecret, ALeftoverArgumentIsRefusedBeforeTheSecretIsAsked) {
  const std::vector<std::vector<std::string>> commands = {
      {"list", repo(), "extra"},
      {"search", repo(), "a", "extra"},
      {"verify", repo(), "extra"},
      {"extract", repo(), "--snapshot", k_id, "--path", "", "--to", (dir_ / "left").string(), "extra"},
  };
  for (const auto& args : commands) {
    TerminalProgram program(QS_PROGRAM_PATH, args, k_terminal_env, test::TerminalStreams{.input = true, .error = true});
    // A prompt drawn all the same is answered, so that the run ends and the check below shows it.
    if (program.wait_for_drawn(k_prompt) && program.wait_for_echo_off()) program.type("\r");
    TerminalRun r = program.finish();
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.drawn, "quorrelstone-restore: unexpected argument 'extra'\r\n") << args[0];
  }
}

TEST_F(TerminalSecret, CtrlCAtThePromptPutsTheEchoBack) {
  TerminalProgram program(QS_PROGRAM_PATH, {"list", repo()}, k_terminal_env,
                          test::TerminalStreams{.input = true, .error = true});
  ASSERT_TRUE(program.wait_for_drawn(k_prompt));
  ASSERT_TRUE(program.wait_for_echo_off());
  program.type("corr\x03");
  TerminalRun r = program.finish();
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_NE(program.settings().c_lflag & ECHO, 0u);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qs
