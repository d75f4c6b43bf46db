// The normalisers of a plan's member records: each bounds or cleans what cannot stand and
// passes everything else through, so that a second pass changes nothing.
#include <algorithm>
#include <array>
#include <cstdint>

#include "file_history/plan_normalize.h"
#include "records/plan/plan_policies.h"
#include "records/plan/schedule_records.h"
#include "time/rfc3339.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::file_history {

namespace plan_records {

namespace {
// 0 becomes 1, a value above `upper` becomes `upper`.
uint64_t bound(uint64_t v, uint64_t upper) { return std::clamp<uint64_t>(v, 1, upper); }
}  // namespace

// Every limit ends up at 1 or more, so no retention rule can be switched off by a zero. For
// keep_all_within_hours, 0 becomes 1, 48 stays and 500 becomes 336.
records::plan_records::RetentionPolicyConfig normalize_retention_policy(
    records::plan_records::RetentionPolicyConfig p) {
  p.keep_all_within_hours = bound(p.keep_all_within_hours, 336);
  p.daily_within_days = bound(p.daily_within_days, 366);
  p.full_keep_count = bound(p.full_keep_count, 1024);
  p.full_keep_days = bound(p.full_keep_days, 3650);
  p.differential_keep_count = bound(p.differential_keep_count, 1024);
  p.differential_keep_days = bound(p.differential_keep_days, 3650);
  p.incremental_keep_count = bound(p.incremental_keep_count, 1024);
  p.incremental_keep_days = bound(p.incremental_keep_days, 3650);
  p.free_space_threshold_gb = bound(p.free_space_threshold_gb, 1048576);
  return p;
}

records::plan_records::BackupLaptopPolicy normalize_laptop_policy(
    records::plan_records::BackupLaptopPolicy p) {
  // A percentage outside 1 to 100 is dropped, not moved to the nearest bound: 0 and 101 both
  // become absent, 100 stays.
  if (p.pause_below_percent && (*p.pause_below_percent == 0 || *p.pause_below_percent > 100)) {
    p.pause_below_percent.reset();
  }
  // An absent optional compares unequal to a value, so this needs no separate presence test.
  if (p.bandwidth_limit_kbps == uint64_t{0}) p.bandwidth_limit_kbps.reset();
  // Each end is handled alone, so an unreadable start becomes absent while a good end stays.
  p.quiet_hours_start = schedule_records::normalize_time_of_day(p.quiet_hours_start);
  p.quiet_hours_end = schedule_records::normalize_time_of_day(p.quiet_hours_end);
  if (p.quiet_hours_days) {
    std::vector<records::plan_records::Weekday> days;
    for (records::plan_records::Weekday d : *p.quiet_hours_days) {
      // Repeats go before the size is tested, so 7 means seven different days. Monday, Tuesday,
      // Monday becomes Monday, Tuesday, in order of first appearance.
      if (std::find(days.begin(), days.end(), d) == days.end()) days.push_back(d);
    }
    // No day and every day both mean the whole week, which the absent list stands for.
    if (days.empty() || days.size() == 7) {
      p.quiet_hours_days.reset();
    } else {
      p.quiet_hours_days = std::move(days);
    }
  }
  return p;
}

std::vector<std::string> normalize_ssid_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string_view t = util::text::trim(entry);
    // The comparison is with entries already trimmed, so " Home" and "Home " give one "Home".
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.emplace_back(t);
  }
  return out;
}

records::plan_records::BackupNetworkPolicy normalize_network_policy(
    records::plan_records::BackupNetworkPolicy p) {
  p.allowed_wifi_ssids = normalize_ssid_list(p.allowed_wifi_ssids);
  p.blocked_wifi_ssids = normalize_ssid_list(p.blocked_wifi_ssids);
  // With Ethernet only, the allowed list is emptied but the blocked list is kept.
  if (p.ethernet_only) p.allowed_wifi_ssids.clear();
  return p;
}

