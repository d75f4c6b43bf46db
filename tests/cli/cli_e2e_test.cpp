// End-to-end: the built program run as a child process on fixture repositories, comparing its
// standard output, standard error and exit status exactly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/open_files.h"
#include "support/built_paths.h"
#include "support/fixture_repo.h"
#include "support/restore_fixture.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using test::ProgramRun;

// The text is compared byte for byte against standard output whenever help is asked for or no
// argument is given, so any change to the program's usage text must be repeated here. The last two
// literals of the extract form are joined by the compiler into one printed line.
const std::string k_usage =
    "Usage:\n"
    "  quorrelstone-restore info <repo> [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore list <repo> [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore search <repo> <query> [--limit N] [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore verify <repo> [--snapshot ID] [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore extract <repo> --snapshot ID --path PATH --to TARGET [--secret-env VAR | --secret-file "
    "PATH]\n"
    "  quorrelstone-restore --self-test-fixture\n";

// A variable mapped to nullopt is one the child must not have: the rows that pass QS_TEST_UNSET
// this way expect the program to say it is not set, whatever the environment of the test run
// holds.
ProgramRun run(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {}) {
  return test::run_program(QS_PROGRAM_PATH, args, env);
}

// Builds the whole of what standard error may hold after a failure: the program name, the message
// and one line feed. Since the comparison is exact, a second line or a stray warning fails the
// test too.
std::string error_line(std::string_view text) {
  return util::fmt("quorrelstone-restore: {}\n", text);
}

// Standard output must stay empty, so a command that printed part of a document before failing
// would be caught. The checks are EXPECTs, which lets the table loops go on to their next row, and
// the last parameter names the row in the report.
void expect_failure(const ProgramRun& r, std::string_view text, const std::string& what) {
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(r.err, error_line(text)) << what;
  EXPECT_EQ(r.status, 1) << what;
}

// Success demands silence on standard error as well as the exact document, so a harmless-looking
// warning breaks it. The usage text goes through here too, since asking for help counts as a
// success with status 0.
void expect_document(const ProgramRun& r, const std::string& document, const std::string& what) {
  EXPECT_EQ(r.err, "") << what;
  EXPECT_EQ(r.out, document) << what;
  EXPECT_EQ(r.status, 0) << what;
}

// A plain repository with two snapshots: one with a definition, source roots and a sidecar-less
// manifest, one without a definition whose sidecar is used.
class PlainRepo : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so every test gets its own folder with
  // the same two snapshots and may not rely on what another test left there.
  PlainRepo() {
    dir_.write("config.json", test::plain_config_json("PC1"));
    // The spaces around the source path are deliberate input: the snapshot entries of list and the
    // hits of search must show them unchanged, while the definition entry of list shows the path
    // without them.
    auto first = test::make_snapshot("20260101-000000", " C:/Users/ada ");
    first.definition_id = "d1";
    first.definition_name = "Docs";
    first.backup_kind = records::repo_records::BackupKind::Full;
    auto docs = test::dir_entry("docs");
    docs.source_root_id = "r1";
    docs.source_root_label = "Home";
    docs.source_root_path = "C:/Users/ada";
    // Only the root's id is set on this entry. The search document expects null for its label and
    // path, so a hit must not borrow them from the docs entry that has the same id. The time of -1
    // checks that a negative mtime is printed as a signed number.
    auto readme = test::file_entry("docs/ReadMe.txt", 5);
    readme.source_root_id = "r1";
    readme.mtime = -1;
    readme.mode = 420;
    // The label packs a tab, quotes, a control byte, a backslash and a slash into one string for
    // the escaping check. The name contains "here" but not "readme", so each of the two queries
    // finds its own entries. Size and mode are zero and must be printed as 0, not as null.
    auto odd = test::file_entry("there", 0);
    odd.source_root_label = "tab\t\"q\"\x01\\/";
    odd.mtime = 7;
    odd.mode = 0;
    // The directory entry must not be counted: list expects a file_count of 2 from these three
    // entries, and total_bytes of 5 from the sizes 5 and 0.
    first.entries = {docs, readme, odd};
    test::write_snapshot(dir_.path(), first);

    auto second = test::make_snapshot("20260102-000000", "D:/");
    second.parent_snapshot_id = "20260101-000000";
    second.entries = {test::file_entry("é/readme.md", 3)};
    test::write_snapshot(dir_.path(), second);
    // The count and the bytes agree with the manifest, but the backup kind is set only here. The
    // "differential" that list prints for this snapshot therefore shows that the sidecar was read.
    records::repo_records::SnapshotMeta meta{"20260102-000000",
                                             std::string(test::k_fixture_created), "D:/"};
    meta.backup_kind = records::repo_records::BackupKind::Differential;
    meta.file_count = 1;
    meta.total_bytes = 3;
    test::write_sidecar(dir_.path(), meta);
  }

  std::string repo() const { return dir_.path().string(); }

  test::ScratchDir dir_;
};

