#include "engine_error/engine_error.h"
#include "engine_error/result.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(EngineError, RendersEachKindWithItsPrefix) {
  struct Case { engine_error::EngineError error; std::string text; };
  const Case cases[] = {
      {engine_error::EngineError::message(""), ""},
      {engine_error::EngineError::message("snapshot manifest has invalid storage key: x"),
       "snapshot manifest has invalid storage key: x"},
      {engine_error::EngineError::not_found(""), "not found: "},
      {engine_error::EngineError::not_found("blob abc"), "not found: blob abc"},
      {engine_error::EngineError::io_os(ENOENT),
       "io error: No such file or directory (os error 2)"},
      {engine_error::EngineError::io(
           engine_error::IoError::from_kind(engine_error::IoErrorKind::not_found)),
       "io error: entity not found"},
      {engine_error::EngineError::io(engine_error::IoError::with_message(
           engine_error::IoErrorKind::unexpected_eof, "failed to fill whole buffer")),
       "io error: failed to fill whole buffer"},
      {engine_error::EngineError::json({"EOF while parsing an object", 3, 7}),
       "json error: EOF while parsing an object at line 3 column 7"},
      {engine_error::EngineError::json({"writer failed", 0, 0}), "json error: writer failed"},
      {engine_error::EngineError::index({1, "no such table: blobs"}),
       "index error: no such table: blobs"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_error::display_engine_error(c.error), c.text);
}

TEST(EngineError, NotFoundKindOfOsErrors) {
  EXPECT_TRUE(engine_error::EngineError::io_os(ENOENT).is_io_not_found());
  EXPECT_TRUE(engine_error::EngineError::io_os(ENOTDIR).is_io_not_found());
  EXPECT_FALSE(engine_error::EngineError::io_os(EACCES).is_io_not_found());
  EXPECT_EQ(engine_error::EngineError::io_os(EACCES).io_error()->kind(),
            engine_error::IoErrorKind::permission_denied);
  EXPECT_EQ(engine_error::EngineError::io_os(EEXIST).io_error()->kind(),
            engine_error::IoErrorKind::already_exists);
  EXPECT_FALSE(engine_error::EngineError::not_found("x").is_io_not_found());
}

TEST(EngineError, WrappingKeepsTheInnerPrefix) {
  engine_error::EngineError inner = engine_error::EngineError::io_os(ENOENT);
  engine_error::EngineError wrapped =
      engine_error::EngineError::message("could not read x: " + inner.to_string());
  EXPECT_EQ(wrapped.to_string(), "could not read x: io error: No such file or directory (os error 2)");
  engine_error::EngineError rewrapped = engine_error::EngineError::message(inner.to_string());
  EXPECT_EQ(rewrapped.to_string(), inner.to_string());
}

engine_error::Result<int> half(int v) {
  if (v % 2) return engine_error::EngineError::message("odd");
  return v / 2;
}
engine_error::Result<int> quarter(int v) { return half(QS_TRY(half(v))); }
engine_error::Result<void> check_even(int v) {
  QS_CHECK(half(v));
  return engine_error::success();
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().to_string(), "odd");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_EQ(check_even(3).error().to_string(), "odd");
}

}  // namespace
}  // namespace qs
