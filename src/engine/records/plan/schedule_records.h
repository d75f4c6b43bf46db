// The schedule records: `SchedulePolicyConfig` (a base interval, a template that decides the
// three tier intervals, an optional `ImageScheduleCalendar` of one `TierCadence` per tier,
// change-triggered runs and missed-run handling), kept at the top of the settings document, in
// each plan and in each clone definition. All lenient; the cadence is an internally tagged
// enumeration keyed by `kind`. Numbers are read without bounds; the schedule normaliser bounds
// them. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan/plan_enums.h"

namespace qs::records::schedule_records {

struct TierCadence {
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Daily {
    uint32_t minute_of_day = 0;
    bool operator==(const Daily&) const = default;
  };
  struct Weekdays {
    uint32_t minute_of_day = 0;
    bool operator==(const Weekdays&) const = default;
  };
  struct Weekly {
    uint8_t weekday = 0;  // a number, not a `Weekday` name
    uint32_t minute_of_day = 0;
    bool operator==(const Weekly&) const = default;
  };
  struct MonthlyNthWeekday {
    uint8_t nth = 0;
    uint8_t weekday = 0;
    uint32_t minute_of_day = 0;
    bool operator==(const MonthlyNthWeekday&) const = default;
  };

  std::variant<Off, Daily, Weekdays, Weekly, MonthlyNthWeekday> value;

  bool operator==(const TierCadence&) const = default;
};

struct ImageScheduleCalendar {
  TierCadence full;
  TierCadence differential;
  TierCadence incremental;

  bool operator==(const ImageScheduleCalendar&) const = default;
};

struct SchedulePolicyConfig {
  uint64_t interval_minutes = 0;
  ScheduleTemplate template_ = ScheduleTemplate::time_machine;
  std::optional<uint64_t> full_interval_minutes;
  std::optional<uint64_t> differential_interval_minutes;
  std::optional<uint64_t> incremental_interval_minutes;
  std::optional<ImageScheduleCalendar> calendar;
  bool change_triggered = false;
  std::optional<uint64_t> change_trigger_min_bytes;
  bool run_when_source_reappears = true;
  bool run_when_destination_reappears = true;
  MissedRunPolicy missed_run_policy = MissedRunPolicy::run_when_available;
  bool prompt_before_run = false;

  bool operator==(const SchedulePolicyConfig&) const = default;
};

const json::RecordDef<TierCadence::Off>& json_record_def(const TierCadence::Off*);
const json::RecordDef<TierCadence::Daily>& json_record_def(const TierCadence::Daily*);
const json::RecordDef<TierCadence::Weekdays>& json_record_def(const TierCadence::Weekdays*);
const json::RecordDef<TierCadence::Weekly>& json_record_def(const TierCadence::Weekly*);
const json::RecordDef<TierCadence::MonthlyNthWeekday>& json_record_def(
    const TierCadence::MonthlyNthWeekday*);
const json::TaggedDef<TierCadence>& json_tagged_def(const TierCadence*);
const json::RecordDef<ImageScheduleCalendar>& json_record_def(const ImageScheduleCalendar*);
const json::RecordDef<SchedulePolicyConfig>& json_record_def(const SchedulePolicyConfig*);

// Every 60 minutes, "time_machine", incremental 60, both reappear flags on.
SchedulePolicyConfig default_schedule_policy();

[[nodiscard]] engine_error::Result<SchedulePolicyConfig> deserialize_schedule_policy_config(
    json::Reader& r);
[[nodiscard]] engine_error::Result<ImageScheduleCalendar> deserialize_image_schedule_calendar(
    json::Reader& r);
[[nodiscard]] engine_error::Result<std::optional<ImageScheduleCalendar>>
deserialize_option_image_schedule_calendar(json::Reader& r);
[[nodiscard]] engine_error::Result<TierCadence> deserialize_tier_cadence(json::Reader& r);
// null: absent; otherwise an array of day names, in the order given, repeats included.
[[nodiscard]] engine_error::Result<std::optional<std::vector<Weekday>>> deserialize_option_weekdays(
    json::Reader& r);

void serialize_schedule_policy_config(json::Writer& w, const SchedulePolicyConfig& s);
void serialize_image_schedule_calendar(json::Writer& w, const ImageScheduleCalendar& c);
void serialize_tier_cadence(json::Writer& w, const TierCadence& c);

}  // namespace qs::records::schedule_records