TEST_F(PlainRepo, InfoListAndSearchDocuments) {
  // The lone braces of the JSON text pass through fmt as they are, and only the pair {} is
  // replaced, here by the path in the same form as it was given on the command line.
  expect_document(run({"info", repo()}),
                  util::fmt("{\n"
                            "  \"repo_path\": \"{}\",\n"
                            "  \"repo_version\": 2,\n"
                            "  \"reader_repo_version\": 2,\n"
                            "  \"machine_name\": \"PC1\",\n"
                            "  \"encrypted\": false,\n"
                            "  \"unlocked\": true,\n"
                            "  \"snapshot_count\": 2\n"
                            "}\n",
                            repo()),
                  "info");
  // The two arrays differ in order and in how they treat missing values. The group without a
  // definition, which holds the newer snapshot, comes first among the definitions and prints null
  // for its id and name. The snapshots run from older to newer, and the one without a definition
  // leaves those two fields out altogether.
  expect_document(run({"list", repo()}),
                  "{\n"
                  "  \"definitions\": [\n"
                  "    {\n"
                  "      \"definition_id\": null,\n"
                  "      \"definition_name\": null,\n"
                  "      \"source_path\": \"D:/\",\n"
                  "      \"source_roots\": [],\n"
                  "      \"snapshot_count\": 1,\n"
                  "      \"latest_snapshot_id\": \"20260102-000000\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"definition_id\": \"d1\",\n"
                  "      \"definition_name\": \"Docs\",\n"
                  "      \"source_path\": \"C:/Users/ada\",\n"
                  "      \"source_roots\": [\n"
                  "        {\n"
                  "          \"id\": \"r1\",\n"
                  "          \"label\": \"Home\",\n"
                  "          \"root_path\": \"C:/Users/ada\"\n"
                  "        }\n"
                  "      ],\n"
                  "      \"snapshot_count\": 1,\n"
                  "      \"latest_snapshot_id\": \"20260101-000000\"\n"
                  "    }\n"
                  "  ],\n"
                  "  \"snapshots\": [\n"
                  "    {\n"
                  "      \"id\": \"20260101-000000\",\n"
                  "      \"timestamp\": \"2026-06-07T07:50:09+00:00\",\n"
                  "      \"source_path\": \" C:/Users/ada \",\n"
                  "      \"definition_id\": \"d1\",\n"
                  "      \"definition_name\": \"Docs\",\n"
                  "      \"backup_kind\": \"full\",\n"
                  "      \"file_count\": 2,\n"
                  "      \"total_bytes\": 5\n"
                  "    },\n"
                  "    {\n"
                  "      \"id\": \"20260102-000000\",\n"
                  "      \"timestamp\": \"2026-06-07T07:50:09+00:00\",\n"
                  "      \"source_path\": \"D:/\",\n"
                  "      \"backup_kind\": \"differential\",\n"
                  "      \"file_count\": 1,\n"
                  "      \"total_bytes\": 3\n"
                  "    }\n"
                  "  ]\n"
                  "}\n",
                  "list");
  // Hits run from the newest snapshot to the oldest, the reverse of the snapshots array of list.
  // The same text serves for the queries README and readme, which pins that case is ignored in
  // both the query and the path.
  const std::string readme_hits =
      "[\n"
      "  {\n"
      "    \"snapshot_id\": \"20260102-000000\",\n"
      "    \"snapshot_timestamp\": \"2026-06-07T07:50:09+00:00\",\n"
      "    \"source_path\": \"D:/\",\n"
      "    \"source_root_id\": null,\n"
      "    \"source_root_label\": null,\n"
      "    \"source_root_path\": null,\n"
      "    \"path\": \"é/readme.md\",\n"
      "    \"file_type\": \"file\",\n"
      "    \"size\": 3,\n"
      "    \"mtime\": 1780000000,\n"
      "    \"mode\": 420\n"
      "  },\n"
      "  {\n"
      "    \"snapshot_id\": \"20260101-000000\",\n"
      "    \"snapshot_timestamp\": \"2026-06-07T07:50:09+00:00\",\n"
      "    \"source_path\": \" C:/Users/ada \",\n"
      "    \"source_root_id\": \"r1\",\n"
      "    \"source_root_label\": null,\n"
      "    \"source_root_path\": null,\n"
      "    \"path\": \"docs/ReadMe.txt\",\n"
      "    \"file_type\": \"file\",\n"
      "    \"size\": 5,\n"
      "    \"mtime\": -1,\n"
      "    \"mode\": 420\n"
      "  }\n"
      "]\n";
  expect_document(run({"search", repo(), "README"}), readme_hits, "search");
  // A leading plus sign is accepted in the number, and a limit above the number of hits changes
  // nothing.
  expect_document(run({"search", repo(), "readme", "--limit", "+7"}), readme_hits, "search +7");
  // Zero gets through the limit check and gives an empty array with status 0, the same answer as a
  // query that matches nothing.
  expect_document(run({"search", repo(), "readme", "--limit", "0"}), "[]\n", "search limit 0");
  expect_document(run({"search", repo(), "nothing"}), "[]\n", "search without hits");
  expect_document(run({"search", repo(), "HERE"}),
                  "[\n"
                  "  {\n"
                  "    \"snapshot_id\": \"20260101-000000\",\n"
                  "    \"snapshot_timestamp\": \"2026-06-07T07:50:09+00:00\",\n"
                  "    \"source_path\": \" C:/Users/ada \",\n"
                  "    \"source_root_id\": null,\n"
                  "    \"source_root_label\": \"tab\\t\\\"q\\\"\\u0001\\\\/\",\n"
                  "    \"source_root_path\": null,\n"
                  "    \"path\": \"there\",\n"
                  "    \"file_type\": \"file\",\n"
                  "    \"size\": 0,\n"
                  "    \"mtime\": 7,\n"
                  "    \"mode\": 0\n"
                  "  }\n"
                  "]\n",
                  "escapes");
}

