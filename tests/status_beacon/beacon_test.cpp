// The status beacon: payloads per privacy level with carried sections, the privacy level reader,
// the posture of a plan, and whole updates over a written repository: the signed beacon stored
// and cached, a second update carrying the first one's section, "off" deleting it, and every
// refusal of a stored beacon that cannot be trusted, which stays byte for byte in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "http/https_client.h"
#include "json/value.h"
#include "repo_lock/lock_test_support.h"
#include "status_beacon/cloud_beacon_cache.h"
#include "status_beacon/payload.h"
#include "status_beacon/posture.h"
#include "status_beacon/restore_drill.h"
#include "status_beacon/sign.h"
#include "status_beacon/update.h"
#include "support/restore_fixture.h"
#include "support/scratch_dir.h"
#include "support/tls_server.h"
#include "util/base64.h"

namespace qs::status_beacon {
namespace {

using test::ScopedEnv;
using Kind = json::Value::Kind;

// Refuses text after the value through `end_document`. A failure is recorded but does not stop the
// test, so the caller still gets whatever was read.
json::Value parse(std::string_view text) {
  json::Reader r(text);
  json::Value v;
  EXPECT_TRUE(json::read_value(r, v, json::ObjectKeys::sorted_last_wins) && r.end_document()) << text;
  return v;
}

// Comparing this text makes the order of members irrelevant. The result is dereferenced unchecked,
// so the value must be one that can be encoded.
std::string canonical(const json::Value& v) {
  return *status_beacon::sign::canonical_json_bytes(v);
}

// The pointer leads into `v` and is valid only while `v` lives unchanged. Absence gives null,
// which the tests use to check that a member was left out.
const json::Value* member(const json::Value& v, std::string_view key) {
  for (const auto& m : v.members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.members) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A fixed seed gives the same key, and so the same key id, on every run. Another fill byte gives a
// different key, which stands for another machine.
status_beacon::sign::BeaconSigningKey test_key(uint8_t fill = 9) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return std::move(status_beacon::sign::BeaconSigningKey::from_seed(seed)).value();
}

// The second number is nanoseconds: 5,000,000 there is printed as .005 in the backup payload
// below.
const time::rfc3339::Instant k_time{1765000000, 0};  // 2025-12-06T05:46:40+00:00

// Two spellings are accepted: the bare name, or an object with that name as its one key and null
// as its value. Space outside the string is plain JSON whitespace, while space inside it makes a
// different name.
TEST(PrivacyLevel, ReadsTheNameOrTheOneKeyObjectExactly) {
  struct Case {
    const char* json;
    std::optional<records::BeaconPrivacyLevel> level;
  } cases[] = {
      {R"("full")", records::BeaconPrivacyLevel::full},
      {R"("minimal")", records::BeaconPrivacyLevel::minimal},
      {R"( "off" )", records::BeaconPrivacyLevel::off},
      {R"({"minimal": null})", records::BeaconPrivacyLevel::minimal},
      {R"({ "off" : null })", records::BeaconPrivacyLevel::off},
      {R"("Full")", std::nullopt},
      {R"(" off")", std::nullopt},
      {R"({"minimal": true})", std::nullopt},
      {R"({"off": null, "full": null})", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    json::Reader r(c.json);
    auto level = records::deserialize_privacy_level(r);
    EXPECT_EQ(level.ok(), c.level.has_value()) << c.json;
    if (level.ok() && c.level) {
      EXPECT_EQ(*level, *c.level) << c.json;
    }
  }
  // A missing setting means full, but an unknown one is an error and does not fall back to that
  // default.
  EXPECT_EQ(parse_beacon_settings("{}")->status_beacon, records::BeaconPrivacyLevel::full);
  EXPECT_FALSE(parse_beacon_settings(R"({"status_beacon": "Full"})").ok());
}

TEST(BeaconPayload, HoldsExactlyTheMembersOfItsLevel) {
  restore_reader::RestoreReader reader;
  reader.encrypted = true;
  auto key = test_key();
  // The first flag selects the kind: true appears as "deep" in the full payload.
  BeaconTrigger trigger{VerifyOutcome{true, verify_report::VerifyHealth::warning, k_time}};
  RecoveryPosture posture;
  auto full = status_beacon::payload::build_beacon_payload(
      reader, trigger, records::BeaconPrivacyLevel::full, 60, std::string("  Office PC "), nullptr,
      &posture, key);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(keys_of(*full), (std::vector<std::string>{"app_version", "disclosure", "encryption", "generated_at",
                                                      "last_backup", "last_verify", "machine", "os", "recovery",
                                                      "schedule_hint", "schema"}));
  // `generated_at` comes from the clock, so it is taken out of a copy before the exact comparison
  // and its offset is checked separately below.
  json::Value fixed = *full;
  std::erase_if(fixed.members, [](const auto& m) { return m.first == "generated_at"; });
  // The machine id is the id of the signing key, not something drawn from the label. The label
  // loses its outer spaces, and `last_backup` is null because this was a verification and there is
  // no previous beacon to carry from.
  EXPECT_EQ(
      canonical(fixed),
      R"({"app_version":"1.0.23","disclosure":"full","encryption":true,"last_backup":null,)"
      R"("last_verify":{"completed_at":"2025-12-06T05:46:40+00:00","kind":"deep","result":"warning"},)"
      R"("machine":{"id":")" +
          status_beacon::sign::beacon_key_id(key) +
          R"(","name":"Office PC"},"os":"windows",)"
          R"("recovery":{"destinations":[],"emergency_kit":{"status":"not_configured"},)"
          R"("restore_drill":{"status":"not_configured"}},"schedule_hint":{"interval_minutes":60},"schema":1})");
  EXPECT_TRUE(member(*full, "generated_at")->s.ends_with("+00:00"));

