#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "command_checks.h"
#include "crypto/secret.h"
#include "json/record.h"
#include "platform/platform.h"
#include "platform/program_io.h"
#include "platform/terminal.h"
#include "extract.h"
#include "progress.h"
#include "restore/descriptor_budget.h"
#include "restore_reader/requests.h"
#include "verify_request.h"
#include "self_test.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::cli {

namespace {

constexpr std::string_view k_usage =
    "Usage:\n"
    "  quorrelstone-restore info <repo> [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore list <repo> [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore search <repo> <query> [--limit N] [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore verify <repo> [--snapshot ID] [--secret-env VAR | --secret-file PATH]\n"
    "  quorrelstone-restore extract <repo> --snapshot ID --path PATH --to TARGET [--secret-env VAR | --secret-file "
    "PATH]\n"
    "  quorrelstone-restore --self-test-fixture\n";

namespace msg {
constexpr std::string_view unknown_command = "unknown command '{}'";
constexpr std::string_view missing = "missing {}";
constexpr std::string_view not_positive = "{} must be a positive integer";
constexpr std::string_view extract_snapshot = "extract requires --snapshot <id>";
constexpr std::string_view extract_path = "extract requires --path <path>";
constexpr std::string_view extract_to = "extract requires --to <target>";
constexpr std::string_view both_secrets = "use only one of --secret-env or --secret-file";
constexpr std::string_view env_unset = "secret env var '{}' is not set";
constexpr std::string_view unexpected = "unexpected argument '{}'";
constexpr std::string_view not_unicode = "argument {} is not valid Unicode";
constexpr std::string_view invalid_utf8 = "stream did not contain valid UTF-8";
constexpr std::string_view secret_file_too_large =
    "secret file {} is larger than 64 KiB; it must hold only the repository's password";
constexpr std::string_view output_failed = "could not write the result to the standard output: {}";
constexpr std::string_view prompt = "Secret of the repository (passphrase or recovery key): ";
constexpr std::string_view typed_too_long = "the secret typed is longer than 64 KiB";
constexpr std::string_view locked = "repository is encrypted; unlock with --secret-env or --secret-file";
}  // namespace msg

constexpr size_t k_secret_file_limit = 65536;
// What some editors write at the start of a UTF-8 file: a mark of the encoding, not of the secret.
constexpr std::string_view k_utf8_byte_order_mark = "\xEF\xBB\xBF";

engine_error::EngineError message(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

// A secret read from a file or typed at the terminal: valid UTF-8, without one leading byte-order
// mark and without the line breaks that end it. (The white space around it is trimmed when it
// unlocks, as for every secret.)
engine_error::Result<void> normalise_typed_secret(crypto::SecretBytes& secret) {
  if (!util::text::is_valid_utf8(secret.text())) {
    return engine_error::EngineError::io(engine_error::IoError::with_message(
        engine_error::IoErrorKind::other, std::string(msg::invalid_utf8)));
  }
  if (secret.text().starts_with(k_utf8_byte_order_mark)) {
    // Moved within the buffer, whose tail is wiped as it is cut: no copy is left behind.
    const size_t mark = k_utf8_byte_order_mark.size();
    std::memmove(secret.data(), secret.data() + mark, secret.size() - mark);
    secret.shrink_to(secret.size() - mark);
  }
  while (!secret.empty() && (secret.text().back() == '\r' || secret.text().back() == '\n'))
    secret.shrink_to(secret.size() - 1);
  return engine_error::success();
}

// The passphrase or recovery key lives only in a buffer that wipes itself; the one plain copy
// the environment lookup makes is wiped at once.
engine_error::Result<std::optional<crypto::SecretBytes>> read_secret(Args& args) {
  std::optional<std::string> env = take_option(args, "--secret-env");
  std::optional<std::string> file = take_option(args, "--secret-file");
  if (env && file) return message(std::string(msg::both_secrets));
  if (env) {
    std::optional<std::string> value = platform::environment_variable(*env);
    if (!value) return message(util::fmt(msg::env_unset, *env));
    crypto::SecretBytes secret(value->size());
    std::copy(value->begin(), value->end(), secret.data());
    crypto::secure_wipe(value->data(), value->size());
    if (!util::text::is_valid_utf8(secret.text())) return message(util::fmt(msg::env_unset, *env));
    return std::optional<crypto::SecretBytes>(std::move(secret));
  }
  if (file) {
    // A secret is short; a bound keeps a wrong path (a device, a huge file) from filling memory.
    // The buffer is sized once, so no reallocation leaves a copy behind.
    crypto::SecretBytes content(k_secret_file_limit + 1);
    size_t length = QS_TRY(platform::read_file_into(*file, content.span()));
    if (length > k_secret_file_limit)
      return message(util::fmt(msg::secret_file_too_large, *file));
    content.shrink_to(length);
    QS_CHECK(normalise_typed_secret(content));
    return std::optional<crypto::SecretBytes>(std::move(content));
  }
  return std::optional<crypto::SecretBytes>();
}

// Asks for the secret at the terminal, with its echo off; nothing when the answer is empty.
engine_error::Result<std::optional<crypto::SecretBytes>> ask_secret() {
  platform::write_standard_error(msg::prompt);
  crypto::SecretBytes answer(k_secret_file_limit + 1);
  engine_error::Result<size_t> length = platform::read_line_without_echo(answer.span());
  // The line feed typed was not echoed.
  platform::write_standard_error("\n");
  if (!length.ok()) return length.error();
  if (*length > k_secret_file_limit) return message(std::string(msg::typed_too_long));
  answer.shrink_to(*length);
  QS_CHECK(normalise_typed_secret(answer));
  if (util::text::trim(answer.text()).empty()) return std::optional<crypto::SecretBytes>();
  return std::optional<crypto::SecretBytes>(std::move(answer));
}

// A command that reads the repository's contents, on an encrypted repository that no option
// unlocked, asks for its secret when a person is there to type it: the standard input and the
// standard error are a terminal. Otherwise, or when the answer is empty, it ends as before.
engine_error::Result<void> unlock_at_terminal(restore_reader::RestoreReader& reader) {
  if (!restore_reader::is_locked(reader)) return engine_error::success();
  if (!platform::is_terminal(platform::StandardStream::input) ||
      !platform::is_terminal(platform::StandardStream::error)) {
    return engine_error::success();
  }
  std::optional<crypto::SecretBytes> secret = QS_TRY(ask_secret());
  if (!secret) return message(std::string(msg::locked));
  return restore_reader::unlock_with_secret(reader, secret->text());
}

engine_error::Result<void> reject_leftovers(const Args& args) {
  if (!args.empty()) return message(util::fmt(msg::unexpected, args.front()));
  return engine_error::success();
}

engine_error::Result<void> dispatch(Args& args) {
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "self-test-fixture" || command == "--self-test-fixture") {
    QS_CHECK(reject_leftovers(args));
    return print_json(QS_TRY(run_self_test_fixture()));
  }
  if (command != "info" && command != "list" && command != "search" && command != "verify" && command != "extract") {
    return message(util::fmt(msg::unknown_command, command));
  }
  std::filesystem::path repo = QS_TRY(take_positional(args, "repo"));
  std::string query;
  uint64_t limit = restore_reader::k_default_search_limit;
  std::optional<std::string> snapshot;
  std::string item_path;
  std::filesystem::path extract_target;
  if (command == "search") {
    query = QS_TRY(take_positional(args, "query"));
    if (auto value = take_option(args, "--limit")) limit = QS_TRY(parse_limit(*value));
  } else if (command == "verify") {
    snapshot = take_option(args, "--snapshot");
  } else if (command == "extract") {
    snapshot = take_option(args, "--snapshot");
    if (!snapshot) return message(std::string(msg::extract_snapshot));
    std::optional<std::string> path = take_option(args, "--path");
    if (!path) return message(std::string(msg::extract_path));
    std::optional<std::string> to = take_option(args, "--to");
    if (!to) return message(std::string(msg::extract_to));
    item_path = std::move(*path);
    extract_target = std::filesystem::path(*to);
  }

  const bool extract = command == "extract";
  // Under a limit too low for any restore the repository's opening and its lock would fail on a
  // descriptor they cannot open: the one line that names the limit answers before them, and
  // after them should they run out all the same.
  if (extract) QS_CHECK(restore::descriptor_budget::check_limit_for_extract());
  engine_error::Result<restore_reader::RestoreReader> opened = open_with_secret_options(repo, args);
  if (!opened.ok()) {
    engine_error::EngineError error = std::move(opened).take_error();
    return extract ? restore::descriptor_budget::name_the_limit(std::move(error)) : error;
  }
  restore_reader::RestoreReader& reader = *opened;
  QS_CHECK(reject_leftovers(args));

  // `info` reports whether the repository is unlocked; it never asks.
  if (command == "info") return print_json(QS_TRY(restore_reader::repository_info(reader)));
  QS_CHECK(unlock_at_terminal(reader));
  if (command == "list") return print_json(QS_TRY(restore_reader::list_repository(reader)));
  if (command == "search") {
    restore_reader::SearchHits hits = QS_TRY(restore_reader::search_entries(reader, query, limit));
    return write_search_document(hits, [](std::string_view piece) { return write_out(stdout, piece); });
  }
  // The progress line is erased (on every way out) before the document or the error line.
  std::unique_ptr<ProgressLine> progress = ProgressLine::for_standard_error(command);
  if (command == "verify") {
    verify_report::VerifyReport report = QS_TRY(verify_repository(reader, snapshot, progress.get()));
    progress.reset();
    return print_json(report);
  }
  ExtractSummary summary = QS_TRY(extract_item(reader, *snapshot, item_path, extract_target, progress.get()));
  progress.reset();
  return print_json(summary);
}

}  // namespace

