// The backup plan records: the enumerations' two forms and their messages, the sources,
// exclusions, hooks, schedules, policies and the plan record in keyed and positional form,
// their defaults and their writers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_history/plan_record.h"

namespace qs::records::plan_records {
namespace {

using records::schedule_records::ImageScheduleCalendar;
using records::schedule_records::ScheduleTemplate;
using records::schedule_records::SchedulePolicyConfig;
using records::schedule_records::TierCadence;
using records::schedule_records::Weekday;

// "ok", or the reader's message without its position.
template <class T>
std::string msg(std::string_view doc) {
  // The whole text has to be one document, so anything but whitespace after the value turns up
  // here as an error message.
  auto r = json::parse_document<T>(doc);
  return r.ok() ? std::string("ok") : r.error().json_error()->description;
}

// Records a failure without stopping the test and hands back a default value, so later checks
// still run. The streamed text, including the call to error(), is evaluated only when the check
// fails.
template <class T>
T read(std::string_view doc) {
  auto r = json::parse_document<T>(doc);
  EXPECT_TRUE(r.ok()) << doc << ": " << r.error().to_string();
  return r.ok() ? std::move(r).value() : T{};
}

// Gives the writer's output without spaces or line breaks, so tests can compare exact text, key
// order included.
template <class T>
std::string compact(const T& v) {
  return json::to_json(v);
}

// ---------------------------------------------------------------- enumerations

TEST(PlanEnumerations, StringAndMapFormsAndTheirMessages) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  const Case cases[] = {
      {R"("gfs")", "ok"},
      {R"("\u0067fs")", "ok"},
      {R"( { "gfs" : null } )", "ok"},
      {R"("GFS")", "unknown variant `GFS`, expected one of `time_machine`, `gfs`, "
                   "`differential_set`, `incremental_set`, `incrementals_forever`, `custom`"},
      {R"(" gfs")", "unknown variant ` gfs`, expected one of `time_machine`, `gfs`, "
                    "`differential_set`, `incremental_set`, `incrementals_forever`, `custom`"},
      {"0", "expected value"},
      {"1", "expected value"},
      {"null", "expected value"},
      {"[]", "expected value"},
      {"", "EOF while parsing a value"},
      {"{}", "expected value"},
      {R"({"gfs":{}})", "invalid type: map, expected unit"},
      {R"({"gfs":1})", "invalid type: integer `1`, expected unit"},
      {R"({"gfs":nul})", "expected ident"},
      {R"({"gfs":null,})", "expected value"},
      {R"({"gfs":null,"custom":null})", "expected value"},
      {R"({"gfs":null)", "EOF while parsing an object"},
      {R"({1:null})", "key must be a string"},
      {R"({)", "EOF while parsing an object"},
      {R"({"gfs")", "EOF while parsing an object"},
      {R"({"gfs" null})", "expected `:`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msg<ScheduleTemplate>(c.doc), c.expected) << c.doc;
  }
  EXPECT_EQ(read<ScheduleTemplate>(R"({"gfs":null})"), ScheduleTemplate::gfs);
}

TEST(PlanEnumerations, ExpectedListsAndPositions) {
  // With three or more variants the message says "expected one of" and lists them. With exactly
  // two it joins them with "or", as the next checks show. A prefix such as skip does not match
  // skip_root.
  EXPECT_EQ(msg<SourceMissingPolicy>(R"("skip")"),
            "unknown variant `skip`, expected one of `skip_root`, `warn`, `fail_run`");
  EXPECT_EQ(msg<CloudPlaceholderMode>(R"("x")"),
            "unknown variant `x`, expected `warn_only` or `materialize_for_backup`");
  EXPECT_EQ(msg<RetentionMode>(R"("Count")"), "unknown variant `Count`, expected `count` or `age`");
  // Checks the full text with its position. Columns count from 1: the brace is column 1, the
  // quoted name fills 3 to 13, the colon is at 15 and the offending 0 at 17.
  auto r = json::parse_document<CloudPlaceholderMode>(R"({ "warn_only" : 0 })");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "json error: invalid type: integer `0`, expected unit at line 1 column 17");
}

// A weekday inside `depth` nested lists, each list taking one nesting level as record lists do.
bool read_nested_weekday(json::Reader& r, int depth) {
  // The innermost step reads the value itself, in whichever of its two forms the document uses.
  if (depth == 0) {
    Weekday d{};
    return json::Codec<Weekday>::read(r, d);
  }
  // The list needs an element type, but the callback ignores its int and passes the reader on, so
  // just the nesting matters.
  std::vector<int> unused;
  return json::read_list(r, unused,
                         [depth](json::Reader& rr, int&) { return read_nested_weekday(rr, depth - 1); });
}

TEST(PlanEnumerations, MapFormCountsOneNestingLevel) {
  // Wraps a value in 127 lists, the deepest nesting that still leaves a plain string readable.
  auto doc = [](std::string_view value) {
    return std::string(127, '[') + std::string(value) + std::string(127, ']');
  };
  const std::string string_doc = doc(R"("mon")");
  const std::string map_doc = doc(R"({"mon":null})");
  // With 126 lists the object form brings the total to 127 levels, the same depth as the string
  // inside 127 lists.
  const std::string shallower_doc = std::string(126, '[') + R"({"mon":null})" + std::string(126, ']');
  json::Reader string_form(string_doc);
  EXPECT_TRUE(read_nested_weekday(string_form, 127)) << string_form.error_message();
  // 127 lists plus the object make 128 levels, one too many. The depth argument must equal the
  // number of brackets, or the helper would expect a weekday where a list stands.
  json::Reader map_form(map_doc);
  EXPECT_FALSE(read_nested_weekday(map_form, 127));
  EXPECT_EQ(map_form.error_message(), "recursion limit exceeded");
  json::Reader shallower(shallower_doc);
  EXPECT_TRUE(read_nested_weekday(shallower, 126)) << shallower.error_message();
}

TEST(PlanEnumerations, NamesMatchedOutsideAReader) {
  // The same name tables serve callers that hold a plain string and no reader; the result is
  // dereferenced here because the name is known to match.
  EXPECT_EQ(*match_exclusion_preset_name("downloads"), ExclusionPreset::downloads);
  EXPECT_EQ(*records::schedule_records::parse_weekday_name("sun"), Weekday::sun);
  // A failed lookup carries a JSON error with the same wording a document would give, so callers
  // can report both alike.
  auto bad = records::schedule_records::parse_weekday_name("Monday");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().json_error()->description,
            "unknown variant `Monday`, expected one of `mon`, `tue`, `wed`, `thu`, `fri`, `sat`, "
            "`sun`");
  EXPECT_EQ(read<Weekday>(R"({"sun":null})"), Weekday::sun);
  // The storage budget enumeration lives in another namespace but follows the same two-form rule
  // and the same message wording.
  EXPECT_EQ(
      read<destination_kind::storage_budget::StorageBudgetEnforcement>(R"({"preview_only":null})"),
      destination_kind::storage_budget::StorageBudgetEnforcement::preview_only);
  EXPECT_EQ(msg<destination_kind::storage_budget::StorageBudgetEnforcement>(R"("Off")"),
            "unknown variant `Off`, expected one of `off`, `preview_only`, `apply_safe_cleanup`");
}

