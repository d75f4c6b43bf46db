// Texts that all share one value under the standard library's string hash (libstdc++'s
// std::hash<std::string_view> on a 64-bit machine), and ordinary texts of the same length and
// characters beside them: what a crafted manifest could hold as folder names, for the tests that
// show a table keyed by text is not slowed down by keys chosen to collide. Every text is valid
// UTF-8 that a portable file name may hold (no control character, no separator, none of the
// characters some file systems reserve, no space or dot). Test-only code; deterministic.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qs::test {

// The most texts colliding_texts makes.
inline constexpr size_t k_max_colliding_texts = size_t{1} << 16;

// `count` distinct texts of 136 bytes with one standard hash.
std::vector<std::string> colliding_texts(size_t count);
// `count` distinct texts of the same length and kind, in the same order, whose standard hashes
// are spread as usual.
std::vector<std::string> ordinary_texts(size_t count);

}  // namespace qs::test