  // The label and the interval are passed here too, yet neither may appear: the minimal level
  // drops them, along with the version, the system and the kind of verification.
  auto minimal = status_beacon::payload::build_beacon_payload(
      reader, BeaconTrigger{VerifyOutcome{false, verify_report::VerifyHealth::healthy, k_time}},
      records::BeaconPrivacyLevel::minimal, 60, std::string("Office PC"), nullptr, nullptr, key);
  ASSERT_TRUE(minimal.ok());
  fixed = *minimal;
  std::erase_if(fixed.members, [](const auto& m) { return m.first == "generated_at"; });
  EXPECT_EQ(canonical(fixed),
            R"({"disclosure":"minimal","encryption":true,"last_backup":null,)"
            R"("last_verify":{"completed_at":"2025-12-06T05:46:40+00:00","result":"healthy"},)"
            R"("machine":{"id":")" + status_beacon::sign::beacon_key_id(key) + R"("},"schema":1})");
}

TEST(BeaconPayload, ABackupSectionIsFreshAndTheOtherIsCarriedTrimmed) {
  restore_reader::RestoreReader reader;
  auto key = test_key();
  // Holds both sections, to show that the backup trigger replaces one and keeps the other. The
  // unknown member `note` must not survive.
  const json::Value previous = parse(
      R"({"last_verify":{"completed_at":"old","result":"healthy","kind":"light","note":1},)"
      R"("last_backup":{"completed_at":"x","result":"ok"}})");
  // The three numbers are the duration of 12 seconds, 3 files and 4096 bytes. The absent value at
  // the end is written as a null `snapshot_count`, not left out.
  BeaconBackupOutcome outcome{std::nullopt, BackupKind::incremental, {k_time.seconds, 5'000'000}, 12, 3, 4096,
                              std::nullopt};
  auto full = status_beacon::payload::build_beacon_payload(
      reader, BeaconTrigger{outcome}, records::BeaconPrivacyLevel::full, std::nullopt, std::nullopt,
      &previous, nullptr, key);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(canonical(*member(*full, "last_backup")),
            R"({"bytes":4096,"completed_at":"2025-12-06T05:46:40.005+00:00","duration_s":12,"files":3,)"
            R"("kind":"incremental","result":"ok","snapshot_count":null})");
  // The time "old" passes through unchanged, so a carried time is not parsed as a date.
  EXPECT_EQ(canonical(*member(*full, "last_verify")), R"({"completed_at":"old","kind":"light","result":"healthy"})");
  // Without an interval or a label the members are missing altogether, rather than null.
  EXPECT_EQ(member(*full, "schedule_hint"), nullptr);
  EXPECT_EQ(keys_of(*member(*full, "machine")), std::vector<std::string>{"id"});

  // A section is carried when it is an object whose `completed_at` and `result` are both strings;
  // the number 5 or a missing result turns the whole section into null. The other known members
  // keep their value whatever its type, as "files":"many" shows, and the minimal level drops them.
  // A previous document that is not an object carries nothing.
  struct Carry {
    const char* previous;
    records::BeaconPrivacyLevel level;
    const char* carried;
  } carries[] = {
      {R"({"last_backup":{"completed_at":"t","result":"ok","kind":"full","files":"many","note":1}})",
       records::BeaconPrivacyLevel::full,
       R"({"completed_at":"t","files":"many","kind":"full","result":"ok"})"},
      {R"({"last_backup":{"completed_at":"t","result":"ok","kind":"full","files":2}})",
       records::BeaconPrivacyLevel::minimal, R"({"completed_at":"t","result":"ok"})"},
      {R"({"last_backup":{"completed_at":"t"}})", records::BeaconPrivacyLevel::full, "null"},
      {R"({"last_backup":{"completed_at":5,"result":"ok"}})", records::BeaconPrivacyLevel::full,
       "null"},
      {R"({"last_backup":[]})", records::BeaconPrivacyLevel::full, "null"},
      {R"([1])", records::BeaconPrivacyLevel::full, "null"},
  };
  for (const auto& c : carries) {
    json::Value p = parse(c.previous);
    EXPECT_EQ(canonical(status_beacon::payload::carry_previous_section(&p, "last_backup", c.level)),
              c.carried)
        << c.previous;
  }
  EXPECT_EQ(canonical(status_beacon::payload::carry_previous_section(
                nullptr, "last_verify", records::BeaconPrivacyLevel::full)),
            "null");
}