// ---------------------------------------------------------------- sources

TEST(BackupSources, RootDefaultsAndWriter) {
  // Gives the three required members and an unknown nested key, so everything checked afterwards
  // comes from defaults.
  auto root = read<file_history::plan_records::BackupSourceRoot>(
      R"({"id":"r","display_label":"L","root_path":"C:\\D","x":{"y":[1]}})");
  EXPECT_EQ(root.platform_kind, SourcePlatformKind::custom_folder);
  EXPECT_EQ(root.missing_policy, SourceMissingPolicy::fail_run);
  EXPECT_EQ(root.restore_prefix_policy, RestorePrefixPolicy::source_label);
  EXPECT_FALSE(root.platform_identity || root.remote_ssh_source ||
               root.source_consistency_preference || root.exclusion_policy);
  // The four absent optionals leave no key at all, while the enumerations are written even when
  // they hold their defaults.
  EXPECT_EQ(compact(root),
            R"({"id":"r","display_label":"L","root_path":"C:\\D","platform_kind":"custom_folder",)"
            R"("missing_policy":"fail_run","restore_prefix_policy":"source_label"})");
  // Three elements are enough in positional form too, since the other seven have defaults or are
  // optional.
  EXPECT_EQ(read<file_history::plan_records::BackupSourceRoot>(R"(["r","L","C:\\D"])"), root);
}

