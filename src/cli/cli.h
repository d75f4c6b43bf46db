// cli: the program's front end. It turns the process arguments into exactly one command, opens
// and unlocks the repository the command names, runs the command's request, prints its result
// document and returns the exit status. It owns the usage text, the order in which arguments are
// checked and consumed, the secret options and the one error line; the work of each command is
// an operation of the engine.
//
// Each command has a request (its arguments, typed), a parser that fills it and a runner; what
// every command on a repository shares (the repository, the secret options, the arguments left
// over) is read and acted on in one place, in one order. Runs on the main thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "restore_reader/requests.h"

namespace qs::cli {

using Args = std::vector<std::string>;

// Returns the exit status: 0 after the usage text or a printed document, 1 after the error line.
int run(Args args);

// Writes `bytes` to `stream` and flushes it; a failed or short write (a closed pipe, a full disk)
// is an error, so a result that never reached its reader is not reported as success.
[[nodiscard]] engine_error::Result<void> write_out(std::FILE* stream, std::string_view bytes);

// Prints a result record as its pretty document followed by a line feed. The whole document is
// built before anything is written, so a failing command prints nothing on the standard output.
template <class T>
engine_error::Result<void> print_json(const T& value) {
  return write_out(stdout, json::to_pretty_document(value));
}

// The `search` result: the pretty document of the hits, as print_json writes a list of them,
// handed to `sink` in pieces while it is written, so that a search of millions of hits never
// holds its document whole. The search has finished before it is called, so a failing search
// still prints nothing.
engine_error::Result<void> write_search_document(const restore_reader::SearchHits& hits,
                                                 const json::TextSink& sink,
                                                 size_t piece_size = json::k_default_piece_size);

}  // namespace qs::cli