engine_error::Result<void> write_search_document(const restore_reader::SearchHits& hits,
                                                 const json::TextSink& sink, size_t piece_size) {
  return json::stream_pretty_array_document<restore_reader::SearchHit>(
      [&](const auto& emit) {
        restore_reader::SearchHit hit;
        for (size_t i = 0; i < hits.size(); ++i) {
          hits.fill(i, hit);
          if (!emit(hit)) return;
        }
      },
      sink, piece_size);
}

engine_error::Result<void> write_out(std::FILE* stream, std::string_view bytes) {
  errno = 0;
  size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stream);
  int flushed = std::fflush(stream);
  if (written == bytes.size() && flushed == 0 && !std::ferror(stream))
    return engine_error::success();
  int code = errno;
  std::clearerr(stream);
  return message(util::fmt(msg::output_failed, code != 0 ? std::strerror(code) : "short write"));
}

std::optional<std::string> take_option(Args& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
    args.erase(args.begin() + static_cast<ptrdiff_t>(i), args.begin() + static_cast<ptrdiff_t>(std::min(i + 2, args.size())));
    return value;
  }
  return std::nullopt;
}

engine_error::Result<std::string> take_positional(Args& args, std::string_view label) {
  if (args.empty() || (args.front().size() >= 2 && args.front().starts_with("--"))) {
    return message(util::fmt(msg::missing, label));
  }
  std::string value = std::move(args.front());
  args.erase(args.begin());
  return value;
}

