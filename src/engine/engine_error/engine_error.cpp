/*
 * Builds the error values of the engine and turns them into text. Each factory sets the kind
 * together with the one member that kind uses, and to_string and condition rely on that pairing
 * when they read a member without checking it. System codes are sorted into portable kinds, but
 * the code itself is kept so that the text and the condition can still use it.
 */
#include "engine_error/engine_error.h"

#include <cerrno>
#include <cstring>

namespace qs::engine_error {

std::string_view io_error_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found: return "entity not found";
    case IoErrorKind::already_exists: return "entity already exists";
    case IoErrorKind::invalid_input: return "invalid input parameter";
    case IoErrorKind::permission_denied: return "permission denied";
    case IoErrorKind::unsupported: return "unsupported";
    case IoErrorKind::interrupted: return "operation interrupted";
    case IoErrorKind::write_zero: return "write zero";
    case IoErrorKind::unexpected_eof: return "unexpected end of file";
    case IoErrorKind::other: return "other error";
  }
  // Reached just for a value outside the enumeration.
  return "other error";
}

// Several codes share a kind, so the kind cannot be turned back into a code; from_os stores both.
IoErrorKind io_error_kind_from_os(int os_code) {
  switch (os_code) {
    // ENOTDIR is what Linux reports where Windows says "path not found".
    case ENOENT: case ENOTDIR: return IoErrorKind::not_found;
    case EEXIST: return IoErrorKind::already_exists;
    case EINVAL: return IoErrorKind::invalid_input;
    case EACCES: case EPERM: return IoErrorKind::permission_denied;
    case ENOTSUP: case ENOSYS: return IoErrorKind::unsupported;
    case EINTR: return IoErrorKind::interrupted;
    // Codes without a kind of their own, EMFILE among them, are still told apart by the stored
    // code.
    default: return IoErrorKind::other;
  }
}

IoError IoError::from_os(int os_code) {
  IoError e;
  e.kind_ = io_error_kind_from_os(os_code);
  e.os_code_ = os_code;
  return e;
}

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::from_kind(IoErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

// The most specific source wins: a system code, then a given message, then the description of the
// kind. An empty message therefore reads like an error made by from_kind.
std::string IoError::to_string() const {
  if (os_code_) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(*os_code_, buf, sizeof buf);
    // Copied while buf is alive, because the returned text may be stored there.
    std::string s = text;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
      s.pop_back();
    }
    return s + " (os error " + std::to_string(*os_code_) + ")";
  }
  if (!message_.empty()) return message_;
  return std::string(io_error_kind_description(kind_));
}

std::string JsonError::to_string() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

EngineError EngineError::io(IoError error) {
  EngineError e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(error);
  return e;
}

EngineError EngineError::json(JsonError error) {
  EngineError e;
  e.kind_ = Kind::Json;
  // Held through a shared pointer to a constant, so copies of the error share one JsonError.
  e.json_ = std::make_shared<const JsonError>(std::move(error));
  return e;
}

EngineError EngineError::index(IndexError error) {
  EngineError e;
  e.kind_ = Kind::Index;
  e.index_ = std::move(error);
  return e;
}

EngineError EngineError::not_found(std::string name) {
  EngineError e;
  e.kind_ = Kind::NotFound;
  e.text_ = std::move(name);
  return e;
}

EngineError EngineError::message(std::string text) {
  EngineError e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  return e;
}

EngineError EngineError::message(std::string text, Condition condition) {
  EngineError e = message(std::move(text));
  e.condition_ = condition;
  return e;
}

EngineError::Condition EngineError::condition() const {
  // Derived on demand, so an Io error with EMFILE reports the condition without its maker setting
  // it. Other errors report what was stored.
  if (kind_ == Kind::Io && io_->os_code() == EMFILE) return Condition::out_of_descriptors;
  return condition_;
}

// Lets a new message keep the condition of its cause: an EMFILE error rewritten as plain text
// through message(text, carried_condition(cause)) still reports out_of_descriptors.
EngineError::Condition EngineError::carried_condition(const EngineError& cause) { return cause.condition(); }

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + io_->to_string();
    case Kind::Json: return "json error: " + json_->to_string();
    case Kind::Index: return "index error: " + index_->text;
    case Kind::NotFound: return "not found: " + text_;
    case Kind::Message: return text_;
  }
  // Follows a switch that returns for each kind listed, so it serves a value outside them.
  return text_;
}

std::string display_engine_error(const EngineError& error) { return error.to_string(); }

}  // namespace qs::engine_error
