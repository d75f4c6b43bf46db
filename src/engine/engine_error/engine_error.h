// EngineError: the one error value of the whole system, and the lower-layer errors it wraps.
//
// Five kinds: Io (an operating-system input/output error, kept whole so callers can branch on
// its kind), Json (a reader or writer error with the position where reading stopped), Index (a
// pack-index database error), NotFound (a name) and Message (a finished sentence). Rendering
// never fails. Values are immutable and may be copied between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qs::engine_error {

// The kinds an input/output error can have; callers branch on not_found and already_exists.
enum class IoErrorKind {
  not_found,
  already_exists,
  invalid_input,
  permission_denied,
  unsupported,
  interrupted,
  write_zero,
  unexpected_eof,
  other,
};

// An input/output error: a kind plus either the system error number or a message of its own.
class IoError {
 public:
  // From an errno value; the kind is derived from the number.
  static IoError from_os(int os_code);
  // A lower layer's own sentence, with the kind it chose.
  static IoError with_message(IoErrorKind kind, std::string message);
  // A bare kind; renders as the kind's standard description.
  static IoError from_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  bool is_not_found() const { return kind_ == IoErrorKind::not_found; }
  std::string to_string() const;

 private:
  IoErrorKind kind_ = IoErrorKind::other;
  std::optional<int> os_code_;
  std::string message_;
};

std::string_view io_error_kind_description(IoErrorKind kind);
IoErrorKind io_error_kind_from_os(int os_code);

// A JSON reader's or writer's error: the description of the fault and the 1-based line and
// column where reading stopped (line 0: no position known).
struct JsonError {
  std::string description;
  uint64_t line = 0;
  uint64_t column = 0;

  std::string to_string() const;
};

// An error of the pack-index database library, with its own text.
struct IndexError {
  int code = 0;
  std::string text;
};

class EngineError {
 public:
  enum class Kind { Io, Json, Index, NotFound, Message };
  // A condition a caller decides on beyond the kind, so that nobody looks for words in a
  // sentence; it never changes how the error renders.
  // out_of_descriptors: the process had no descriptor left to open (EMFILE), here or in the
  // cause a sentence wraps.
  enum class Condition { none, over_size_limit, out_of_descriptors };

  static EngineError io(IoError error);
  static EngineError io_os(int os_code) { return io(IoError::from_os(os_code)); }
  // An Io error with its own sentence and the given kind.
  static EngineError io_message(IoErrorKind kind, std::string message) {
    return io(IoError::with_message(kind, std::move(message)));
  }
  static EngineError json(JsonError error);
  static EngineError index(IndexError error);
  static EngineError not_found(std::string name);
  static EngineError message(std::string text);
  static EngineError message(std::string text, Condition condition);
  // The condition of `cause` that a sentence wrapping it carries on.
  static Condition carried_condition(const EngineError& cause);

  Kind kind() const { return kind_; }
  // For an Io error, out_of_descriptors when its system error is EMFILE.
  Condition condition() const;
  bool is_io() const { return kind_ == Kind::Io; }
  // True for an Io error of the not-found kind (a missing file or a missing folder on the way).
  bool is_io_not_found() const { return kind_ == Kind::Io && io_->is_not_found(); }
  // True for an Io error of the already-exists kind (a name that is taken).
  bool is_io_already_exists() const { return kind_ == Kind::Io && io_->kind() == IoErrorKind::already_exists; }
  const IoError* io_error() const { return kind_ == Kind::Io ? &*io_ : nullptr; }
  const JsonError* json_error() const { return kind_ == Kind::Json ? json_.get() : nullptr; }
  const IndexError* index_error() const { return kind_ == Kind::Index ? &*index_ : nullptr; }
  // The name of NotFound or the sentence of Message; empty for the other kinds.
  const std::string& text() const { return text_; }

  // The rendering of engine_error::display_engine_error.
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Message;
  Condition condition_ = Condition::none;
  std::optional<IoError> io_;
  std::shared_ptr<const JsonError> json_;  // one owning pointer, shared when the error is copied
  std::optional<IndexError> index_;
  std::string text_;
};

std::string display_engine_error(const EngineError& error);

}  // namespace qs::engine_error
