#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "command_checks.h"
#include "crypto/secret.h"
#include "json/record.h"
#include "extract.h"
#include "progress.h"
#include "secret.h"
#include "restore/descriptor_budget.h"
#include "restore_reader/requests.h"
#include "verify/descriptor_plan.h"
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
constexpr std::string_view unexpected = "unexpected argument '{}'";
constexpr std::string_view not_unicode = "argument {} is not valid Unicode";
constexpr std::string_view output_failed = "could not write the result to the standard output: {}";
}  // namespace msg

engine_error::EngineError message(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

// ---- the arguments ----

// Options are taken by name wherever they stand, each with the argument after it as its value
// (an option at the end has an empty one); the first of a repeated option is taken.
std::optional<std::string> take_option(Args& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
    args.erase(args.begin() + static_cast<ptrdiff_t>(i), args.begin() + static_cast<ptrdiff_t>(std::min(i + 2, args.size())));
    return value;
  }
  return std::nullopt;
}

// Positionals are taken from the front, and an option where one is expected means it is missing.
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

engine_error::Result<void> reject_leftovers(const Args& args) {
  if (!args.empty()) return message(util::fmt(msg::unexpected, args.front()));
  return engine_error::success();
}

// ---- the secret options ----

SecretOptions take_secret_options(Args& args) {
  SecretOptions options;
  options.env = take_option(args, "--secret-env");
  options.file = take_option(args, "--secret-file");
  return options;
}

// ---- what every command on a repository shares ----

// The arguments every command on a repository takes besides its own.
struct RepositoryOptions {
  std::filesystem::path repo;
  SecretOptions secret;
  // What none of the options took. It is refused only once the repository is open, so that an
  // unreachable repository or a wrong secret is the error reported first.
  Args leftovers;
};

// A command on a repository reads its arguments in this order: the repository, then its own
// (parse_own_arguments: the positionals from the front, the options by name wherever they stand),
// then the secret options. An option taken earlier takes its value first, whatever follows it.
template <class Request>
engine_error::Result<Request> parse_repository_command(Args args) {
  Request request;
  request.repository.repo = QS_TRY(take_positional(args, "repo"));
  QS_CHECK(parse_own_arguments(args, request));
  request.repository.secret = take_secret_options(args);
  request.repository.leftovers = std::move(args);
  return request;
}

engine_error::Result<restore_reader::RestoreReader> open_with_secret_options(const RepositoryOptions& options) {
  std::optional<crypto::SecretBytes> secret = QS_TRY(read_secret(options.secret));
  restore_reader::RestoreReader reader = QS_TRY(open_repository_checked(options.repo));
  if (secret) QS_CHECK(restore_reader::unlock_with_secret(reader, secret->text()));
  return reader;
}

enum class AskSecret { no, at_terminal };

engine_error::EngineError as_it_is(engine_error::EngineError error) { return error; }

// Opens the repository a command names, in the order every command keeps: the secret read, the
// repository opened, checked and unlocked with it (a failure of any of these passed through
// `explain`), then the leftover arguments refused, then the secret asked at a terminal when `ask`
// says so and the repository is still locked.
engine_error::Result<restore_reader::RestoreReader> open_for_command(
    const RepositoryOptions& options, AskSecret ask,
    engine_error::EngineError (*explain)(engine_error::EngineError) = as_it_is) {
  engine_error::Result<restore_reader::RestoreReader> opened = open_with_secret_options(options);
  if (!opened.ok()) return explain(std::move(opened).take_error());
  QS_CHECK(reject_leftovers(options.leftovers));
  if (ask == AskSecret::at_terminal) QS_CHECK(unlock_at_terminal(*opened));
  return opened;
}

// ---- the commands: each its request, the parser of its own arguments and its runner ----

// info <repo>
struct InfoRequest {
  RepositoryOptions repository;
};

engine_error::Result<void> parse_own_arguments(Args&, InfoRequest&) { return engine_error::success(); }

engine_error::Result<void> run_request(const InfoRequest& request) {
  // `info` reports whether the repository is unlocked; it never asks.
  restore_reader::RestoreReader reader = QS_TRY(open_for_command(request.repository, AskSecret::no));
  return print_json(QS_TRY(restore_reader::repository_info(reader)));
}

// list <repo>
struct ListRequest {
  RepositoryOptions repository;
};

engine_error::Result<void> parse_own_arguments(Args&, ListRequest&) { return engine_error::success(); }

engine_error::Result<void> run_request(const ListRequest& request) {
  restore_reader::RestoreReader reader = QS_TRY(open_for_command(request.repository, AskSecret::at_terminal));
  return print_json(QS_TRY(restore_reader::list_repository(reader)));
}

// search <repo> <query> [--limit N]
struct SearchRequest {
  RepositoryOptions repository;
  std::string query;
  uint64_t limit = restore_reader::k_default_search_limit;
};

engine_error::Result<void> parse_own_arguments(Args& args, SearchRequest& request) {
  request.query = QS_TRY(take_positional(args, "query"));
  if (auto value = take_option(args, "--limit")) request.limit = QS_TRY(parse_limit(*value));
  return engine_error::success();
}

