#include "engine_error/engine_error.h"
#include "engine_error/result.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(EngineError, RendersEachKindWithItsPrefix) {
  struct Case { EngineError error; std::string text; };
  const Case cases[] = {
      {EngineError::message(""), ""},
      {EngineError::message("snapshot manifest has invalid storage key: x"), "snapshot manifest has invalid storage key: x"},
      {EngineError::not_found(""), "not found: "},
      {EngineError::not_found("blob abc"), "not found: blob abc"},
      {EngineError::io_os(ENOENT), "io error: No such file or directory (os error 2)"},
      {EngineError::io(IoError::from_kind(IoErrorKind::not_found)), "io error: entity not found"},
      {EngineError::io(IoError::with_message(IoErrorKind::unexpected_eof, "failed to fill whole buffer")),
       "io error: failed to fill whole buffer"},
      {EngineError::json({"EOF while parsing an object", 3, 7}), "json error: EOF while parsing an object at line 3 column 7"},
      {EngineError::json({"writer failed", 0, 0}), "json error: writer failed"},
      {EngineError::index({1, "no such table: blobs"}), "index error: no such table: blobs"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_error::display_engine_error(c.error), c.text);
}

TEST(EngineError, NotFoundKindOfOsErrors) {
  EXPECT_TRUE(EngineError::io_os(ENOENT).is_io_not_found());
  EXPECT_TRUE(EngineError::io_os(ENOTDIR).is_io_not_found());
  EXPECT_FALSE(EngineError::io_os(EACCES).is_io_not_found());
  EXPECT_EQ(EngineError::io_os(EACCES).io_error()->kind(), IoErrorKind::permission_denied);
  EXPECT_EQ(EngineError::io_os(EEXIST).io_error()->kind(), IoErrorKind::already_exists);
  EXPECT_FALSE(EngineError::not_found("x").is_io_not_found());
}

TEST(EngineError, WrappingKeepsTheInnerPrefix) {
  EngineError inner = EngineError::io_os(ENOENT);
  EngineError wrapped = EngineError::message("could not read x: " + inner.to_string());
  EXPECT_EQ(wrapped.to_string(), "could not read x: io error: No such file or directory (os error 2)");
  EngineError rewrapped = EngineError::message(inner.to_string());
  EXPECT_EQ(rewrapped.to_string(), inner.to_string());
}

Result<int> half(int v) {
  if (v % 2) return EngineError::message("odd");
  return v / 2;
}
Result<int> quarter(int v) { return half(QS_TRY(half(v))); }
Result<void> check_even(int v) {
  QS_CHECK(half(v));
  return success();
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().to_string(), "odd");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_EQ(check_even(3).error().to_string(), "odd");
}

}  // namespace
}  // namespace qs