// A result that never reached its reader is a failure, not a success: a full disk and a closed
// standard output each end with the error line and status 1.
TEST_F(PlainRepo, AFailedWriteOfTheResultIsAnError) {
  // Writing to /dev/full fails with ENOSPC, and >&- starts the program with descriptor 1 closed,
  // so its write fails with EBADF. The reasons are the C library's texts for those two errors.
  struct Case {
    const char* redirect;
    const char* reason;
  };
  for (const Case& c : {Case{">/dev/full", "No space left on device"}, Case{">&-", "Bad file descriptor"}}) {
    // The shell is needed only for the redirection. After -c, the first argument following the
    // script becomes $0 and the next $1, so the program path and the repository are never parsed
    // as shell text. With exec the program replaces the shell, and the status and error output are
    // its own.
    ProgramRun r = test::run_program(
        "/bin/sh",
        {"-c", util::fmt("exec \"$0\" info \"$1\" {}", c.redirect), QS_PROGRAM_PATH, repo()});
    EXPECT_EQ(r.err, error_line(util::fmt("could not write the result to the standard output: {}",
                                          c.reason)))
        << c.redirect;
    EXPECT_EQ(r.status, 1) << c.redirect;
  }
  // The usage text is a result like any other, so losing it must fail as well. Only the status is
  // checked here.
  ProgramRun help = test::run_program("/bin/sh", {"-c", "exec \"$0\" --help >/dev/full", QS_PROGRAM_PATH});
  EXPECT_EQ(help.status, 1);
}

// Only config.json is written, so a repository that has no snapshots folder at all must list as
// empty instead of failing. Empty arrays are printed closed on their own line.
TEST(EmptyRepo, ListsAsTwoEmptyArrays) {
  test::ScratchDir dir;
  dir.write("config.json", test::plain_config_json("PC1"));
  expect_document(run({"list", dir.path().string()}), "{\n  \"definitions\": [],\n  \"snapshots\": []\n}\n", "list");
}