engine_error::Result<void> run_request(const SearchRequest& request) {
  restore_reader::RestoreReader reader = QS_TRY(open_for_command(request.repository, AskSecret::at_terminal));
  restore_reader::SearchHits hits = QS_TRY(restore_reader::search_entries(reader, request.query, request.limit));
  return write_search_document(hits, [](std::string_view piece) { return write_out(stdout, piece); });
}

// verify <repo> [--snapshot ID]
struct VerifyRequest {
  RepositoryOptions repository;
  std::optional<std::string> snapshot;
};

engine_error::Result<void> parse_own_arguments(Args& args, VerifyRequest& request) {
  request.snapshot = take_option(args, "--snapshot");
  return engine_error::success();
}

engine_error::Result<void> run_request(const VerifyRequest& request) {
  // As for an extract: a limit too low for the verify is named before the opening would fail on
  // it. The verify fits itself under any limit above that.
  QS_CHECK(verify::descriptor_plan::check_limit_before_opening());
  restore_reader::RestoreReader reader = QS_TRY(open_for_command(request.repository, AskSecret::at_terminal));
  // The progress line is erased (on every way out) before the document or the error line.
  std::unique_ptr<ProgressLine> progress = ProgressLine::for_standard_error("verify");
  verify_report::VerifyReport report = QS_TRY(verify_repository(reader, request.snapshot, progress.get()));
  progress.reset();
  return print_json(report);
}

// extract <repo> --snapshot ID --path PATH --to TARGET
struct ExtractRequest {
  RepositoryOptions repository;
  std::string snapshot;
  std::string item_path;
  std::filesystem::path target;
};

engine_error::Result<void> parse_own_arguments(Args& args, ExtractRequest& request) {
  std::optional<std::string> snapshot = take_option(args, "--snapshot");
  if (!snapshot) return message(std::string(msg::extract_snapshot));
  std::optional<std::string> path = take_option(args, "--path");
  if (!path) return message(std::string(msg::extract_path));
  std::optional<std::string> to = take_option(args, "--to");
  if (!to) return message(std::string(msg::extract_to));
  request.snapshot = std::move(*snapshot);
  request.item_path = std::move(*path);
  request.target = std::filesystem::path(*to);
  return engine_error::success();
}

engine_error::Result<void> run_request(const ExtractRequest& request) {
  // Under a limit too low for any restore the repository's opening and its lock would fail on a
  // descriptor they cannot open: the one line that names the limit answers before them, and
  // after them should they run out all the same.
  QS_CHECK(restore::descriptor_budget::check_limit_for_extract());
  restore_reader::RestoreReader reader = QS_TRY(
      open_for_command(request.repository, AskSecret::at_terminal, restore::descriptor_budget::name_the_limit));
  // The progress line is erased (on every way out) before the document or the error line.
  std::unique_ptr<ProgressLine> progress = ProgressLine::for_standard_error("extract");
  ExtractSummary summary =
      QS_TRY(extract_item(reader, request.snapshot, request.item_path, request.target, progress.get()));
  progress.reset();
  return print_json(summary);
}

// --self-test-fixture: no repository and no argument.
struct SelfTestRequest {};

engine_error::Result<SelfTestRequest> parse_self_test(Args args) {
  QS_CHECK(reject_leftovers(args));
  return SelfTestRequest{};
}

engine_error::Result<void> run_request(const SelfTestRequest&) {
  return print_json(QS_TRY(run_self_test_fixture()));
}

// ---- the command by its name ----

template <class Request>
engine_error::Result<void> run_repository_command(Args args) {
  return run_request(QS_TRY(parse_repository_command<Request>(std::move(args))));
}

engine_error::Result<void> run_self_test_command(Args args) {
  return run_request(QS_TRY(parse_self_test(std::move(args))));
}

struct Command {
  std::string_view name;
  engine_error::Result<void> (*run)(Args args);
};

constexpr Command k_commands[] = {
    {"info", run_repository_command<InfoRequest>},
    {"list", run_repository_command<ListRequest>},
    {"search", run_repository_command<SearchRequest>},
    {"verify", run_repository_command<VerifyRequest>},
    {"extract", run_repository_command<ExtractRequest>},
    {"self-test-fixture", run_self_test_command},
    {"--self-test-fixture", run_self_test_command},
};

// `args` holds at least the command.
engine_error::Result<void> dispatch(Args args) {
  std::string command = std::move(args.front());
  args.erase(args.begin());
  for (const Command& known : k_commands) {
    if (known.name == command) return known.run(std::move(args));
  }
  return message(util::fmt(msg::unknown_command, command));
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
  if (outcome.ok() && !wants_help) outcome = dispatch(std::move(args));
  if (outcome.ok()) return 0;
  std::string line = util::fmt("quorrelstone-restore: {}\n",
                               restore_reader::passphrase_as_secret(outcome.error().to_string()));
  (void)write_out(stderr, line);
  return 1;
}

}  // namespace qs::cli
