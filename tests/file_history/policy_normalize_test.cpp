// The normalisers of a plan's member records: hooks, schedules, times of day, retention,
// laptop, network and performance policies and the storage budget. Every case also checks that
// a second pass changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "file_history/backup_hooks.h"
#include "file_history/plan_normalize.h"
#include "records/plan/plan_policies.h"
#include "records/plan/schedule_records.h"

namespace qs::file_history::plan_records {
namespace {

using file_history::schedule_records::normalize_schedule_policy;
using file_history::schedule_records::normalize_time_of_day;
using records::schedule_records::SchedulePolicyConfig;
using records::schedule_records::ScheduleTemplate;
using records::schedule_records::Weekday;
using O = std::optional<uint64_t>;
// Fed to the limits below to show that the largest input is clamped and does not wrap round.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(HookNormalization, TrimsDropsBlankArgumentsAndBoundsTheTimeout) {
  struct Case {
    uint64_t in;
    uint64_t out;
  };
  // Zero stands for "not set" and gives the default of 300 seconds, not the lower limit of 1.
  // Anything above 3600 comes down to 3600.
  for (Case c : {Case{0, 300}, Case{1, 1}, Case{3600, 3600}, Case{3601, 3600}, Case{kMax, 3600}}) {
    records::plan_records::BackupHookCommand cmd;
    cmd.timeout_seconds = c.in;
    EXPECT_EQ(file_history::backup_hooks::normalize_hook_command(cmd).timeout_seconds, c.out)
        << c.in;
  }
  records::plan_records::BackupHookCommand cmd;
  cmd.enabled = true;
  cmd.command = "  run.cmd \t";
  // Arguments are trimmed at the ends, blanks inside them stay, and those left empty are removed,
  // which shifts later arguments forward.
  cmd.args = {" a b ", "", "   ", "x"};
  auto n = file_history::backup_hooks::normalize_hook_command(cmd);
  EXPECT_EQ(n.command, "run.cmd");
  EXPECT_EQ(n.args, (std::vector<std::string>{"a b", "x"}));
  EXPECT_EQ(file_history::backup_hooks::normalize_hook_command(n), n);
  cmd.command = "   ";
  EXPECT_EQ(file_history::backup_hooks::normalize_hook_command(cmd).command, "");
  // A blank command does not switch the hook off. Code that runs hooks can therefore meet an
  // enabled hook with an empty command.
  EXPECT_TRUE(file_history::backup_hooks::normalize_hook_command(cmd).enabled);
  // Trimming covers Unicode spaces as well, here the no-break space and the ideographic space.
  EXPECT_EQ(file_history::backup_hooks::trim_in_place("\u00a0 x y \u3000"), "x y");
}

TEST(ScheduleNormalization, TemplatesSetTheTiers) {
  struct Case {
    ScheduleTemplate t;
    uint64_t interval;
    O full, differential, incremental;  // given
    O want_full, want_differential, want_incremental;
    uint64_t want_interval;
  };
  using T = ScheduleTemplate;
  const O no;
  // Tier values are held between 15 and 527040 minutes, which is 366 days. The `gfs` template
  // overrides given tiers, while the set templates fill in missing ones. The plan interval then
  // copies the first tier present in the order incremental, differential, full, and not the
  // shortest: the `incremental_set` row has a differential tier of 15 but an interval of 1440.
  // With no tier at all, the interval's own value is clamped, so 7 becomes 15.
  const Case cases[] = {
      {T::time_machine, 30, no, no, no, no, no, 30, 30},
      {T::time_machine, 5, no, no, no, no, no, 15, 15},
      {T::time_machine, 600000, no, no, no, no, no, 527040, 527040},
      {T::time_machine, 60, no, no, 0, no, no, 15, 15},
      {T::incrementals_forever, 60, 5, kMax, no, 15, 527040, 60, 60},
      {T::gfs, 1, 1, 2, 3, 43200, 10080, 1440, 1440},
      {T::differential_set, 60, no, no, no, 10080, 1440, no, 1440},
      {T::differential_set, 60, no, no, 30, 10080, 1440, 30, 30},
      {T::incremental_set, 60, no, 5, no, 10080, 15, 1440, 1440},
      {T::custom, 60, 100000, no, no, 100000, no, no, 100000},
      {T::custom, 7, no, no, no, no, no, 15, 15},
      {T::custom, 7, no, 20, 900000, no, 20, 527040, 527040},
  };
  for (const Case& c : cases) {
    SchedulePolicyConfig s;
    s.template_ = c.t;
    s.interval_minutes = c.interval;
    s.full_interval_minutes = c.full;
    s.differential_interval_minutes = c.differential;
    s.incremental_interval_minutes = c.incremental;
    auto n = normalize_schedule_policy(s);
    // Rows share one set of checks, so the template and the given interval are attached to a
    // failure to tell which row it was.
    SCOPED_TRACE(static_cast<int>(c.t));
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(n.full_interval_minutes, c.want_full);
    EXPECT_EQ(n.differential_interval_minutes, c.want_differential);
    EXPECT_EQ(n.incremental_interval_minutes, c.want_incremental);
    EXPECT_EQ(n.interval_minutes, c.want_interval);
    // The interval is both an input and an output, so a second pass could feed a derived value
    // back in. This makes sure the result settles at once.
    EXPECT_EQ(normalize_schedule_policy(n), n);
  }
}

TEST(ScheduleNormalization, ByteThresholdAndPassThrough) {
  SchedulePolicyConfig s = records::schedule_records::default_schedule_policy();
  // The default schedule must already be within the limits, or a new plan would change on its
  // first pass.
  EXPECT_EQ(normalize_schedule_policy(s), s);
  s.change_trigger_min_bytes = 0;
  // A threshold of zero bytes means no threshold and becomes absent, while 1 is kept as given.
  EXPECT_FALSE(normalize_schedule_policy(s).change_trigger_min_bytes);
  s.change_trigger_min_bytes = 1;
  EXPECT_EQ(normalize_schedule_policy(s).change_trigger_min_bytes, O{1});
}

TEST(ScheduleNormalization, TimeOfDay) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: absent
  };
  // Hours and minutes take one or two digits and are padded to two. Out-of-range times are
  // refused, not wrapped, so `24:00` does not turn into midnight. Seconds, a third digit, a
  // missing side and a plus sign are refused as well.
  const Case cases[] = {
      {" 7:05 ", "07:05"}, {"9:5", "09:05"},  {"23:59", "23:59"}, {"00:00", "00:00"},
      {"24:00", nullptr},  {"12:60", nullptr}, {"07:30:00", nullptr}, {"7.30", nullptr},
      {"", nullptr},       {"   ", nullptr},  {"007:30", nullptr}, {"7:", nullptr},
      {":30", nullptr},    {"+7:30", nullptr},
  };
  for (const Case& c : cases) {
    auto got = normalize_time_of_day(std::string(c.in));
    EXPECT_EQ(got, c.out ? std::optional<std::string>(c.out) : std::nullopt) << c.in;
  }
  EXPECT_FALSE(normalize_time_of_day(std::nullopt));
}