TEST_F(PlainRepo, CommandLineTable) {
  const std::string r = repo();
  // Positionals must directly follow the command, so "search r --limit 5 q" lacks a query. An
  // option takes the next word whatever it looks like: in "extract r --snapshot --path p" the
  // snapshot is "--path" and the path is missing. Only the first use of an option is taken, so a
  // second --limit is left over. A help flag wins anywhere, even as the value of --secret-env. The
  // long limit is 2^64, one more than 64 bits can hold.
  struct Case {
    std::vector<std::string> args;
    std::string text;  // "" for the usage text
  } cases[] = {
      {{}, ""},
      {{"-h"}, ""},
      {{"info", r, "--help"}, ""},
      {{"list", "--secret-env", "-h"}, ""},
      {{"Info", r}, "unknown command 'Info'"},
      {{"info"}, "missing repo"},
      {{"list", "--secret-env", "V", r}, "missing repo"},
      {{"search", r}, "missing query"},
      {{"search", r, "--limit", "5", "q"}, "missing query"},
      {{"search", r, "q", "--limit"}, "--limit must be a positive integer"},
      {{"search", r, "q", "--limit", "-1"}, "--limit must be a positive integer"},
      {{"search", r, "q", "--limit", "1x"}, "--limit must be a positive integer"},
      {{"search", r, "q", "--limit", "18446744073709551616"}, "--limit must be a positive integer"},
      {{"search", "/nonexistent", "q", "--limit", "x", "--secret-env", "QS_TEST_UNSET"}, "--limit must be a positive integer"},
      {{"search", r, "q", "--limit", "1", "--limit", "2"}, "unexpected argument '--limit'"},
      {{"extract", r}, "extract requires --snapshot <id>"},
      {{"extract", r, "--snapshot", "--path", "p"}, "extract requires --path <path>"},
      {{"extract", r, "--snapshot", "s", "--path", "p"}, "extract requires --to <target>"},
      {{"info", r, "--secret-env", "A", "--secret-file", "B"}, "use only one of --secret-env or --secret-file"},
      {{"info", "/nonexistent", "--secret-env", "QS_TEST_UNSET"}, "secret env var 'QS_TEST_UNSET' is not set"},
      {{"info", "/nonexistent", "--secret-file", "/nonexistent/secret"}, "io error: No such file or directory (os error 2)"},
      {{"info", r, "--secret-env", "QS_TEST_SECRET"}, "not an encrypted repository"},
      {{"--self-test-fixture", "x"}, "unexpected argument 'x'"},
      {{"extract", r, "--path", "p", "--to", "t", "--snapshot"}, "io error: No such file or directory (os error 2)"},
      {{"extract", r, "--to", "t", "--snapshot", "s", "--path", "p", "x"}, "unexpected argument 'x'"},
      {{"info", "\xff"}, "argument 2 is not valid Unicode"},
      {{"self-test-fixture", "--help"}, ""},
      {{"info", r, "extra"}, "unexpected argument 'extra'"},
      {{"list", r, "--snapshot", "x"}, "unexpected argument '--snapshot'"},
      {{"verify", r, "--snapshot", "missing"}, "io error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    std::string what;
    // The arguments are put in brackets and joined to name the row, which keeps empty or odd
    // arguments visible when a check fails.
    for (const auto& a : c.args) what += "[" + a + "]";
    // Both variables are passed for all rows, so a row picks a missing or a present secret just by
    // the name it uses.
    ProgramRun result = run(c.args, {{"QS_TEST_UNSET", std::nullopt}, {"QS_TEST_SECRET", "pw"}});
    if (c.text.empty()) {
      expect_document(result, k_usage, what);
    } else {
      expect_failure(result, c.text, what);
    }
  }
}

// Which refusal a command line with several faults gets: the command, then the repository
// positional, then the command's own arguments (which take their values before the secret
// options do), then the secret, then the repository; an argument no option took is refused only
// once the repository opened and the given secret unlocked it.
TEST_F(PlainRepo, WhichRefusalComesFirst) {
  const std::string r = repo();
  // This is the text for a path that does not exist. In the rows that expect it, it shows that the
  // program tried to open /nonexistent before it complained about the leftover "extra".
  const std::string io = "io error: No such file or directory (os error 2)";
  // Each row has at least two faults, and its text belongs to the one that must win. In "verify r
  // --secret-env --snapshot missing", --snapshot takes "missing" first, which leaves --secret-env
  // last with no value, hence the empty variable name. A repeated --snapshot is refused before the
  // snapshot "missing" is looked up, so no io error appears.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"bogus", "--secret-env", "QS_TEST_UNSET"}, "unknown command 'bogus'"},
      {{"extract", "--snapshot", "s", "--path", "p", "--to", "/nonexistent/t", r}, "missing repo"},
      {{"search", "/nonexistent", "--secret-env", "QS_TEST_UNSET"}, "missing query"},
      {{"extract", "/nonexistent", "--secret-env", "QS_TEST_UNSET", "extra"}, "extract requires --snapshot <id>"},
      {{"extract", "/nonexistent", "--snapshot", "s", "--to", "/nonexistent/t", "--secret-env", "QS_TEST_UNSET"},
       "extract requires --path <path>"},
      {{"verify", r, "--secret-env", "--snapshot", "missing"}, "secret env var '' is not set"},
      {{"list", "/nonexistent", "extra", "--secret-env", "QS_TEST_UNSET"}, "secret env var 'QS_TEST_UNSET' is not set"},
      {{"list", "/nonexistent", "extra", "--secret-file", "/nonexistent/secret", "--secret-env", "QS_TEST_UNSET"},
       "use only one of --secret-env or --secret-file"},
      {{"info", "/nonexistent", "extra"}, io},
      {{"search", "/nonexistent", "q", "extra"}, io},
      {{"verify", "/nonexistent", "--snapshot", "s", "extra"}, io},
      {{"extract", "/nonexistent", "--snapshot", "s", "--path", "p", "--to", "/nonexistent/t", "extra"}, io},
      {{"info", r, "--secret-env", "QS_TEST_SECRET", "extra"}, "not an encrypted repository"},
      {{"info", r, "--secret-env", "QS_TEST_SECRET", "--secret-env", "QS_TEST_UNSET"}, "not an encrypted repository"},
      {{"verify", r, "--snapshot", "missing", "--snapshot", "b"}, "unexpected argument '--snapshot'"},
      {{"extract", r, "--snapshot", "s", "--path", "p", "--to", "/nonexistent/t", "--to", "u"},
       "unexpected argument '--to'"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += "[" + a + "]";
    expect_failure(run(c.args, {{"QS_TEST_UNSET", std::nullopt}, {"QS_TEST_SECRET", "pw"}}), c.text, what);
  }
}

// Under an open-files limit too low for any restore, an extract whose own arguments are complete
// says so before it reads the secret, opens the repository or refuses a leftover argument.
TEST(OpenFilesLimit, AnExtractNamesItBeforeItsSecretAndItsRepository) {
  // Six descriptors include the three standard streams the child normally starts with, which
  // leaves too few for a restore, whichever repository is named.
  const test::ProgramLimits low{.open_files = 6};
  const std::map<std::string, std::optional<std::string>> env = {{"QS_TEST_UNSET", std::nullopt}};
  // The required --path is absent, and that must be reported even though the limit is too low as
  // well.
  expect_failure(test::run_program(QS_PROGRAM_PATH, {"extract", "/nonexistent", "--snapshot", "s"}, env, low),
                 "extract requires --path <path>", "own arguments first");
  // The arguments of extract are complete here, but the repository does not exist, the variable is
  // unset and "extra" is left over. The limit must be named ahead of all three.
  ProgramRun r = test::run_program(QS_PROGRAM_PATH,
                                   {"extract", "/nonexistent", "--snapshot", "s", "--path", "p", "--to",
                                    "/nonexistent/t", "--secret-env", "QS_TEST_UNSET", "extra"},
                                   env, low);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The number the program says it needs lies between the two fixed parts and is left open, so the
  // test survives a change in how many descriptors a restore uses.
  EXPECT_TRUE(r.err.starts_with("quorrelstone-restore: the open-files limit is 6, and this restore needs at least ") &&
              r.err.ends_with("; nothing was restored: raise the limit (ulimit -n) and run it again\n"))
      << r.err;
}

// Under an open-files limit too low for it, a verify ends with the one line that names the limit,
// in the words an extract uses; under the limit the line names, the same verify answers. A file
// of several chunks is checked whole, through a reader of its own. The least it names is what a
// verify cannot do without (its listing of the packs' folders, beside the repository it opened):
// no more than earlier builds answered under, 12 descriptors besides the runtime's.
TEST(OpenFilesLimit, AVerifyNamesItInTheOneLineAndRunsUnderTheNeedNamed) {
  test::ScratchDir dir;
  // The three 4096-byte pieces make big.bin a file of several chunks, next to two files of a
  // single chunk, so both ways of checking a file are run under each limit.
  test::RestoreFixture fixture(dir / "repo", test::RepoFlavour::plain,
                               {{"docs/a.txt", {"alpha\n"}},
                                {"top.txt", {"top"}},
                                {"media/big.bin", {std::string(4096, '1'), std::string(4096, '2'), std::string(4096, '3')}}},
                               {"docs", "media"});
  const std::vector<std::string> verify = {"verify", (dir / "repo").string()};
  const std::string end = "; nothing was verified: raise the limit (ulimit -n) and run it again\n";
  size_t refused = 0;
  std::optional<uint64_t> answered;
  // Holds the needs already tried. Several low limits can name the same number, and one rerun
  // under it is enough.
  std::set<uint64_t> raised_to;
  // The limits are tried in rising order, which the checks below rely on: the first success is the
  // smallest limit that works, and a refusal after it would mean that more descriptors made things
  // worse.
  for (uint64_t limit = 4; limit <= 16; ++limit) {
    SCOPED_TRACE(util::fmt("open-files limit {}", limit));
    ProgramRun r = test::run_program(QS_PROGRAM_PATH, verify, {}, test::ProgramLimits{.open_files = limit});
    if (r.status == 0) {
      EXPECT_TRUE(r.out.starts_with("{\n  \"status\": \"healthy\",")) << r.out;
      if (!answered) answered = limit;
      continue;
    }
    ++refused;
    EXPECT_FALSE(answered) << "refused above a limit it answered under";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The limit quoted must be the one the child was given, so the whole start of the line can be
    // compared and what remains before the fixed end is the number.
    const std::string start =
        util::fmt("quorrelstone-restore: the open-files limit is {}, and this verify needs at least ", limit);
    // This stops the test on a mismatch because the next step cuts the number out by the lengths
    // of both parts, which means nothing for any other text.
    ASSERT_TRUE(r.err.starts_with(start) && r.err.ends_with(end)) << r.err;
    const std::string need = r.err.substr(start.size(), r.err.size() - start.size() - end.size());
    // std::stoull throws on text without a leading number and ignores trailing characters, so the
    // digits are checked before it is called.
    ASSERT_TRUE(!need.empty() && std::all_of(need.begin(), need.end(), ::isdigit)) << r.err;
    // A need no higher than the current limit would contradict the refusal and send the user round
    // in a circle.
    ASSERT_GT(std::stoull(need), limit);
    // The named need may not grow past this bound. The allowance for the runtime is asked of the
    // platform code in the test process instead of being written down as a number.
    EXPECT_LE(std::stoull(need), 12 + platform::runtime_descriptors());
    // Each need named once is enough to run under.
    if (!raised_to.insert(std::stoull(need)).second) continue;
    // Following the advice literally must work: the same verify is run with exactly the number
    // named, not one more.
    ProgramRun raised = test::run_program(QS_PROGRAM_PATH, verify, {}, test::ProgramLimits{.open_files = std::stoull(need)});
    EXPECT_EQ(raised.err, "") << "under the limit named, " << need;
    EXPECT_EQ(raised.status, 0) << "under the limit named, " << need;
  }
  // Without these last checks the loop could pass without proving anything, for instance if every
  // limit were refused or none were. The range must contain at least one refusal and one answer,
  // and the smallest answering limit has the same bound as the needs named.
  EXPECT_GT(refused, 0u);
  ASSERT_TRUE(answered);
  EXPECT_LE(*answered, 12 + platform::runtime_descriptors());
}

TEST(BadRepos, RefusalsReachTheErrorLine) {
  // The columns in the JSON errors follow from the input: {"version":2 is 12 characters long and
  // ends too early, and {"id":"a"} closes at column 10 with the timestamp still missing. In the
  // row for passphrase.json, the expected line says "secret" wherever the file name or id says
  // "passphrase".
  struct Case {
    std::string config;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> command;
    std::string text;  // "{}" stands for the repository folder
  } cases[] = {
      {test::plain_config_json("PC1", 3), {}, {"info"},
       "unsupported or unsafe repo config {}/config.json: repository format v3 is newer than this Quorrelstone "
       "version supports (v2); install a newer Quorrelstone reader"},
      {test::plain_config_json("PC1|x"), {}, {"list"},
       "unsupported or unsafe repo config {}/config.json: repository machine name must be one safe portable path component"},
      {"{\"version\":2", {}, {"info"},
       "could not parse repo config {}/config.json: EOF while parsing an object at line 1 column 12"},
      {test::plain_config_json("PC1"),
       {{"snapshots/passphrase.json", test::snapshot_json(test::make_snapshot("other"))}},
       {"search", "q"},
       "snapshot manifest identity mismatch: snapshots/secret.json does not contain id secret"},
      {test::plain_config_json("PC1"), {{"snapshots/a.json", "{\"id\":\"a\"}"}}, {"list"},
       "json error: missing field `timestamp` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    dir.write("config.json", c.config);
    for (const auto& [key, text] : c.files) dir.write(key, text);
    // The repository goes between the command and its other arguments, because the program wants
    // it directly after the command.
    std::vector<std::string> args{c.command[0], dir.path().string()};
    args.insert(args.end(), c.command.begin() + 1, c.command.end());
    std::string expected = c.text;
    // The folder exists only once the loop has made it, so its path is put in here. Only the first
    // {} is replaced, which is enough as no text in the table has more than one.
    if (auto pos = expected.find("{}"); pos != std::string::npos) expected.replace(pos, 2, dir.path().string());
    expect_failure(run(args), expected, c.command[0]);
  }
}

TEST(BadRepos, UnsafeManifestsFailTheList) {
  // Each row changes a valid snapshot in one way, so the refusal can only come from that change.
  // An entry's identity is a pair, and its first half reads None in the duplicate row, which sets
  // no source root.
  struct Case {
    std::function<void(records::repo_records::Snapshot&)> change;
    std::string text;
  } cases[] = {
      {[](auto& s) { s.entries = {test::dir_entry("a/../b")}; },
       R"(snapshot s1 entry path "a/../b" is not a safe portable relative path)"},
      {[](auto& s) { s.entries = {test::dir_entry("a"), test::dir_entry("a")}; },
       R"(snapshot s1 contains duplicate entry identity (None, "a"))"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    dir.write("config.json", test::plain_config_json("PC1"));
    auto s = test::make_snapshot("s1");
    c.change(s);
    test::write_snapshot(dir.path(), s);
    expect_failure(run({"list", dir.path().string()}), c.text, c.text);
    // One bad manifest fails the whole search with the same line as the list. The query "a" would
    // match these entries, yet no partial hits may be printed.
    expect_failure(run({"search", dir.path().string(), "a"}), c.text, c.text);
  }
}

TEST(Destinations, TwoContainersAreRefusedAndOneIsFound) {
  test::ScratchDir dir;
  std::string host = test::run_program("/bin/hostname", {}).out;
  // Keeps the host name up to the first dot and drops the line feed that hostname prints:
  // "box.lan\n" becomes "box". Without a dot the cut falls at the line feed.
  host = host.substr(0, host.find_first_of(".\n"));
  // The container folder is named after this computer while the config inside says PC1, so the
  // program has to find it by the folder name and not by the machine name stored in it.
  dir.write(util::fmt("Quorrelstone/{}/config.json", host), test::plain_config_json("PC1"));
  ProgramRun one = run({"info", dir.path().string()});
  EXPECT_EQ(one.status, 0) << one.err;
  // The destination was given on the command line, but the path reported is that of the container
  // found below it.
  EXPECT_NE(
      one.out.find(util::fmt("\"repo_path\": \"{}/Quorrelstone/{}\"", dir.path().string(), host)),
      std::string::npos)
      << one.out;
  // The second folder is empty. Its name alone must be enough to refuse the destination, although
  // only the other one holds a config.
  dir.mkdir(util::fmt("Quorrelstone/{}.qrstone", host));
  expect_failure(
      run({"info", dir.path().string()}),
      util::fmt(
          "This destination contains two Quorrelstone containers for the same computer: {}/Quorrelstone/{}.qrstone "
          "and {}/Quorrelstone/{}. Quorrelstone will not guess which backup is authoritative; review or "
          "repair the duplicate locations first.",
          dir.path().string(), host, dir.path().string(), host),
      "two containers");
}

// An encrypted repository whose manifest and sidecar are sealed with the fixture's key set.
class EncryptedRepo : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite and shared by its tests, so a test must not change
  // them. GoogleTest calls this before it constructs the first fixture, which is why the
  // constructor can use the pointer without a check.
  static void SetUpTestSuite() { keys_ = new test::FixtureKeys(test::make_fixture_keys("correct horse")); }
  static void TearDownTestSuite() { delete keys_; }

  // The folder is new for each test although the keys are shared, so a test may overwrite
  // keys.json in it without affecting the others.
  EncryptedRepo() {
    dir_.write("config.json", test::encrypted_config_json("PC1"));
    dir_.write("keys.json", keys_->keys_json);
    auto s = test::make_snapshot("s1", "C:/");
    s.entries = {test::file_entry("secret-plans.txt", 4)};
    // Passing the key set makes this manifest sealed; PlainRepo leaves the argument out and gets a
    // readable one.
    test::write_snapshot(dir_.path(), s, keys_->key_set.get());
  }

  std::string repo() const { return dir_.path().string(); }
  // The expected info document for both states. Without a secret the snapshot count is null and
  // not 0, so a locked repository cannot be mistaken for an empty one.
  std::string info(bool unlocked) const {
    return util::fmt(
        "{\n"
        "  \"repo_path\": \"{}\",\n"
        "  \"repo_version\": 2,\n"
        "  \"reader_repo_version\": 2,\n"
        "  \"machine_name\": \"PC1\",\n"
        "  \"encrypted\": true,\n"
        "  \"unlocked\": {},\n"
        "  \"snapshot_count\": {}\n"
        "}\n",
        repo(), unlocked ? "true" : "false", unlocked ? "1" : "null");
  }

  static test::FixtureKeys* keys_;
  test::ScratchDir dir_;
};
test::FixtureKeys* EncryptedRepo::keys_ = nullptr;

TEST_F(EncryptedRepo, LockedCommands) {
  // If the manifest were stored in the clear, the refusals below would say little about sealed
  // data, so the test stops here in that case.
  ASSERT_TRUE(test::read_text(dir_ / "snapshots/s1.json").starts_with("PCE1"));  // stored sealed
  // Info is the one command here that answers without a secret, with status 0. The other three
  // must refuse and name both ways of giving one.
  expect_document(run({"info", repo()}), info(false), "info locked");
  const std::string locked = "repository is encrypted; unlock with --secret-env or --secret-file";
  expect_failure(run({"list", repo()}), locked, "list");
  expect_failure(run({"search", repo(), "plans"}), locked, "search");
  expect_failure(run({"verify", repo()}), locked, "verify");
}

TEST_F(EncryptedRepo, UnlockingFromTheEnvironmentAndFromAFile) {
  std::string recovery_typed;
  // Rewrites the recovery key as a person might type it, in lower case with a dash after every
  // four characters: ABCDEFGH becomes abcd-efgh. The test on i avoids a leading dash, and the cast
  // is needed because tolower is undefined for negative char values.
  for (size_t i = 0; i < keys_->recovery_key.size(); ++i) {
    if (i > 0 && i % 4 == 0) recovery_typed += '-';
    recovery_typed += static_cast<char>(std::tolower(static_cast<unsigned char>(keys_->recovery_key[i])));
  }
  expect_document(run({"info", repo(), "--secret-env", "QS_SECRET"}, {{"QS_SECRET", "correct horse"}}), info(true),
                  "passphrase from env");
  expect_document(run({"info", repo(), "--secret-env", "QS_SECRET"}, {{"QS_SECRET", " " + recovery_typed + " "}}),
                  info(true), "recovery key from env");
  test::ScratchDir secrets;
  // The Windows line ending after the password must not count as part of it, otherwise the search
  // below would be refused as having a wrong secret.
  auto crlf = secrets.write("crlf", "correct horse\r\n");
  expect_document(run({"search", repo(), "PLANS", "--secret-file", crlf.string()}),
                  "[\n"
                  "  {\n"
                  "    \"snapshot_id\": \"s1\",\n"
                  "    \"snapshot_timestamp\": \"2026-06-07T07:50:09+00:00\",\n"
                  "    \"source_path\": \"C:/\",\n"
                  "    \"source_root_id\": null,\n"
                  "    \"source_root_label\": null,\n"
                  "    \"source_root_path\": null,\n"
                  "    \"path\": \"secret-plans.txt\",\n"
                  "    \"file_type\": \"file\",\n"
                  "    \"size\": 4,\n"
                  "    \"mtime\": 1780000000,\n"
                  "    \"mode\": 420\n"
                  "  }\n"
                  "]\n",
                  "search with a secret file");
  // Here the recovery key is in its stored form, without dashes, so both spellings are covered
  // across the two sources.
  auto recovery_file = secrets.write("recovery", keys_->recovery_key + "\n");
  expect_document(run({"list", repo(), "--secret-file", recovery_file.string()}),
                  "{\n"
                  "  \"definitions\": [\n"
                  "    {\n"
                  "      \"definition_id\": null,\n"
                  "      \"definition_name\": null,\n"
                  "      \"source_path\": \"C:/\",\n"
                  "      \"source_roots\": [],\n"
                  "      \"snapshot_count\": 1,\n"
                  "      \"latest_snapshot_id\": \"s1\"\n"
                  "    }\n"
                  "  ],\n"
                  "  \"snapshots\": [\n"
                  "    {\n"
                  "      \"id\": \"s1\",\n"
                  "      \"timestamp\": \"2026-06-07T07:50:09+00:00\",\n"
                  "      \"source_path\": \"C:/\",\n"
                  "      \"backup_kind\": \"incremental\",\n"
                  "      \"file_count\": 1,\n"
                  "      \"total_bytes\": 4\n"
                  "    }\n"
                  "  ]\n"
                  "}\n",
                  "list with a recovery key file");

  expect_failure(run({"list", repo(), "--secret-env", "QS_SECRET"}, {{"QS_SECRET", "correct horse!"}}),
                 "incorrect secret or recovery key", "wrong secret");
  // All trailing line breaks are dropped, not just one, so this file holds an empty secret and is
  // refused for that before any key is tried.
  expect_failure(run({"list", repo(), "--secret-file", secrets.write("breaks", "\r\n\n").string()}),
                 "restore reader secret is empty", "only line breaks");
  expect_failure(run({"list", repo(), "--secret-file", secrets.write("bad", std::string("\xff")).string()}),
                 "io error: stream did not contain valid UTF-8", "invalid UTF-8");
}

TEST_F(EncryptedRepo, OneByteOrderMarkBeforeASecretFileIsNotPartOfIt) {
  const std::string bom = "\xEF\xBB\xBF";
  test::ScratchDir secrets;
  // The byte order mark in front and the line ending behind are both removed from the same file.
  // The listing itself is compared in another test, so only success is checked here.
  ProgramRun marked = run({"list", repo(), "--secret-file", secrets.write("marked", bom + "correct horse\r\n").string()});
  EXPECT_EQ(marked.err, "");
  EXPECT_EQ(marked.status, 0);
  expect_failure(run({"list", repo(), "--secret-file", secrets.write("twice", bom + bom + "correct horse").string()}),
                 "incorrect secret or recovery key", "a second mark is the secret's");
  expect_failure(run({"list", repo(), "--secret-file", secrets.write("only", bom + "\n").string()}),
                 "restore reader secret is empty", "a mark alone");
}

TEST_F(EncryptedRepo, SecretFilesAreBoundedAndPipesStillWork) {
  test::ScratchDir secrets;
  // The bound is 64 KiB, or 65536 bytes, and this file has 65537.
  const std::string over = secrets.write("over", std::string(65537, 'a')).string();
  expect_failure(run({"list", repo(), "--secret-file", over}),
                 "secret file " + over + " is larger than 64 KiB; it must hold only the repository's password",
                 "a file one byte over the bound");
  // The device never ends and has no useful size to ask for, so the bound has to be applied while
  // reading. A program that read to the end first would never return.
  expect_failure(run({"list", repo(), "--secret-file", "/dev/zero"}),
                 "secret file /dev/zero is larger than 64 KiB; it must hold only the repository's password",
                 "an endless device");
  // Exactly 65536 bytes are accepted as a secret. The refusal then comes from the key check, which
  // shows that the size check let the file through.
  expect_failure(run({"list", repo(), "--secret-file", secrets.write("full", std::string(65536, 'a')).string()}),
                 "incorrect secret or recovery key", "a file of exactly the bound is read");

  const std::string fifo = (secrets.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer needs its own thread because the call that runs the program waits for it to end,
  // while the program waits for the data in the pipe.
  std::thread writer([&] {
    // Waits (at most a minute) for the program to open its end, so a failed run cannot hang here.
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
      // With O_NONBLOCK, opening a pipe for writing fails as long as nobody has it open for
      // reading, which makes the retry possible; a blocking open could wait forever. The 6000
      // tries with pauses of 10 ms add up to the minute.
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    (void)!::write(fd, "correct horse\n", 14);
    ::close(fd);
  });
  expect_document(run({"info", repo(), "--secret-file", fifo}), info(true), "a pipe");
  // The thread must be joined before it is destroyed, or std::thread ends the process, and it uses
  // fifo by reference. The check above does not return early on failure, so this line is reached
  // either way.
  writer.join();
}

TEST_F(EncryptedRepo, KeyFileRefusalsSaySecret) {
  // The rows give no slots at all, a salt in upper case, and a last Argon2 number of 2 where the
  // row before has 1. The expected texts say "secret slot" and "secret salt", even though the
  // helper that builds the slot speaks of a passphrase.
  struct Case {
    std::string keys_json;
    std::string text;
  } cases[] = {
      {R"({"slots":[]})", "keys.json must contain exactly one secret slot and one recovery slot"},
      {util::fmt(R"({"slots":[{},{}]})",
                 test::passphrase_slot_json(std::string(32, 'A'), 8, 1, 1, std::string(154, 'b')),
                 test::recovery_slot_json(std::string(32, 'a'), std::string(154, 'b'))),
       "keys.json secret salt is not canonical lowercase hexadecimal data"},
      {util::fmt(R"({"slots":[{},{}]})",
                 test::passphrase_slot_json(std::string(32, 'a'), 8, 1, 2, std::string(154, 'b')),
                 test::recovery_slot_json(std::string(32, 'a'), std::string(154, 'b'))),
       "keys.json contains unsupported or unsafe Argon2 parameters"},
  };
  for (const auto& c : cases) {
    dir_.write("keys.json", c.keys_json);
    // The right password is supplied in every row, so the refusal must come from the contents of
    // keys.json and not from the secret.
    expect_failure(run({"info", repo(), "--secret-env", "QS_SECRET"}, {{"QS_SECRET", "correct horse"}}), c.text, c.text);
  }
}

}  // namespace
}  // namespace qs