TEST(BeaconPayload, MachineNameAndScheduleHintKeepTheirBounds) {
  restore_reader::RestoreReader reader;
  auto key = test_key();
  BeaconTrigger trigger{VerifyOutcome{true, verify_report::VerifyHealth::healthy, k_time}};
  // Builds a whole payload and gives the machine name in it, or nothing if there is none. The text
  // is copied out because `name` points into the local payload.
  auto name_of = [&](const std::optional<std::string>& label) -> std::optional<std::string> {
    auto p = *status_beacon::payload::build_beacon_payload(
        reader, trigger, records::BeaconPrivacyLevel::full, std::nullopt, label, nullptr, nullptr,
        key);
    const json::Value* name = member(*member(p, "machine"), "name");
    return name ? std::optional(name->s) : std::nullopt;
  };
  EXPECT_EQ(name_of(std::nullopt), std::nullopt);
  // A label made up of whitespace, the no-break space included, counts as no label.
  EXPECT_EQ(name_of(std::string(" \t\u00a0")), std::nullopt);
  EXPECT_EQ(name_of(std::string(70, 'n')), std::string(64, 'n'));
  // The limit of 64 counts characters, not bytes. Each of these takes two bytes, so 70 of them are
  // 140 bytes and the cut leaves 128; a cut at 64 bytes would keep just 32.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 64; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(name_of(wide), cut);
  // Both ends of the range are allowed: 1 minute and 525600 minutes, which is 365 days. Values
  // outside it leave the hint out without failing the payload.
  for (auto [interval, hinted] : std::vector<std::pair<std::optional<uint64_t>, bool>>{
           {0, false}, {1, true}, {525600, true}, {525601, false}, {std::nullopt, false}}) {
    auto p = *status_beacon::payload::build_beacon_payload(
        reader, trigger, records::BeaconPrivacyLevel::full, interval, std::nullopt, nullptr,
        nullptr, key);
    EXPECT_EQ(member(p, "schedule_hint") != nullptr, hinted) << interval.value_or(0);
  }
}