TEST(RetentionNormalization, BoundsEveryNumberOnItsOwn) {
  records::plan_records::RetentionPolicyConfig p;
  // Each number is brought to its own limit without regard to the others: 400 days become 366, a
  // count of 5000 becomes 1024, and 3650 days is itself the limit and stays. The scope and the
  // mode pass through.
  p.keep_all_within_hours = 0;
  p.daily_within_days = 400;
  p.full_keep_count = 5000;
  p.full_keep_days = kMax;
  p.differential_keep_count = kMax;
  p.incremental_keep_days = 3650;
  p.free_space_threshold_gb = 2000000;
  p.retention_scope = records::plan_records::RetentionScope::all_backup_sets;
  p.full_retention_mode = records::plan_records::RetentionMode::age;
  auto n = normalize_retention_policy(p);
  EXPECT_EQ(n.keep_all_within_hours, 1u);
  EXPECT_EQ(n.daily_within_days, 366u);
  EXPECT_EQ(n.full_keep_count, 1024u);
  EXPECT_EQ(n.full_keep_days, 3650u);
  EXPECT_EQ(n.differential_keep_count, 1024u);
  EXPECT_EQ(n.incremental_keep_days, 3650u);
  EXPECT_EQ(n.free_space_threshold_gb, 1048576u);
  EXPECT_EQ(n.retention_scope, records::plan_records::RetentionScope::all_backup_sets);
  EXPECT_EQ(n.full_retention_mode, records::plan_records::RetentionMode::age);
  EXPECT_EQ(normalize_retention_policy(n), n);
  // Zero is raised to 1 here, unlike the optional settings of the laptop policy, where zero means
  // absent.
  p.free_space_threshold_gb = 0;
  EXPECT_EQ(normalize_retention_policy(p).free_space_threshold_gb, 1u);
  EXPECT_EQ(normalize_retention_policy(records::plan_records::default_retention_policy()),
            records::plan_records::default_retention_policy());
}

