// Credential redaction of URLs and parameter texts.
#include <gtest/gtest.h>

#include "destination_kind/redaction.h"

namespace qs::destination_kind::redaction {
namespace {

TEST(RedactCredentials, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"smb://alice:s3cret@nas/backups/repo", "smb://nas/backups/repo"},
      {"smb://a@b:pw@host/share", "smb://host/share"},
      {"smb://host/share/user@x", "smb://host/share/user@x"},
      {"smb://host?u=a@b", "smb://host?u=a@b"},
      {"smb://host\\a@b", "smb://host\\a@b"},
      {"smb://host#a@b", "smb://host#a@b"},
      {"\\\\nas\\share@x", "\\\\nas\\share@x"},
      {"x PassWord=hunter2&y=1; z", "x PassWord=<redacted>&y=1; z"},
      {"a;Token=abc def", "a;Token=<redacted> def"},
      {"token=", "token=<redacted>"},
      {"userpass=abc;next", "userpass=<redacted>;next"},
      {"passwd=1 secret=2 TOKEN=3", "passwd=<redacted> secret=<redacted> TOKEN=<redacted>"},
      {"p=1\nsecret=a\rb", "p=1\nsecret=<redacted>\rb"},
      {"  plain text \t", "plain text"},
      {"no credentials here", "no credentials here"},
      {"https://u:p@host/x?password=y", "https://host/x?password=<redacted>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_credentials(c.in), c.out) << c.in;
    // A second redaction changes nothing.
    EXPECT_EQ(redact_credentials(redact_credentials(c.in)), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qs::destination_kind::redaction
