// fmt: fills the "{}" placeholders of a message template from left to right.
// The system's sentences are written as templates so that they read exactly as the system says
// them; this is the one place that fills them. Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qs::util {

namespace detail {
inline void append(std::string& out, std::string_view v) { out += v; }
inline void append(std::string& out, const std::string& v) { out += v; }
inline void append(std::string& out, const char* v) { out += v; }
inline void append(std::string& out, char v) { out += v; }
inline void append(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class T>
  requires std::is_integral_v<T>
void append(std::string& out, T v) { out += std::to_string(v); }

inline void fill(std::string& out, std::string_view tmpl) { out += tmpl; }
template <class A, class... Rest>
void fill(std::string& out, std::string_view tmpl, const A& a, const Rest&... rest) {
  auto pos = tmpl.find("{}");
  if (pos == std::string_view::npos) { out += tmpl; return; }
  out += tmpl.substr(0, pos);
  append(out, a);
  fill(out, tmpl.substr(pos + 2), rest...);
}
}  // namespace detail

template <class... Args>
std::string fmt(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  detail::fill(out, tmpl, args...);
  return out;
}

}  // namespace qs::util