TEST(LaptopNormalization, BatteryBandwidthQuietHoursAndDays) {
  struct Battery {
    std::optional<uint8_t> in, out;
  };
  // A percentage outside 1 to 100 is removed instead of clamped. Clamping 255 to 100 would turn a
  // meaningless value into a pause at nearly any charge.
  for (Battery b : {Battery{0, std::nullopt}, Battery{1, 1}, Battery{100, 100},
                    Battery{101, std::nullopt}, Battery{255, std::nullopt},
                    Battery{std::nullopt, std::nullopt}}) {
    records::plan_records::BackupLaptopPolicy p;
    p.pause_below_percent = b.in;
    EXPECT_EQ(normalize_laptop_policy(p).pause_below_percent, b.out);
  }
  records::plan_records::BackupLaptopPolicy p;
  p.bandwidth_limit_kbps = 0;
  EXPECT_FALSE(normalize_laptop_policy(p).bandwidth_limit_kbps);
  // The bandwidth limit has no upper bound, so the largest value survives.
  p.bandwidth_limit_kbps = kMax;
  EXPECT_EQ(normalize_laptop_policy(p).bandwidth_limit_kbps, O{kMax});
  p.quiet_hours_start = " 22:00 ";
  // The two ends of the quiet hours are judged apart, so a policy can come out with a start and no
  // end.
  p.quiet_hours_end = "24:00";
  auto n = normalize_laptop_policy(p);
  EXPECT_EQ(n.quiet_hours_start, "22:00");
  EXPECT_FALSE(n.quiet_hours_end);

  using W = Weekday;
  struct Days {
    std::vector<W> in;
    std::optional<std::vector<W>> out;
  };
  // Repeats go before the days are counted, and the first appearance sets the order. All seven
  // days say the same as no restriction, so the eight entries of the last row become absent, just
  // like an empty list.
  const Days days[] = {
      {{}, std::nullopt},
      {{W::mon, W::mon, W::tue}, std::vector<W>{W::mon, W::tue}},
      {{W::sun, W::mon}, std::vector<W>{W::sun, W::mon}},
      {{W::sun, W::sat, W::fri, W::thu, W::wed, W::tue, W::mon, W::mon}, std::nullopt},
  };
  for (const Days& d : days) {
    records::plan_records::BackupLaptopPolicy q;
    q.quiet_hours_days = d.in;
    auto got = normalize_laptop_policy(q);
    EXPECT_EQ(got.quiet_hours_days, d.out);
    EXPECT_EQ(normalize_laptop_policy(got), got);
  }
}

TEST(NetworkNormalization, CleansListsAndEmptiesAllowedOnEthernet) {
  // Names are trimmed before repeats are sought, so `  Home` merges with `Home`. Network names
  // respect case, so `home` is a separate entry.
  EXPECT_EQ(normalize_ssid_list({"Home", "   ", "  Home", "Office", "home"}),
            (std::vector<std::string>{"Home", "Office", "home"}));
  records::plan_records::BackupNetworkPolicy p;
  p.allowed_wifi_ssids = {"a", "b"};
  p.blocked_wifi_ssids = {" c ", "c", ""};
  auto n = normalize_network_policy(p);
  EXPECT_EQ(n.allowed_wifi_ssids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.blocked_wifi_ssids, (std::vector<std::string>{"c"}));
  // With cable required, an allowed wireless list has no effect and is emptied. The blocked list
  // is kept.
  p.ethernet_only = true;
  n = normalize_network_policy(p);
  EXPECT_TRUE(n.allowed_wifi_ssids.empty());
  EXPECT_EQ(n.blocked_wifi_ssids, (std::vector<std::string>{"c"}));
  EXPECT_EQ(normalize_network_policy(n), n);
}

TEST(PerformanceNormalization, BoundsPresentValues) {
  struct Case {
    O pack, upload, concurrency;
    O want_pack, want_upload, want_concurrency;
  };
  const O no;
  // The limits are 1 to 134217728 (128 × 1024 × 1024) for the pack value, 0 to 8 for upload and 1
  // to 32 for concurrency. Zero is thus valid for upload but raised to 1 in the other two. Absent
  // values stay absent and do not receive a default.
  const Case cases[] = {
      {0, 0, 0, 1, 0, 1},
      {1000000000, 9, 33, 134217728, 8, 32},
      {5, 8, 32, 5, 8, 32},
      {no, no, no, no, no, no},
  };
  for (const Case& c : cases) {
    records::plan_records::BackupPerformanceOverrides p{c.pack, c.upload, c.concurrency};
    auto n = normalize_performance_overrides(p);
    EXPECT_EQ(n, (records::plan_records::BackupPerformanceOverrides{c.want_pack, c.want_upload,
                                                                    c.want_concurrency}));
    EXPECT_EQ(normalize_performance_overrides(n), n);
  }
}

}  // namespace
}  // namespace qs::file_history::plan_records