engine_error::Result<uint64_t> parse_limit(std::string_view value) {
  std::optional<uint64_t> limit = util::text::parse_count(value);
  if (!limit) return message(util::fmt(msg::not_positive, "--limit"));
  return *limit;
}

engine_error::Result<restore_reader::RestoreReader> open_with_secret_options(
    const std::filesystem::path& repo, Args& args) {
  std::optional<crypto::SecretBytes> secret = QS_TRY(read_secret(args));
  restore_reader::RestoreReader reader = QS_TRY(open_repository_checked(repo));
  if (secret) QS_CHECK(restore_reader::unlock_with_secret(reader, secret->text()));
  return reader;
}

int run(Args args) {
  bool wants_help = args.empty();
  for (const auto& arg : args) wants_help = wants_help || arg == "-h" || arg == "--help";
  engine_error::Result<void> outcome = engine_error::success();
  if (wants_help) {
    outcome = write_out(stdout, k_usage);
    if (outcome.ok()) return 0;
  }
  for (size_t i = 0; i < args.size() && outcome.ok(); ++i) {
    if (!util::text::is_valid_utf8(args[i])) outcome = message(util::fmt(msg::not_unicode, i + 1));
  }
  if (outcome.ok() && !wants_help) outcome = dispatch(args);
  if (outcome.ok()) return 0;
  std::string line = util::fmt("quorrelstone-restore: {}\n",
                               restore_reader::passphrase_as_secret(outcome.error().to_string()));
  (void)write_out(stderr, line);
  return 1;
}

}  // namespace qs::cli