TEST(BackupSources, ReadingRules) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  // The id is the one member a source set needs. A repeated key is refused even though the two
  // values differ, so neither the first nor the last wins.
  const Case set_cases[] = {
      {R"({"id":"s"})", "ok"},
      {R"({})", "missing field `id`"},
      {R"([])", "invalid length 0, expected struct BackupSourceSet with 3 elements"},
      {R"(["s",[],false,1])", "trailing characters"},
      {R"(null)", "invalid type: null, expected struct BackupSourceSet"},
      {R"({"id":"s","id":"t"})", "duplicate field `id`"},
  };
  for (const Case& c : set_cases)
    EXPECT_EQ(msg<file_history::plan_records::BackupSourceSet>(c.doc), c.expected) << c.doc;
  // Ten elements are accepted and an eleventh is refused. Null is fine for an optional such as
  // platform_identity but not for missing_policy: a default covers a missing key, not an explicit
  // null, and enumerations answer null with "expected value".
  const Case root_cases[] = {
      {R"(["r","L"])", "invalid length 2, expected struct BackupSourceRoot with 10 elements"},
      {R"(["r","L","p","home",null,null,"warn",null,"none",null,1])", "trailing characters"},
      {R"(["r","L","p","custom_folder",null,null,"fail_run",null,"none",null])", "ok"},
      {R"({"id":"r","display_label":"L","root_path":"p","platform_identity":null})", "ok"},
      {R"({"id":"r","display_label":"L","root_path":"p","missing_policy":null})",
       "expected value"},
      {R"({"id":"r","display_label":"L","root_path":"p","platform_kind":"home_dir"})",
       "unknown variant `home_dir`, expected one of `home`, `fixed_drive`, `external_drive`, "
       "`network_mount`, `removable`, `custom_folder`"},
      {R"({"id":"r","display_label":"L","root_path":3})", "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : root_cases)
    EXPECT_EQ(msg<file_history::plan_records::BackupSourceRoot>(c.doc), c.expected) << c.doc;
  // The profile comes first in positional form but has a default, so a lone "sftp" still lacks the
  // endpoint and reports length 1. In keyed form the endpoint is the single required member.
  const Case ssh_cases[] = {
      {R"({"endpoint":"h"})", "ok"},
      {R"({"root":"/x"})", "missing field `endpoint`"},
      {R"(["sftp"])", "invalid length 1, expected struct RemoteSshSource with 7 elements"},
      {R"({"endpoint":"h","profile":"ssh"})",
       "unknown variant `ssh`, expected `sftp` or `remote_mac`"},
      {R"(7)", "invalid type: integer `7`, expected struct RemoteSshSource"},
  };
  for (const Case& c : ssh_cases)
    EXPECT_EQ(msg<file_history::plan_records::RemoteSshSource>(c.doc), c.expected) << c.doc;
}

TEST(BackupSources, OptionalMembersAreLeftOutWhenAbsent) {
  auto ssh = read<file_history::plan_records::RemoteSshSource>(R"({"endpoint":"h"})");
  EXPECT_EQ(ssh.root, "");
  // An empty root is still written, because it is a plain string and not an optional. Members with
  // no value are left out, so four of the seven appear.
  EXPECT_EQ(compact(ssh), R"({"profile":"sftp","endpoint":"h","root":"","known_hosts_strategy":"strict"})");
  // No member of the identity is required, so an empty array reads as an empty record and is
  // written back as an empty object.
  EXPECT_EQ(compact(read<file_history::plan_records::BackupSourcePlatformIdentity>("[]")), "{}");
  EXPECT_EQ(compact(read<file_history::plan_records::BackupSourcePlatformIdentity>(
                R"({"unc_share":"\\\\s\\x"})")),
            R"({"unc_share":"\\\\s\\x"})");
  // Mixes forms on purpose: an empty identity object, an enumeration as an object and a positional
  // exclusion policy with its first three elements.
  auto root = read<file_history::plan_records::BackupSourceRoot>(
      R"({"id":"r","display_label":"L","root_path":"p","platform_identity":{},)"
      R"("source_consistency_preference":{"live":null},"exclusion_policy":[true,[],[]]})");
  // Whatever form was read, the writer uses names for members and strings for variants. The
  // identity is present though empty, so its key is kept with an empty object, and the four
  // elements missing from the policy are filled in.
  EXPECT_EQ(compact(root),
            R"({"id":"r","display_label":"L","root_path":"p","platform_kind":"custom_folder",)"
            R"("platform_identity":{},"missing_policy":"fail_run","source_consistency_preference":"live",)"
            R"("restore_prefix_policy":"source_label","exclusion_policy":{"enabled":true,"presets":[],)"
            R"("custom_patterns":[],"include_patterns":[],"honor_os_backup_exclusions":false,)"
            R"("cloud_placeholder_mode":"warn_only","evict_materialized_cloud_placeholders":false}})");
}

// ---------------------------------------------------------------- exclusions

TEST(ExclusionPolicy, ReadingRules) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  // The first three members are required and the other four have defaults, so three elements pass
  // and two do not. After the seventh element a further value gives "trailing characters", while a
  // comma followed directly by the bracket gives "trailing comma". The repeated enabled has the
  // same value as the first and is still refused.
  const Case cases[] = {
      {R"({"enabled":false,"presets":[],"custom_patterns":[]})", "ok"},
      {R"({})", "missing field `enabled`"},
      {R"({"enabled":true,"custom_patterns":[]})", "missing field `presets`"},
      {R"({"enabled":true,"presets":[],"custom_patterns":[],"enabled":true})",
       "duplicate field `enabled`"},
      {R"([true,["temp_dirs"],[]])", "ok"},
      {R"([true,[]])", "invalid length 2, expected struct BackupExclusionPolicy with 7 elements"},
      {R"([true,[],[],[],false,"warn_only",false,1])", "trailing characters"},
      {R"([true,[],[],[],false,"warn_only",false,])", "trailing comma"},
      {R"({"enabled":true,"presets":["TEMP_DIRS"],"custom_patterns":[]})",
       "unknown variant `TEMP_DIRS`, expected one of `cache_dirs`, `temp_dirs`, `recycle_bin`, "
       "`downloads`, `windows_update_cache`"},
      {R"({"enabled":true,"presets":[],"custom_patterns":[null]})",
       "invalid type: null, expected a string"},
      {R"({"enabled":true,"presets":[],"custom_patterns":[],"cloud_placeholder_mode":null})",
       "expected value"},
      {R"("x")", "invalid type: string \"x\", expected struct BackupExclusionPolicy"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg<BackupExclusionPolicy>(c.doc), c.expected) << c.doc;
}

TEST(ExclusionPolicy, KeepsListsAsReadAndWritesEveryKey) {
  // Repeated presets, padded patterns and empty patterns are all kept. Any clean-up has to happen
  // after reading, so that a stored plan is not changed just by being loaded.
  auto p = read<BackupExclusionPolicy>(
      R"({"enabled":true,"x":{"a":[1,{}]},"presets":["downloads","downloads"],)"
      R"("custom_patterns":["  *.tmp ",""],"cloud_placeholder_mode":{"materialize_for_backup":null}})");
  EXPECT_EQ(p.presets.size(), 2u);
  EXPECT_EQ(p.custom_patterns, (std::vector<std::string>{"  *.tmp ", ""}));
  EXPECT_EQ(p.cloud_placeholder_mode, CloudPlaceholderMode::materialize_for_backup);
  // The default policy is switched off but already lists its presets. Downloads is not among them,
  // so enabling the policy as it stands does not select that preset.
  EXPECT_EQ(compact(default_backup_exclusion_policy()),
            R"({"enabled":false,"presets":["cache_dirs","temp_dirs","recycle_bin","windows_update_cache"],)"
            R"("custom_patterns":[],"include_patterns":[],"honor_os_backup_exclusions":false,)"
            R"("cloud_placeholder_mode":"warn_only","evict_materialized_cloud_placeholders":false})");
  // The placeholder mode was read from an object and is written as a string, yet the record that
  // comes back must be equal.
  EXPECT_EQ(read<BackupExclusionPolicy>(compact(p)), p);
}

// ---------------------------------------------------------------- hooks and task chain

TEST(HooksAndTaskChain, DefaultsAndForms) {
  // Neither an object nor an array needs any member here, so both empty forms must equal a
  // default-constructed command.
  EXPECT_EQ(read<BackupHookCommand>("{}"), BackupHookCommand{});
  EXPECT_EQ(read<BackupHookCommand>("[]"), BackupHookCommand{});
  // A short array sets the leading members and leaves the rest alone, so the timeout stays at 300
  // seconds.
  auto c = read<BackupHookCommand>(R"([true,"backup.cmd"])");
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.command, "backup.cmd");
  EXPECT_EQ(c.timeout_seconds, 300u);
  EXPECT_EQ(read<BackupHooksConfig>("{}"), BackupHooksConfig{});
  EXPECT_EQ(read<FileHistoryTaskChainConfig>("{}"), FileHistoryTaskChainConfig{});
  // Definition ids are plain strings to the reader: repeats stay, order stays, and nothing checks
  // that a plan with such an id exists.
  auto chain = read<FileHistoryTaskChainConfig>(R"({"run_before_definition_ids":["a","a","zz"]})");
  EXPECT_EQ(chain.run_before_definition_ids, (std::vector<std::string>{"a", "a", "zz"}));
  EXPECT_EQ(compact(BackupHookCommand{}),
            R"({"enabled":false,"command":"","args":[],"timeout_seconds":300})");

  struct Case {
    const char* doc;
    const char* expected;
  };
  // Four elements make up a command, so the fifth is surplus. A negative timeout is an invalid
  // value and a fractional one an invalid type; 18446744073709551615 is 2^64 - 1 and still fits.
  const Case cases[] = {
      {R"([true,"x",[],300,1])", "trailing characters"},
      {R"({"timeout_seconds":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"timeout_seconds":12.5})", "invalid type: floating point `12.5`, expected u64"},
      {R"({"timeout_seconds":18446744073709551615})", "ok"},
      {R"({"args":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"a","command":"a"})", "duplicate field `command`"},
  };
  for (const Case& c2 : cases) EXPECT_EQ(msg<BackupHookCommand>(c2.doc), c2.expected) << c2.doc;
  // A hook may be left out of the configuration, but null is not accepted in its place.
  EXPECT_EQ(msg<BackupHooksConfig>(R"({"pre_backup":null})"),
            "invalid type: null, expected struct BackupHookCommand");
  EXPECT_EQ(msg<FileHistoryTaskChainConfig>("true"),
            "invalid type: boolean `true`, expected struct FileHistoryTaskChainConfig");
}