TEST(RecoveryPosture, DescribesThePlansDestinationsAndDrills) {
  test::ScratchDir scratch;
  ScopedEnv env{"QUORRELSTONE_APP_DATA_DIR", (scratch / "appdata").string()};
  restore_reader::RestoreReader reader;
  reader.path = scratch / "no-repository";
  // Without a plan there is nothing to protect, so the kit and the drill are "not_configured".
  // With a plan they become "unknown" and "never" below.
  EXPECT_EQ(canonical(posture_to_json(build_beacon_posture(reader, std::nullopt))),
            R"({"destinations":[],"emergency_kit":{"status":"not_configured"},"restore_drill":{"status":"not_configured"}})");

  file_history::plan_records::FileHistoryDefinition plan;
  plan.id = "p";
  plan.dest = "D:\\Backups";
  // The main destination is listed first and is not off site, while the replica follows it and is,
  // although both are of the local kind.
  plan.replica_destinations.push_back(destination_kind::local_destination("E:\\Copy"));
  RecoveryPosture posture = build_beacon_posture(reader, plan);
  EXPECT_EQ(canonical(posture_to_json(posture)),
            R"({"destinations":[{"immutable":false,"kind":"local","off_site":false},)"
            R"({"immutable":false,"kind":"local","off_site":true}],"emergency_kit":{"status":"unknown"},)"
            R"("restore_drill":{"status":"never"}})");

  // Drills found by the folder text among entries without a key, newest first.
  const std::string description = destination_kind::describe_destination(destination_kind::local_destination("D:\\Backups"));
  // Doubles the backslashes, because the text is placed inside JSON strings and must read back
  // exactly as the description.
  std::string escaped;
  for (char c : description) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  // The first entry matches once its outer spaces are trimmed, and the second is newer and failed.
  // The third has the latest date and passed but names a blank folder, so counting it would
  // wrongly turn the result into a pass.
  scratch.write("appdata/restore-drill-history.json",
                R"({"entries":[{"dest":"  )" + escaped + R"( ","tested_at":"2026-01-01T10:00:00Z","passed":true,"sample_count":1,"bytes":1},)"
                R"({"dest":")" + escaped + R"(","tested_at":"2026-02-01T10:00:00Z","passed":false,"sample_count":1,"bytes":1},)"
                R"({"dest":"   ","tested_at":"2027-01-01T10:00:00Z","passed":true,"sample_count":1,"bytes":1}]})");
  posture = build_beacon_posture(reader, plan);
  EXPECT_EQ(posture.restore_drill.status, RestoreDrillStatus::failed);
  // The time is written again in the +00:00 form, not copied with its Z.
  EXPECT_EQ(posture.restore_drill.tested_at, "2026-02-01T10:00:00+00:00");

  // One byte more than 4 MiB. A history that cannot be read gives "unknown", which must stay
  // distinct from "never", the answer when there is no history.
  scratch.write("appdata/restore-drill-history.json", std::string(4194305, ' '));
  EXPECT_EQ(build_beacon_posture(reader, plan).restore_drill.status, RestoreDrillStatus::unknown);
}

