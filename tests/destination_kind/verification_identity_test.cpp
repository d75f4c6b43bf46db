// Identity keys of destinations, the network-share repository subpaths behind them, and the
// one-line descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "destination_kind/destination.h"
#include "destination_kind/verification_identity.h"
#include "hashing/blake3.h"

namespace qs::destination_kind::verification_identity {
namespace {

using namespace destination_kind;

Destination read(std::string_view text) {
  auto d = parse_destination(text);
  EXPECT_TRUE(d.ok()) << text << ": " << (d.ok() ? "" : d.error().to_string());
  return d.ok() ? *d : Destination{};
}

std::string key(std::string_view text) { return compute_destination_identity_key(read(text)); }

TEST(IdentityKey, DocumentExamples) {
  Destination local{LocalDestination{"  D:\\Backups ", std::nullopt}};
  EXPECT_EQ(compute_destination_identity_key(local),
            "qs-destination-v2:local:" +
                hashing::blake3_hex(std::string_view(R"({"filesystem_id":null,"kind":"local","path":"D:\\Backups"})")));
  RemoteSshDestination ssh;
  ssh.endpoint = "host/";
  ssh.root = "/data/";
  EXPECT_EQ(compute_destination_identity_key(Destination{ssh}),
            "qs-destination-v2:remote_ssh:" +
                hashing::blake3_hex(std::string_view(
                    R"({"endpoint":"host","kind":"remote_ssh","profile":"sftp","root":"data","user":null})")));
  EXPECT_EQ(key(R"({"kind":"consumer_cloud","provider":"box","credentials_ref":"c"})").size(), 97u);
  EXPECT_EQ(key(R"("x")").size(), 88u);
}

TEST(IdentityKey, SameAndDifferent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"("D:\\Backups")", R"("D:\\Backups\\")", false},
      {R"("D:\\Backups")", R"(" D:\\Backups  ")", true},
      {R"("D:\\Backups")", R"("d:\\backups")", false},
      {R"({"kind":"local","path":"p"})", R"({"kind":"local","path":"p","filesystem_id":""})", false},
      {R"({"kind":"consumer_cloud","provider":"box","root":"/Backups/","credentials_ref":"c"})",
       R"({"kind":"consumer_cloud","provider":"box","root":"Backups","credentials_ref":"c","display_name":"n"})",
       true},
      {R"({"kind":"consumer_cloud","provider":"box","credentials_ref":"c"})",
       R"({"kind":"consumer_cloud","provider":"box","credentials_ref":"d"})", false},
      {R"({"kind":"cloud","provider":"p","endpoint":"e","region":"r","bucket":"b","prefix":"/photos/","credentials_ref":"c"})",
       R"({"kind":"cloud","provider":"p","endpoint":"e","region":"r","bucket":"b","prefix":"photos","credentials_ref":"other","storage_class":"x"})",
       true},
      {R"({"kind":"remote_ssh","endpoint":"host/"})", R"({"kind":"remote_ssh","endpoint":"host"})", true},
      {R"({"kind":"remote_ssh","endpoint":"ssh://host"})", R"({"kind":"remote_ssh","endpoint":"host"})", false},
      {R"({"kind":"remote_ssh","endpoint":"h","root":"/data/"})",
       R"({"kind":"remote_ssh","endpoint":"h","root":"\\data\\","key_path":"k","known_hosts_strategy":"add"})",
       true},
      {R"({"kind":"remote_ssh","endpoint":"h"})", R"({"kind":"remote_ssh","endpoint":"h","user":" "})", false},
      {R"({"kind":"network_share","protocol":"smb","url":"smb://h/s/"})",
       R"({"kind":"network_share","protocol":"smb","url":"smb://u:p@h/s\\","display_name":"x"})", true},
      {R"({"kind":"network_share","protocol":"smb","url":"smb://h/s"})",
       R"({"kind":"network_share","protocol":"smb","url":"smb://h/t"})", false},
      // Refused repository paths: only the normalised paths count, not the message.
      {R"({"kind":"network_share","protocol":"smb","url":"smb://h/s","resolved_path":"D:/Repo"})",
       R"({"kind":"network_share","protocol":"smb","url":"cifs://h/s","resolved_path":"D:/Repo"})", false},
      {R"({"kind":"network_share","protocol":"smb","url":"smb://h/s","mount_path":"///","resolved_path":"Z:\\Repo\\"})",
       R"({"kind":"network_share","protocol":"smb","url":"smb://h/s","mount_path":"\\","resolved_path":" Z:/Repo"})",
       true},
      {R"({"kind":"local","path":"p","filesystem_id":"f"})",
       R"({"kind":"disk_image","image_path":"p","filesystem_id":"f"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " vs " << c.b;
  }
}

// The repository subpath of a share, or its refusal.
std::string subpath(const char* url, std::optional<std::string> mount,
                    std::optional<std::string> resolved) {
  NetworkShareDestination share;
  share.url = url;
  share.mount_path = std::move(mount);
  share.resolved_path = std::move(resolved);
  SubpathResult r = network_share_verification_identity(share);
  if (!r.ok()) return "error: " + *r.error;
  return r.subpath ? *r.subpath : "none";
}

std::string backslashed(std::string s) {
  size_t from = s.find("://");
  for (size_t i = from == std::string::npos ? 0 : from + 3; i < s.size(); ++i) {
    if (s[i] == '/') s[i] = '\\';
  }
  return s;
}

TEST(NetworkSharePaths, Table) {
  using O = std::optional<std::string>;
  struct Case {
    const char* url;
    O mount;
    O resolved;
    const char* want;
  } cases[] = {
      {"smb://host/share", {}, {}, "none"},
      {"SMB://HOST/Share/Team/Repo/", {}, {}, "Team/Repo"},
      {" smb://host/share ", {}, {}, "none"},
      {"smb://host/share?x=1#part", {}, {}, "none"},
      {"smb://host", {}, {}, "error: network-share URL must identify a host and share"},
      {"smb:///share", {}, {}, "error: network-share URL must identify a host and share"},
      {"smb://host/ /x", {}, {}, "error: network-share URL must identify a host and share"},
      {"cifs://host/share", {}, {}, "error: network-share URL is not an SMB URL"},
      {"smb:/host/share", {}, {}, "error: network-share URL is not an SMB URL"},
      {"smbx://host/share", {}, {}, "error: network-share URL is not an SMB URL"},
      {"smb://host/share//Repo", {}, {}, "error: network-share repository subpath must be relative"},
      {"smb://host/share/a/../b", {}, {}, "error: unsafe network-share repository subpath component \"..\""},
      {"smb://host/share/a//b", {}, {}, "error: unsafe network-share repository subpath component \"\""},
      {"smb://host/share/C:/b", {}, {}, "error: unsafe network-share repository subpath component \"C:\""},
      {"smb://host/share/C:x", {}, {}, "C:x"},
      {"smb://h/s", "Z:/", "z:/Backups/Repo", "Backups/Repo"},
      {"smb://h/s", "Z:/", "Z:", "none"},
      {"smb://h/s", "z:/backups", "Z:/BACKUPS/Repo//", "Repo"},
      {"smb://h/s", "Z:/Backups", "Z:/BackupsOld/Repo",
       "error: network-share repository path is outside its configured root"},
      {"smb://h/s", "Z:/Backups", "Z:/Backups//Repo",
       "error: network-share repository subpath must be relative"},
      {"smb://h/s", "Z:/", "Z:/Repo/.", "error: unsafe network-share repository subpath component \".\""},
      {"smb://h/s", "//", "Z:/Repo", "error: network-share mount root is empty"},
      {"smb://h/s/Team", "Z:/", "  ", "Team"},
      {"smb://host/share", {}, "//host/share/Repo", "Repo"},
      {"smb://HOST/SHARE/Other", {}, "//host/share/Repo", "Repo"},
      {"smb://host/share/../x", {}, "//host/share/Repo",
       "error: unsafe network-share repository subpath component \"..\""},
      {"smb://host/share", {}, "//host/other/Repo",
       "error: network-share repository path is outside its configured root"},
      {"smb://host/share", {}, "//host/share", "none"},
      {"smb://host", {}, "//host/share/Repo", "error: network-share URL must identify a host and share"},
      // The user information is gone from the url before its share root is taken.
      {"smb://user:pw@host/share", {}, "//host/share/Repo", "Repo"},
      {"smb://host/share", {}, "D:/Repo",
       "error: network-share repository path has no mount root and is not a UNC path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subpath(c.url, c.mount, c.resolved), c.want) << c.url;
    O mount = c.mount ? O(backslashed(*c.mount)) : O();
    O resolved = c.resolved ? O(backslashed(*c.resolved)) : O();
    EXPECT_EQ(subpath(backslashed(c.url).c_str(), mount, resolved), c.want)
        << backslashed(c.url);
  }
  EXPECT_EQ(subpath_within_root("//host/MÜLLER/x", "//host/Müller").error.value_or(""),
            "network-share repository path is outside its configured root");
  // Components are quoted with their special characters escaped.
  EXPECT_EQ(normalize_repository_subpath("a/../\tb").error.value_or(""),
            "unsafe network-share repository subpath component \"..\"");
  EXPECT_EQ(normalize_repository_subpath("x\ty/c").subpath.value_or(""), "x\ty/c");
}

TEST(NetworkSharePaths, NormalizeSharePath) {
  EXPECT_EQ(normalize_share_path(std::nullopt), "");
  EXPECT_EQ(normalize_share_path(std::string(" Z:\\a\\\\b\\./ ")), "Z:/a//b/.");
  EXPECT_EQ(normalize_share_path(std::string("///")), "");
}

TEST(DescribeDestination, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(" D:\\x ")", " D:\\x "},
      {R"({"kind":"cloud","provider":"s3","endpoint":"e","region":"r","bucket":"b","credentials_ref":"c"})",
       "s3://b/"},
      {R"({"kind":"cloud","provider":"s3","endpoint":"e","region":"r","bucket":"b","prefix":"p/q","credentials_ref":"c"})",
       "s3://b/p/q"},
      {R"({"kind":"consumer_cloud","provider":"dropbox","root":"/R","credentials_ref":"c"})", "dropbox:///R"},
      {R"({"kind":"consumer_cloud","provider":"dropbox","credentials_ref":"c","display_name":" Mine "})", "Mine"},
      {R"({"kind":"network_share","protocol":"smb","url":"smb://u:p@nas/s","display_name":""})", "smb://nas/s"},
      {R"({"kind":"network_share","protocol":"smb","url":"smb://nas/s","display_name":" NAS "})", "NAS"},
      {R"({"kind":"remote_ssh","endpoint":" ssh://ssh://host ","root":"/\\/"})", "sftp://host"},
      {R"({"kind":"remote_ssh","profile":"remote_mac","endpoint":"sftp://host","root":" \\data\\x/ "})",
       "remote_mac://sftp://host/data/x"},
      {R"({"kind":"remote_ssh","endpoint":"h","display_name":"  "})", "sftp://h"},
      // A password typed into the endpoint never reaches the description; the user stays.
      {R"({"kind":"remote_ssh","endpoint":"ssh://backup:hunter2@nas:22"})", "sftp://backup@nas:22"},
      {R"({"kind":"remote_ssh","endpoint":"backup:hunter2@nas","root":"/d"})", "sftp://backup@nas/d"},
      {R"({"kind":"remote_ssh","endpoint":"backup@nas:2222"})", "sftp://backup@nas:2222"},
      {R"({"kind":"disk_image","image_path":" i.vhdx","display_name":" ","volume_name":""})", " i.vhdx"},
      {R"({"kind":"disk_image","image_path":"i","volume_name":" Vol "})", "Vol"},
      {R"({"kind":"disk_image","image_path":"i","display_name":" Disk ","volume_name":"Vol"})", "Disk"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_destination(read(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace qs::destination_kind::verification_identity