// ---------------------------------------------------------------- schedule

TEST(SchedulePolicy, ReadingRulesAndWriter) {
  // The interval is the one required member, so this is the smallest object that reads.
  auto s = read<SchedulePolicyConfig>(R"({"interval_minutes":30})");
  EXPECT_EQ(s.template_, ScheduleTemplate::time_machine);
  EXPECT_FALSE(s.full_interval_minutes || s.differential_interval_minutes ||
               s.incremental_interval_minutes || s.calendar || s.change_trigger_min_bytes);
  // These two flags default to true, unlike the other flags of the record, so a missing key must
  // not be taken for false.
  EXPECT_TRUE(s.run_when_source_reappears && s.run_when_destination_reappears);
  EXPECT_EQ(read<SchedulePolicyConfig>("[45]").interval_minutes, 45u);
  // Absent values are written as null here, whereas a source root leaves such keys out. The C++
  // member is template_ because template is a keyword; the JSON key has no underscore.
  EXPECT_EQ(compact(s),
            R"({"interval_minutes":30,"template":"time_machine","full_interval_minutes":null,)"
            R"("differential_interval_minutes":null,"incremental_interval_minutes":null,"calendar":null,)"
            R"("change_triggered":false,"change_trigger_min_bytes":null,"run_when_source_reappears":true,)"
            R"("run_when_destination_reappears":true,"missed_run_policy":"run_when_available",)"
            R"("prompt_before_run":false})");
  struct Case {
    const char* doc;
    const char* expected;
  };
  // An empty array fails where an array with just the interval passes. The long array fills all
  // twelve places and adds one more.
  const Case cases[] = {
      {R"({"template":"gfs"})", "missing field `interval_minutes`"},
      {"[]", "invalid length 0, expected struct SchedulePolicyConfig with 12 elements"},
      {"[1,\"gfs\",null,null,null,null,false,null,true,true,\"run_when_available\",false,1]",
       "trailing characters"},
      {R"({"interval_minutes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"interval_minutes":1,"missed_run_policy":"skip"})",
       "unknown variant `skip`, expected `run_when_available` or `skip_until_next_interval`"},
      {"null", "invalid type: null, expected struct SchedulePolicyConfig"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg<SchedulePolicyConfig>(c.doc), c.expected) << c.doc;
}