// A FIFO in place of the drill history is refused at once, as the settings documents are, instead
// of waiting for a writer that never comes. The read runs on a thread only so that a regression
// fails here rather than hanging the suite: the bound is a safety net, not a timing.
TEST(RecoveryPosture, AFifoInPlaceOfTheDrillHistoryIsRefusedAtOnce) {
  test::ScratchDir scratch;
  ScopedEnv env{"QUORRELSTONE_APP_DATA_DIR", (scratch / "appdata").string()};
  const std::filesystem::path fifo = scratch.fifo("appdata/restore-drill-history.json");
  auto loaded = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = loaded->get_future();
  // The thread has its own copy of the path and a share of the promise, so it does not lean on the
  // locals of the test.
  std::thread reader([fifo, loaded] {
    auto history = restore_drill::load_restore_drill_history(fifo);
    loaded->set_value(history.ok() ? "ok" : history.error().to_string());
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Release the blocked open so the thread can end, then fail.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening the write end lets the waiting open return, and closing it gives the reader end of
    // file. Without a writer the join below would hang. The non-blocking open fails if no reader
    // is there, hence the test of `fd`.
    if (fd >= 0) ::close(fd);
    reader.join();
    FAIL() << "reading the drill history waited on a FIFO";
  }
  // A thread must be joined before its object is destroyed, or the program is terminated.
  reader.join();
  EXPECT_EQ(done.get(),
            "restore-drill history is not one regular non-reparse file; preserving it for inspection");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// A written repository and an application data folder for whole updates.
struct UpdateFixture {
  // Members are built from top to bottom: the folder first, then the environment that points into
  // it, then the repository, and last the reader opened on it.
  test::ScratchDir scratch;
  ScopedEnv app{"QUORRELSTONE_APP_DATA_DIR", (scratch / "appdata").string()};
  // Clears the switch, so that a value set on the machine running the tests cannot turn updates
  // off.
  ScopedEnv enabled{"QUORRELSTONE_DISABLE_STATUS_BEACON", std::nullopt};
  test::RestoreFixture fixture{scratch / "repo", test::RepoFlavour::plain, {{"a.txt", {"alpha"}}}};
  restore_reader::RestoreReader reader = fixture.open();

  std::filesystem::path beacon_path() const { return scratch / "repo/status/beacon.json"; }
  std::filesystem::path latest_path() const { return scratch / "appdata/latest-status-beacon.json"; }
  std::filesystem::path key_path() const { return scratch / "appdata/beacon-signing-key.json"; }
  void settings(const std::string& json) const { scratch.write("appdata/settings.json", json); }
  // Runs an update as after a deep verification. No value means success; otherwise the result is
  // the warning text.
  std::optional<std::string> verify_update(verify_report::VerifyHealth health = verify_report::VerifyHealth::healthy) {
    auto warning = update_after_verify(reader, true, health);
    // Waits up to 60 seconds (6000 times 10 ms) for background sends to end, so that none is still
    // running when the test goes on to change the route or ends.
    for (int i = 0; i < 6000 && http::senders_in_flight() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return warning;
  }
};

TEST(BeaconUpdate, StoresASignedBeaconCachesItAndCarriesTheOtherSection) {
  UpdateFixture f;
  ASSERT_EQ(f.verify_update(), std::nullopt);
  std::string stored = test::read_text(f.beacon_path());
  // The cached copy must equal the stored beacon byte for byte, not just in meaning.
  EXPECT_EQ(test::read_text(f.latest_path()), stored);
  EXPECT_FALSE(stored.ends_with("\n"));
  // Loads the key that the update used. A newly made one would fail the check below as belonging
  // to a different machine.
  auto key = status_beacon::sign::load_or_create_beacon_signing_key();
  ASSERT_TRUE(key.ok());
  auto payload = check_existing_beacon(stored, key->public_key());
  ASSERT_TRUE(payload.ok()) << payload.error().to_string();
  // No backup has been reported yet, so there is nothing to carry and the section is null.
  EXPECT_EQ(member(*payload, "last_backup")->kind, Kind::null);
  EXPECT_EQ(member(*member(*payload, "last_verify"), "result")->s, "healthy");
  // The stored text is the envelope pretty-printed with sorted members.
  EXPECT_EQ(*status_beacon::sign::pretty_sorted_json(parse(stored)), stored);
  EXPECT_TRUE(stored.starts_with("{\n  \"beacon\": {\n    \"app_version\": \"1.0.23\",")) << stored;

  // A beacon written by a backup is carried into the next verification's beacon.
  ASSERT_EQ(update_status_beacon(f.reader, BeaconTrigger{BeaconBackupOutcome{std::nullopt, BackupKind::full, k_time,
                                                                              1, 2, 3, 4}}),
            std::nullopt);
  ASSERT_EQ(f.verify_update(verify_report::VerifyHealth::failed), std::nullopt);
  payload = check_existing_beacon(test::read_text(f.beacon_path()), key->public_key());
  ASSERT_TRUE(payload.ok());
  // The 1, 2, 3, 4 given to the backup outcome come back as duration, files, bytes and snapshot
  // count, unchanged by the verification that followed.
  EXPECT_EQ(canonical(*member(*payload, "last_backup")),
            R"({"bytes":3,"completed_at":"2025-12-06T05:46:40+00:00","duration_s":1,"files":2,"kind":"full",)"
            R"("result":"ok","snapshot_count":4})");
  EXPECT_EQ(member(*member(*payload, "last_verify"), "result")->s, "failed");

  // At minimal the carried section is trimmed.
  f.settings(R"({"status_beacon": "minimal"})");
  // The previous beacon was stored at the full level, so trimming must happen while carrying and
  // not just when a section is new.
  ASSERT_EQ(f.verify_update(), std::nullopt);
  payload = check_existing_beacon(test::read_text(f.beacon_path()), key->public_key());
  EXPECT_EQ(canonical(*member(*payload, "last_backup")), R"({"completed_at":"2025-12-06T05:46:40+00:00","result":"ok"})");
  EXPECT_EQ(member(*payload, "recovery"), nullptr);
}

TEST(BeaconUpdate, ReportsOnTheActivePlan) {
  UpdateFixture f;
  // The active plan is the second in the list, so taking the first would lose the interval and the
  // destination checked below.
  f.settings(R"({"active_definition_id": "second", "machine_label": "Desk", "file_history_definitions": [)"
             R"({"id": "first", "name": "One"},)"
             R"({"id": "second", "name": "Two", "dest": "/backups", "schedule_policy": {"interval_minutes": 90}}]})");
  ASSERT_EQ(f.verify_update(), std::nullopt);
  auto key = status_beacon::sign::load_or_create_beacon_signing_key();
  auto payload = check_existing_beacon(test::read_text(f.beacon_path()), key->public_key());
  ASSERT_TRUE(payload.ok()) << payload.error().to_string();
  EXPECT_EQ(canonical(*member(*payload, "schedule_hint")), R"({"interval_minutes":90})");
  EXPECT_EQ(member(*member(*payload, "machine"), "name")->s, "Desk");
  EXPECT_EQ(canonical(*member(*member(*payload, "recovery"), "destinations")),
            R"([{"immutable":false,"kind":"local","off_site":false}])");

  BeaconSettings settings = *parse_beacon_settings(test::read_text(f.scratch / "appdata/settings.json"));
  // An explicit id wins over the active one, and an id that is not found gives nothing instead of
  // falling back to the active plan.
  EXPECT_EQ(select_definition(settings, std::nullopt)->id, "second");
  EXPECT_EQ(select_definition(settings, std::string("first"))->id, "first");
  EXPECT_EQ(select_definition(settings, std::string("third")), std::nullopt);
  // With no active id and no explicit one, no plan is chosen, even though the list is not empty.
  settings.active_definition_id.reset();
  EXPECT_EQ(select_definition(settings, std::nullopt), std::nullopt);
}

TEST(BeaconUpdate, TheHubReceivesTheStoredBytesWithTheToken) {
  UpdateFixture f;
  // The certificate is signed by itself, so the connection relies on the copy given in the
  // settings. Its name is the host in the address.
  auto pinned = test::make_self_signed_certificate(test::make_test_key(), "hub.test", 1);
  test::TlsTestServer hub(pinned, test::TlsTestServer::response_with_status(200));
  // The port is known only once the server runs, so the route and the settings are built from it.
  // The route leads the test host name to the local machine.
  const std::string port = std::to_string(hub.port());
  // Time-outs far beyond the product's, so that a slow handshake on a loaded machine still
  // completes.
  http::set_test_route(
      http::TestRoute{{"hub.test:" + port + ":127.0.0.1:" + port}, "", std::chrono::seconds(60), std::chrono::seconds(60)});
  f.settings(R"({"status_beacon_hub": {"url": "https://hub.test:)" + port + R"(", "token": "tok-9", )" +
             R"("hub_tls_cert_der_b64": ")" + util::base64::encode(pinned.der) + "\"}}");
  auto warning = f.verify_update();
  // Comes after `verify_update` has waited for the sender, which still needs the route, and before
  // the assertion, so that a failure does not leave the route set for later tests.
  http::set_test_route(std::nullopt);
  ASSERT_EQ(warning, std::nullopt);
  auto got = hub.wait_for(1, std::chrono::seconds(60));
  // Exactly one request: a repeated send would fail here.
  ASSERT_EQ(got.size(), 1u);
  const std::string stored = test::read_text(f.beacon_path());
  // The body after the blank line is the stored text itself, so what the hub receives is what the
  // signature envelope was stored with.
  EXPECT_TRUE(got[0].bytes.ends_with("\r\n\r\n" + stored));
  EXPECT_NE(got[0].bytes.find("\r\nAuthorization: Bearer tok-9\r\n"), std::string::npos);
  EXPECT_TRUE(got[0].bytes.starts_with("POST /api/heartbeat HTTP/1.1\r\n"));
}

TEST(BeaconUpdate, OffDeletesTheBeaconWithoutAKeyAndTheSwitchTurnsEverythingOff) {
  {
    UpdateFixture f;
    f.settings(R"({"status_beacon": {"off": null}})");
    EXPECT_EQ(f.verify_update(), std::nullopt);  // no beacon yet: no failure
    // Turning the beacon off must not create a signing key as a side effect.
    EXPECT_FALSE(std::filesystem::exists(f.key_path()));
    // Empty settings bring back the full level, which gives the next step a beacon to delete.
    f.settings("{}");
    ASSERT_EQ(f.verify_update(), std::nullopt);
    ASSERT_TRUE(std::filesystem::exists(f.beacon_path()));
    std::string latest = test::read_text(f.latest_path());
    f.settings(R"({"status_beacon": "off"})");
    ASSERT_EQ(f.verify_update(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(f.beacon_path()));
    EXPECT_EQ(test::read_text(f.latest_path()), latest);  // neither written nor removed
  }
  {
    UpdateFixture f;
    // Declared after the fixture, so it takes the place of the cleared value there. An empty
    // string is enough: being set is what counts.
    ScopedEnv off{"QUORRELSTONE_DISABLE_STATUS_BEACON", std::string()};
    // Settings that cannot be parsed would give a warning, as in the next block; getting none
    // shows that the switch is obeyed first.
    f.settings("not json");
    EXPECT_EQ(f.verify_update(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(f.key_path()));
    EXPECT_FALSE(std::filesystem::exists(f.beacon_path()));
  }
  {
    UpdateFixture f;
    f.settings(R"({"status_beacon": "Full"})");
    auto warning = f.verify_update();
    ASSERT_TRUE(warning.has_value());
    // Just the start is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(warning->starts_with(
        "The backup status beacon was not changed because its privacy setting could not be read: json error: "))
        << *warning;
  }
}

TEST(BeaconUpdate, AStoredBeaconThatCannotBeTrustedStopsTheUpdateAndStays) {
  UpdateFixture f;
  ASSERT_EQ(f.verify_update(), std::nullopt);
  const std::string good = test::read_text(f.beacon_path());
  json::Value envelope = parse(good);
  // Changes a copy of the good envelope, so each case differs from a valid beacon in one respect
  // and can fail for that reason alone.
  auto with = [&](const std::function<void(json::Value&)>& change) {
    json::Value e = envelope;
    change(e);
    return *status_beacon::sign::pretty_sorted_json(e);
  };
  // Gives a reference into the envelope, so the caller can edit it in place. A missing member
  // throws, since a case that changed nothing would not test its refusal.
  auto sig_member = [](json::Value& e, std::string_view key) -> json::Value& {
    for (auto& m : e.members) {
      if (m.first == "sig") {
        for (auto& s : m.second.members) {
          if (s.first == key) return s.second;
        }
      }
    }
    throw std::runtime_error("no member");
  };
  auto other_key = test_key(1);
  const std::string other_public = util::base64::encode(other_key.public_key());
  // The cases follow the checks from unreadable text to a signature that does not verify. The
  // algorithm name is case-sensitive. "AAAA" is valid base64 but decodes to 3 bytes, while an
  // Ed25519 signature has 64. In the version case the first member of the first member is
  // `app_version`, as members are sorted; changing it leaves the envelope well formed but the
  // signature wrong. The last case is one byte over the 1048576-byte limit.
  struct Case {
    std::string stored;
    // Follows the common opening of the warning and is matched as a beginning, so parser details
    // may come after it.
    std::string message;
  } cases[] = {
      {"{\"beacon\": ", "existing status beacon is corrupt; preserving it for inspection: EOF while parsing"},
      {"[1, 2]", "existing status beacon has no payload"},
      {with([](json::Value& e) { std::erase_if(e.members, [](auto& m) { return m.first == "sig"; }); }),
       "existing status beacon has no signature envelope"},
      {with([&](json::Value& e) { sig_member(e, "alg").s = "ED25519"; }),
       "existing status beacon uses an unsupported signature algorithm"},
      {with([&](json::Value& e) { sig_member(e, "public_key").kind = Kind::null; }),
       "existing status beacon has no public key"},
      {with([&](json::Value& e) { sig_member(e, "public_key").s += "=="; }),
       "existing status beacon public key is malformed"},
      {with([&](json::Value& e) { sig_member(e, "public_key").s = other_public; }),
       "existing status beacon belongs to a different machine signing key"},
      {with([&](json::Value& e) { sig_member(e, "signature").kind = Kind::u64; }), "existing status beacon has no signature"},
      {with([&](json::Value& e) { sig_member(e, "signature").s[5] = '!'; }),
       "existing status beacon signature is malformed"},
      {with([&](json::Value& e) { sig_member(e, "signature").s = "AAAA"; }),
       "existing status beacon signature has the wrong length"},
      {with([](json::Value& e) { e.members[0].second.members[0].second.s = "1.0.24"; }),
       "existing status beacon signature does not verify; preserving it for inspection"},
      {std::string(1048577, ' '), "backend object status/beacon.json exceeds the 1048576-byte read limit"},
  };
  for (const auto& c : cases) {
    // Writes straight to the file, since the update itself would not store such content.
    std::ofstream(f.beacon_path(), std::ios::binary | std::ios::trunc) << c.stored;
    auto warning = f.verify_update();
    ASSERT_TRUE(warning.has_value()) << c.message;
    EXPECT_TRUE(warning->starts_with("The backup status beacon could not be updated: " + c.message)) << *warning;
    // The refused beacon must remain exactly as written, so that it can still be inspected.
    EXPECT_EQ(test::read_text(f.beacon_path()), c.stored);
  }
  // Reordered and re-indented members still verify: the signed bytes are recomputed.
  std::string compact = *status_beacon::sign::canonical_json_bytes(envelope);
  // This text has no indentation, unlike the stored form, yet its values are the same, so the
  // signature still holds.
  std::ofstream(f.beacon_path(), std::ios::binary | std::ios::trunc) << compact;
  EXPECT_EQ(f.verify_update(), std::nullopt);
  // A repository of an older format is read-only: the update says so and keeps the beacon.
  const std::string before = test::read_text(f.beacon_path());
  // Changes the version in the open reader alone; the files of the repository stay as they are.
  f.reader.captured_config.version = 1;
  auto warning = f.verify_update();
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(warning->starts_with("The backup status beacon could not be updated: ")) << *warning;
  EXPECT_EQ(test::read_text(f.beacon_path()), before);
}

TEST(LatestBeaconCache, KeepsTheLastBeaconUpToItsLimit) {
  test::ScratchDir scratch;
  // This folder does not exist yet, so the first call also shows that the cache creates it.
  ScopedEnv app{"QUORRELSTONE_APP_DATA_DIR", (scratch / "new/appdata").string()};
  ASSERT_TRUE(cache_latest_beacon("first").ok());
  // Exactly the limit is accepted; one byte more is refused below, and the earlier copy stays in
  // place.
  std::string exact(k_max_beacon_bytes, 'x');
  ASSERT_TRUE(cache_latest_beacon(exact).ok());
  EXPECT_EQ(test::read_text(scratch / "new/appdata/latest-status-beacon.json"), exact);
  auto refused = cache_latest_beacon(exact + "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "the signed status report is unexpectedly large; it was not cached");
  EXPECT_EQ(test::read_text(scratch / "new/appdata/latest-status-beacon.json"), exact);

  // The lookup gives a result that holds an optional: an unknown scope is a success without a
  // value, not an error.
  EXPECT_EQ(*cloud_beacon_cache::lookup("scope-a"), std::nullopt);
  // Removing an entry that is not there also succeeds, so callers need not look it up first.
  EXPECT_TRUE(cloud_beacon_cache::remove("scope-a").ok());
  ASSERT_TRUE(cloud_beacon_cache::store("scope-a", parse("1")).ok());
  ASSERT_TRUE(cloud_beacon_cache::store("scope-a", parse("2")).ok());
  // The second store replaced the first. One dereference opens the result, and the arrow opens the
  // optional inside it.
  EXPECT_EQ((*cloud_beacon_cache::lookup("scope-a"))->u, 2u);
  ASSERT_TRUE(cloud_beacon_cache::remove("scope-a").ok());
  EXPECT_EQ(*cloud_beacon_cache::lookup("scope-a"), std::nullopt);
}

}  // namespace
}  // namespace qs::status_beacon
