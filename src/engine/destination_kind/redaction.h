// Credential redaction: takes any text that may carry credentials (above all a network share's
// URL) and returns it without them, so that it can be stored, shown, hashed or logged. The user
// information of a URL's authority is removed outright; the values of password-like parameters
// are replaced by "<redacted>". Redacting an already redacted text changes nothing.
//
// A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qs::destination_kind::redaction {

inline constexpr std::string_view k_redacted = "<redacted>";

// Trims the text (Unicode white space), removes the user information of its URL, and replaces
// the value after every "password=", "pass=", "passwd=", "secret=" and "token=" (keys matched
// without regard to ASCII case, also at the end of a longer word). Never fails.
std::string redact_credentials(std::string_view text);

}  // namespace qs::destination_kind::redaction