TEST(SchedulePolicy, TierCadenceForms) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  // The kind may stand anywhere in an object. Extra members beside "off" are ignored in keyed
  // form, but in an array they are refused. Array lengths are counted after the kind, so
  // ["weekly",2] reports 1 of 2. An empty array has no kind and gets the missing-field message.
  // Weekday is limited by its 8-bit type, so 300 fails, while a minute of 5000 is accepted
  // although a day has 1440.
  const Case cases[] = {
      {R"({"minute_of_day":540,"kind":"daily"})", "ok"},
      {R"({"kind":"Daily","minute_of_day":540})",
       "unknown variant `Daily`, expected one of `off`, `daily`, `weekdays`, `weekly`, "
       "`monthly_nth_weekday`"},
      {R"({"kind":"daily"})", "missing field `minute_of_day`"},
      {R"({"minute_of_day":540})", "missing field `kind`"},
      {R"({"kind":"off","minute_of_day":5})", "ok"},
      {R"({"kind":"off","kind":"off"})", "duplicate field `kind`"},
      {R"(["weekly",2,540])", "ok"},
      {R"(["off"])", "ok"},
      {R"(["off",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["weekly",2])",
       "invalid length 1, expected struct variant TierCadence::Weekly with 2 elements"},
      {"[]", "missing field `kind`"},
      {R"("daily")", "invalid type: string \"daily\", expected internally tagged enum TierCadence"},
      {"null", "invalid type: null, expected internally tagged enum TierCadence"},
      {R"({"kind":"weekly","weekday":300,"minute_of_day":1})",
       "invalid value: integer `300`, expected u8"},
      {R"({"kind":"daily","minute_of_day":5000})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg<TierCadence>(c.doc), c.expected) << c.doc;
  // After the kind come weekday and minute, in that order. The writer goes back to the keyed form
  // with the kind first.
  auto weekly = read<TierCadence>(R"(["weekly",2,540])");
  EXPECT_EQ(compact(weekly), R"({"kind":"weekly","weekday":2,"minute_of_day":540})");
  EXPECT_EQ(compact(read<TierCadence>(R"(["off"])")), R"({"kind":"off"})");
  // The out-of-range minute is also written back unchanged, so neither direction clamps it.
  EXPECT_EQ(compact(read<TierCadence>(R"({"kind":"daily","minute_of_day":5000})")),
            R"({"kind":"daily","minute_of_day":5000})");
  // Each of the three tiers needs a value in both forms; a tier that is not scheduled is given as
  // "off", not left out.
  EXPECT_EQ(msg<ImageScheduleCalendar>(R"([["off"],["off"]])"),
            "invalid length 2, expected struct ImageScheduleCalendar with 3 elements");
  EXPECT_EQ(msg<ImageScheduleCalendar>(R"({"full":["off"],"incremental":["off"]})"),
            "missing field `differential`");
  // Three different kinds in one calendar, from no members to three, check that each tier keeps
  // its own shape through a write and a read.
  auto cal = read<ImageScheduleCalendar>(R"([["off"],["daily",1],["monthly_nth_weekday",0,7,1440]])");
  EXPECT_EQ(read<ImageScheduleCalendar>(compact(cal)), cal);
}

// ---------------------------------------------------------------- policies

TEST(RunPolicies, DefaultsOfEmptyRecordsAndOfMissingKeys) {
  // For retention an empty record and the default policy are the same, in either form. That does
  // not hold for the network policy further down.
  EXPECT_EQ(read<RetentionPolicyConfig>("{}"), default_retention_policy());
  EXPECT_EQ(read<RetentionPolicyConfig>("[]"), default_retention_policy());
  // The two leading elements replace their defaults and the rest stay, as the 30 days show.
  auto r = read<RetentionPolicyConfig>(R"(["all_backup_sets",12])");
  EXPECT_EQ(r.retention_scope, RetentionScope::all_backup_sets);
  EXPECT_EQ(r.keep_all_within_hours, 12u);
  EXPECT_EQ(r.daily_within_days, 30u);
  EXPECT_EQ(read<BackupLaptopPolicy>("{}"), default_laptop_policy());
  // Charging is allowed by default even though the policy's other flags start out false, so an
  // explicit false has to be told apart from a missing key.
  auto l = read<BackupLaptopPolicy>("[true]");
  EXPECT_TRUE(l.enabled && l.allow_when_charging);
  EXPECT_FALSE(read<BackupLaptopPolicy>(R"({"allow_when_charging":false})").allow_when_charging);
  // An empty network object is not the default network policy: missing flags read as false, while
  // the default policy sets these two to true. Which one applies depends on whether the record
  // itself was present, so the two must not be merged.
  auto n = read<BackupNetworkPolicy>("{}");
  EXPECT_FALSE(n.avoid_limited_connectivity || n.pause_on_network_change);
  EXPECT_TRUE(default_network_policy().avoid_limited_connectivity &&
              default_network_policy().pause_on_network_change);
  EXPECT_EQ(read<BackupNetworkPolicy>(R"({"disallowed_action":{"cancel":null}})").disallowed_action,
            NetworkPolicyAction::cancel);
  // None of the overrides is required, and absent ones are written as null so the keys stay
  // visible.
  EXPECT_EQ(compact(read<BackupPerformanceOverrides>("{}")),
            R"({"pack_target_bytes":null,"upload_inflight":null,"concurrency_limit":null})");
}

TEST(RunPolicies, ReadingFailures) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  // Counts take whole, non-negative numbers without quotes and do not accept null, even though
  // each has a default. The long array holds the record's fifteen elements and one more.
  const Case retention[] = {
      {R"({"full_keep_count":null})", "invalid type: null, expected u64"},
      {R"({"full_keep_count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"full_keep_count":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"full_keep_count":"3"})", "invalid type: string \"3\", expected u64"},
      {R"({"retention_scope":"ALL_BACKUP_SETS"})",
       "unknown variant `ALL_BACKUP_SETS`, expected one of `current_definition`, "
       "`matching_backup_sets`, `all_backup_sets`"},
      {R"({"purge_before_backup":true,"purge_before_backup":true})",
       "duplicate field `purge_before_backup`"},
      {"[\"all_backup_sets\",1,1,\"count\",1,1,\"count\",1,1,\"age\",1,1,false,false,1,1]",
       "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct RetentionPolicyConfig"},
  };
  for (const Case& c : retention) EXPECT_EQ(msg<RetentionPolicyConfig>(c.doc), c.expected) << c.doc;
  // The percentage is held in 8 bits, so 256 is one too many and a negative value is refused with
  // the same message. Quiet-hours days may be null, but a single day must still be wrapped in a
  // list. Twelve elements are allowed; the thirteenth is refused.
  const Case laptop[] = {
      {R"({"pause_below_percent":256})", "invalid value: integer `256`, expected u8"},
      {R"({"pause_below_percent":-5})", "invalid value: integer `-5`, expected u8"},
      {R"({"quiet_hours_days":["monday"]})",
       "unknown variant `monday`, expected one of `mon`, `tue`, `wed`, `thu`, `fri`, `sat`, `sun`"},
      {R"({"quiet_hours_days":"mon"})", "invalid type: string \"mon\", expected a sequence"},
      {R"({"quiet_hours_days":null})", "ok"},
      {R"({"quiet_hours_start":5})", "invalid type: integer `5`, expected a string"},
      {"[false,false,true,null,false,false,false,false,null,null,null,null,1]",
       "trailing characters"},
      {"null", "invalid type: null, expected struct BackupLaptopPolicy"},
  };
  for (const Case& c : laptop) EXPECT_EQ(msg<BackupLaptopPolicy>(c.doc), c.expected) << c.doc;
  // The network lists may be missing, which gives empty lists, but they may not be null. The array
  // shows nine elements followed by one too many.
  const Case network[] = {
      {R"({"allowed_wifi_ssids":null})", "invalid type: null, expected a sequence"},
      {R"({"allowed_wifi_ssids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"disallowed_action":"Pause"})",
       "unknown variant `Pause`, expected one of `skip`, `pause`, `cancel`"},
      {"[true,false,false,false,[],[],false,false,\"skip\",1]", "trailing characters"},
  };
  for (const Case& c : network) EXPECT_EQ(msg<BackupNetworkPolicy>(c.doc), c.expected) << c.doc;
  EXPECT_EQ(msg<BackupPerformanceOverrides>(R"({"upload_inflight":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(msg<BackupPerformanceOverrides>("null"),
            "invalid type: null, expected struct BackupPerformanceOverrides");
}

