// secret: the passphrase or recovery key that unlocks an encrypted repository, as the program
// gets it: from the variable --secret-env names, from the file --secret-file names, or typed at
// the terminal with the echo off when neither option was given. Every way in ends in a buffer
// that wipes itself; the one plain copy an environment lookup makes is wiped at once.
//
// Runs on the main thread.
#pragma once

#include <optional>
#include <string>

#include "crypto/secret.h"
#include "engine_error/result.h"
#include "restore_reader/restore_reader.h"

namespace qs::cli {

// Where the secret comes from, as given; nothing is read until the repository is about to open.
struct SecretOptions {
  std::optional<std::string> env;   // --secret-env VAR
  std::optional<std::string> file;  // --secret-file PATH
};

// The secret the options name, or nothing when neither names one.
engine_error::Result<std::optional<crypto::SecretBytes>> read_secret(const SecretOptions& options);

// A command that reads the repository's contents, on an encrypted repository that no option
// unlocked, asks for its secret when a person is there to type it: the standard input and the
// standard error are a terminal. Otherwise, or when the answer is empty, it ends as before.
engine_error::Result<void> unlock_at_terminal(restore_reader::RestoreReader& reader);

}  // namespace qs::cli