records::plan_records::BackupPerformanceOverrides normalize_performance_overrides(
    records::plan_records::BackupPerformanceOverrides p) {
  if (p.pack_target_bytes) p.pack_target_bytes = bound(*p.pack_target_bytes, 134217728);
  // Only an upper bound applies here: 0 stays 0 and 20 becomes 8, while a zero in the other two
  // becomes 1.
  if (p.upload_inflight) p.upload_inflight = std::min<uint64_t>(*p.upload_inflight, 8);
  if (p.concurrency_limit) p.concurrency_limit = bound(*p.concurrency_limit, 32);
  return p;
}

}  // namespace plan_records

namespace schedule_records {

namespace {
constexpr uint64_t k_min_interval = 15;
constexpr uint64_t k_max_interval = 527040;  // 366 days

uint64_t bound_interval(uint64_t v) { return std::clamp(v, k_min_interval, k_max_interval); }
// An absent tier stays absent, so bounding does not switch on a tier the plan leaves out.
std::optional<uint64_t> bound_given(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  return bound_interval(*v);
}
}  // namespace

records::schedule_records::SchedulePolicyConfig normalize_schedule_policy(
    records::schedule_records::SchedulePolicyConfig s) {
  // Read before the switch overwrites the tiers. An incremental interval takes precedence over
  // interval_minutes.
  const uint64_t base = s.incremental_interval_minutes.value_or(s.interval_minutes);
  auto& full = s.full_interval_minutes;
  auto& differential = s.differential_interval_minutes;
  auto& incremental = s.incremental_interval_minutes;
  switch (s.template_) {
    case records::schedule_records::ScheduleTemplate::gfs:
      // Fixed tiers of 30 days, 7 days and 1 day, in minutes; whatever the plan held for them is
      // replaced.
      full = 43200;
      differential = 10080;
      incremental = 1440;
      break;
    case records::schedule_records::ScheduleTemplate::differential_set:
      full = 10080;
      differential = 1440;
      incremental = bound_given(incremental);
      break;
    case records::schedule_records::ScheduleTemplate::incremental_set:
      full = 10080;
      differential = bound_given(differential);
      incremental = 1440;
      break;
    case records::schedule_records::ScheduleTemplate::time_machine:
    case records::schedule_records::ScheduleTemplate::incrementals_forever:
      full = bound_given(full);
      differential = bound_given(differential);
      // This tier is set even when none was given: with no incremental interval and
      // interval_minutes at 5, both end as 15.
      incremental = bound_interval(base);
      break;
    case records::schedule_records::ScheduleTemplate::custom:
      // A custom schedule without tiers takes its plain interval as the incremental one, so it
      // does not end up with no tier at all.
      if (!full && !differential && !incremental) {
        incremental = bound_interval(s.interval_minutes);
      } else {
        full = bound_given(full);
        differential = bound_given(differential);
        incremental = bound_given(incremental);
      }
      break;
  }
  // The base interval follows the first tier present in this order, not the shortest. A custom
  // schedule with full 20160 and differential 2880 gets 2880. Each template above leaves at least
  // one tier set, so the result lies within the bounds.
  if (incremental) {
    s.interval_minutes = *incremental;
  } else if (differential) {
    s.interval_minutes = *differential;
  } else if (full) {
    s.interval_minutes = *full;
  }
  if (s.change_trigger_min_bytes == uint64_t{0}) s.change_trigger_min_bytes.reset();
  return s;
}

std::optional<std::string> normalize_time_of_day(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Surrounding white space is trimmed before parsing, and text that does not parse gives an
  // absent time, not an error.
  auto t = time::rfc3339::parse_time_of_day(util::text::trim(*text));
  if (!t) return std::nullopt;
  std::string out;
  // The hour is at most 23 and the minute at most 59, so each quotient and remainder is a single
  // digit: "7:05" becomes "07:05".
  out += static_cast<char>('0' + t->hour / 10);
  out += static_cast<char>('0' + t->hour % 10);
  out += ':';
  out += static_cast<char>('0' + t->minute / 10);
  out += static_cast<char>('0' + t->minute % 10);
  return out;
}

}  // namespace schedule_records

}  // namespace qs::file_history