TEST(RunPolicies, Writers) {
  // Compares the full text because it fixes the default numbers as well as the key order; a change
  // to either shows up here.
  EXPECT_EQ(compact(default_retention_policy()),
            R"({"retention_scope":"matching_backup_sets","keep_all_within_hours":24,"daily_within_days":30,)"
            R"("full_retention_mode":"count","full_keep_count":3,"full_keep_days":90,)"
            R"("differential_retention_mode":"count","differential_keep_count":6,"differential_keep_days":45,)"
            R"("incremental_retention_mode":"count","incremental_keep_count":30,"incremental_keep_days":30,)"
            R"("purge_before_backup":false,"free_space_purge_enabled":false,"free_space_threshold_gb":50})");
  // Of the absent optionals, the quiet-hours days are the one left out completely; the others are
  // written as null.
  BackupLaptopPolicy l;
  EXPECT_EQ(compact(l),
            R"({"enabled":false,"avoid_battery":false,"allow_when_charging":true,"pause_below_percent":null,)"
            R"("avoid_low_power_mode":false,"prevent_sleep":false,"wake_for_scheduled_backup":false,)"
            R"("low_cpu_priority":false,"bandwidth_limit_kbps":null,"quiet_hours_start":null,"quiet_hours_end":null})");
  // Once days are set their key comes last. The closing brace is part of the searched text to
  // prove that nothing follows.
  l.quiet_hours_days = std::vector<Weekday>{Weekday::mon, Weekday::fri};
  EXPECT_NE(compact(l).find(R"("quiet_hours_end":null,"quiet_hours_days":["mon","fri"]})"),
            std::string::npos);
  EXPECT_EQ(compact(default_network_policy()),
            R"({"enabled":false,"avoid_metered":false,"avoid_limited_connectivity":true,"ethernet_only":false,)"
            R"("allowed_wifi_ssids":[],"blocked_wifi_ssids":[],"require_network_identity":false,)"
            R"("pause_on_network_change":true,"disallowed_action":"skip"})");
}

// ---------------------------------------------------------------- storage budget

