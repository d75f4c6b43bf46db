#include "secret.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "platform/program_io.h"
#include "platform/terminal.h"
#include "restore_reader/requests.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::cli {

namespace {

namespace msg {
constexpr std::string_view both_secrets = "use only one of --secret-env or --secret-file";
constexpr std::string_view env_unset = "secret env var '{}' is not set";
constexpr std::string_view invalid_utf8 = "stream did not contain valid UTF-8";
constexpr std::string_view secret_file_too_large =
    "secret file {} is larger than 64 KiB; it must hold only the repository's password";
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

}  // namespace

engine_error::Result<std::optional<crypto::SecretBytes>> read_secret(const SecretOptions& options) {
  if (options.env && options.file) return message(std::string(msg::both_secrets));
  if (options.env) {
    std::optional<std::string> value = platform::environment_variable(*options.env);
    if (!value) return message(util::fmt(msg::env_unset, *options.env));
    crypto::SecretBytes secret(value->size());
    std::copy(value->begin(), value->end(), secret.data());
    crypto::secure_wipe(value->data(), value->size());
    if (!util::text::is_valid_utf8(secret.text())) return message(util::fmt(msg::env_unset, *options.env));
    return std::optional<crypto::SecretBytes>(std::move(secret));
  }
  if (options.file) {
    // A secret is short; a bound keeps a wrong path (a device, a huge file) from filling memory.
    // The buffer is sized once, so no reallocation leaves a copy behind.
    crypto::SecretBytes content(k_secret_file_limit + 1);
    size_t length = QS_TRY(platform::read_file_into(*options.file, content.span()));
    if (length > k_secret_file_limit)
      return message(util::fmt(msg::secret_file_too_large, *options.file));
    content.shrink_to(length);
    QS_CHECK(normalise_typed_secret(content));
    return std::optional<crypto::SecretBytes>(std::move(content));
  }
  return std::optional<crypto::SecretBytes>();
}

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

}  // namespace qs::cli