TEST(StorageBudget, ReadingRulesAndWriter) {
  using destination_kind::storage_budget::StorageBudgetPolicy;
  // Unlike the retention and network policies, a storage budget cannot be empty: enabled has no
  // default when the record is present.
  EXPECT_EQ(msg<StorageBudgetPolicy>("{}"), "missing field `enabled`");
  EXPECT_EQ(msg<StorageBudgetPolicy>(R"({"Enabled":true})"), "missing field `enabled`");
  // Three elements report length 4 because pricing_profile at index 3 falls back to its default,
  // which leaves the minimum number of restore points at index 4 as the first gap.
  EXPECT_EQ(msg<StorageBudgetPolicy>("[false,null,null]"),
            "invalid length 4, expected struct StorageBudgetPolicy with 9 elements");
  EXPECT_EQ(msg<StorageBudgetPolicy>("null"), "invalid type: null, expected struct StorageBudgetPolicy");
  // Leaves out the pricing profile and the two nullable members, so the read succeeds on required
  // members alone and the profile comes from its default.
  auto p = read<StorageBudgetPolicy>(
      R"({"enabled":true,"minimum_restore_points_per_definition":2,"preserve_pinned_snapshots":false,)"
      R"("preserve_newest_successful_backup":true,"auto_enforce":"preview_only","warning_threshold_percent":80})");
  EXPECT_EQ(p.pricing_profile, destination_kind::storage_budget::default_pricing_profile());
  // The two absent optionals would stand between enabled and pricing_profile; they leave no key
  // behind.
  EXPECT_EQ(
      compact(destination_kind::storage_budget::default_storage_budget_policy()),
      R"({"enabled":false,"pricing_profile":{"profile_id":"generic_s3_compatible",)"
      R"("storage_gb_month_cents":0,"egress_gb_cents":0},"minimum_restore_points_per_definition":1,)"
      R"("preserve_pinned_snapshots":true,"preserve_newest_successful_backup":true,)"
      R"("auto_enforce":"off","warning_threshold_percent":90})");
  EXPECT_EQ(read<StorageBudgetPolicy>(compact(p)), p);
}

// ---------------------------------------------------------------- plan record

constexpr const char* kMinimalPlan = R"({"id":"p","name":"n"})";

// Starts from a plan with just an id and a name. Policies that are missing altogether are compared
// with their default functions, since for some of them, such as the network policy, an empty
// object would read differently.
TEST(PlanRecord, MembersAbsentFromAnObjectTakeTheirDefaults) {
  auto d = read<file_history::plan_records::FileHistoryDefinition>(kMinimalPlan);
  EXPECT_TRUE(d.enabled);
  EXPECT_FALSE(d.source || d.dest || d.primary_destination || d.updated_at);
  EXPECT_TRUE(d.replica_destinations.empty());
  EXPECT_EQ(d.source_set, file_history::plan_records::default_source_set());
  EXPECT_EQ(d.exclusion_policy, default_backup_exclusion_policy());
  EXPECT_EQ(d.schedule_policy, records::schedule_records::default_schedule_policy());
  EXPECT_EQ(d.network_policy, default_network_policy());
  EXPECT_EQ(d.storage_budget, destination_kind::storage_budget::default_storage_budget_policy());
  EXPECT_EQ(d.setup_profile, file_history::plan_records::DestinationSetupProfile{});
  EXPECT_EQ(d.source_consistency_preference, SourceConsistencyPreference::auto_);

  // The single source path and the source set are independent to the reader. Giving a path does
  // not add a root to the set, and the spaces around the path are kept.
  auto with_source = read<file_history::plan_records::FileHistoryDefinition>(
      R"({"id":"p","name":"n","source":" C:\\x "})");
  EXPECT_EQ(with_source.source, " C:\\x ");
  EXPECT_TRUE(with_source.source_set.roots.empty());
  // Here the policy is present but empty, so its flag is false, while the minimal plan above got
  // the default policy with the flag set.
  EXPECT_FALSE(read<file_history::plan_records::FileHistoryDefinition>(
                   R"({"id":"p","name":"n","network_policy":{}})")
                   .network_policy.pause_on_network_change);
}

TEST(PlanRecord, ReadingRules) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  // A nested record that is present follows its own rules: an empty schedule or source set fails,
  // an empty setup profile passes. Unknown values are skipped but must still be valid JSON, hence
  // the missing colon is reported. In short arrays enabled and source_set fall back to defaults,
  // whereas source and dest need at least a null. So ["p","n"] stops at index 3, and adding true
  // and null moves the stop to index 5.
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"p"})", "missing field `name`"},
      {R"({"id":"p","name":"n","name":"n"})", "duplicate field `name`"},
      {R"({"id":"p","name":"n","Name":"x","other":[{"a":1}]})", "ok"},
      {R"({"id":"p","name":"n","other":{"a" 1}})", "expected `:`"},
      {R"({"id":"p","name":"n","source":null,"dest":null,"updated_at":null,"primary_destination":null})",
       "ok"},
      {R"({"id":"p","name":"n","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"p","name":"n","replica_destinations":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"p","name":"n","setup_profile":null})",
       "invalid type: null, expected struct DestinationSetupProfile"},
      {R"({"id":"p","name":"n","source_consistency_preference":null})", "expected value"},
      {R"({"id":"p","name":"n","schedule_policy":{}})", "missing field `interval_minutes`"},
      {R"({"id":"p","name":"n","source_set":{}})", "missing field `id`"},
      {R"({"id":"p","name":"n","setup_profile":{}})", "ok"},
      {R"({"id":"p","name":"n","setup_profile":[]})", "ok"},
      {R"({"id":"p","name":"n","setup_profile":{"status":null}})", "expected value"},
      {R"({"id":"p","name":"n","setup_profile":{"status":"prepared_by_pellucorn","x":1}})", "ok"},
      {R"(["p","n"])", "invalid length 3, expected struct FileHistoryDefinition with 20 elements"},
      {R"(["p","n",true,null])",
       "invalid length 5, expected struct FileHistoryDefinition with 20 elements"},
      {"42", "invalid type: integer `42`, expected struct FileHistoryDefinition"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(msg<file_history::plan_records::FileHistoryDefinition>(c.doc), c.expected) << c.doc;
}

// Empty objects stand where a record's own defaults equal the plan's. The exclusion, schedule and
// budget records are spelled out because they have required members, and the network policy
// because its empty form would leave two flags false.
TEST(PlanRecord, PositionalFormNeedsAllTwentyElements) {
  // The minimal plan's values as an array: every member in declaration order.
  std::string array =
      R"(["p","n",true,null,{"id":"source-set-default"},null,null,[],{},{},)"
      R"({"enabled":false,"presets":["cache_dirs","temp_dirs","recycle_bin","windows_update_cache"],"custom_patterns":[]},)"
      R"("auto",{},{"interval_minutes":60,"incremental_interval_minutes":60},{},)"
      R"({"enabled":false,"minimum_restore_points_per_definition":1,"preserve_pinned_snapshots":true,)"
      R"("preserve_newest_successful_backup":true,"auto_enforce":"off","warning_threshold_percent":90},)"
      R"({"avoid_limited_connectivity":true,"pause_on_network_change":true},{},{},null])";
  EXPECT_EQ(read<file_history::plan_records::FileHistoryDefinition>(array),
            read<file_history::plan_records::FileHistoryDefinition>(kMinimalPlan));
  // The last comma is the one before the final null, so cutting there removes exactly the
  // updated_at element. An object may omit that member, but an array may not.
  std::string nineteen = array.substr(0, array.rfind(',')) + "]";
  EXPECT_EQ(msg<file_history::plan_records::FileHistoryDefinition>(nineteen),
            "invalid length 19, expected struct FileHistoryDefinition with 20 elements");
  // Drops the closing bracket and adds one more value, so the first twenty elements are still
  // valid and just the surplus is at fault.
  std::string twenty_one = array.substr(0, array.size() - 1) + ",1]";
  EXPECT_EQ(msg<file_history::plan_records::FileHistoryDefinition>(twenty_one),
            "trailing characters");
}

TEST(PlanRecord, WriterEmitsAllTwentyKeysInOrder) {
  std::string out;
  file_history::plan_records::serialize_file_history_definition(
      out, read<file_history::plan_records::FileHistoryDefinition>(kMinimalPlan));
  const char* keys[] = {"id", "name", "enabled", "source", "source_set", "dest",
                        "primary_destination", "replica_destinations", "backup_hooks",
                        "task_chain", "exclusion_policy", "source_consistency_preference",
                        "retention_policy", "schedule_policy", "setup_profile", "storage_budget",
                        "network_policy", "laptop_policy", "performance_overrides", "updated_at"};
  // Each search starts at the previous match, so a key has to turn up at or after the one before
  // it.
  size_t at = 0;
  for (const char* k : keys) {
    // The closing quote and colon belong to the searched text, so "source" does not match inside
    // "source_set".
    size_t found = out.find(std::string("\"") + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  // The first 74 characters end inside the source set's default id; they show that the plan starts
  // with its id and writes an absent source as null.
  EXPECT_EQ(out.substr(0, 74),
            R"({"id":"p","name":"n","enabled":true,"source":null,"source_set":{"id":"sour)");
  EXPECT_NE(out.find(R"("dest":null,"primary_destination":null,"replica_destinations":[])"),
            std::string::npos);
  EXPECT_NE(out.find(R"("setup_profile":{"status":"unconfigured","proof_report_path":null,)"
                     R"("last_verified_at":null,"recovery_kit_status":"not_created"})"),
            std::string::npos);
  // The last 18 characters are the final key, its null and the closing brace, so nothing is
  // written after updated_at.
  EXPECT_EQ(out.substr(out.size() - 18), R"("updated_at":null})");
  // The laptop policy leaves this key out when no days are set, and that must hold inside a full
  // plan as well.
  EXPECT_EQ(out.find("quiet_hours_days"), std::string::npos);
  // Reading the output back must give the same plan, so the defaults the writer spells out have to
  // agree with the ones the reader fills in.
  EXPECT_EQ(read<file_history::plan_records::FileHistoryDefinition>(out),
            read<file_history::plan_records::FileHistoryDefinition>(kMinimalPlan));

  std::string pretty;
  file_history::plan_records::serialize_file_history_definition_pretty(
      pretty, read<file_history::plan_records::FileHistoryDefinition>(kMinimalPlan));
  // The indented form uses two spaces per level and one after each colon; 33 characters reach the
  // opening quote of the third key.
  EXPECT_EQ(pretty.substr(0, 33), "{\n  \"id\": \"p\",\n  \"name\": \"n\",\n  \"");
  // Layout carries no meaning, so the indented text has to read back as the same plan.
  EXPECT_EQ(read<file_history::plan_records::FileHistoryDefinition>(pretty),
            read<file_history::plan_records::FileHistoryDefinition>(kMinimalPlan));
}

}  // namespace
}  // namespace qs::records::plan_records
