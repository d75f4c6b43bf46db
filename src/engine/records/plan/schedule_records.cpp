/*
 * Describes the schedule settings as nested JSON tables: a policy may hold a calendar, a calendar
 * holds one cadence for each of three tiers, and a cadence is one of five shapes picked by its
 * "kind" member. A caller can read or write at any of these levels, and the codec follows the
 * tables down from there. Cadences and calendars must be complete, while a policy requires only
 * its interval. The tables state no ranges for their numbers.
 */
#include "records/plan/schedule_records.h"

namespace qs::records::schedule_records {

using json::field;
using json::Presence;

namespace {
// Ends in a space so that it can stand straight before a shape's name, as in "struct variant
// TierCadence::Daily". The five cadence tables pass it; the calendar and policy tables do not.
constexpr std::string_view k_variant = "struct variant ";
}

const json::RecordDef<TierCadence::Off>& json_record_def(const TierCadence::Off*) {
  // This shape has no members of its own, so {"kind":"off"} is a whole cadence. It still needs a
  // table, since the tagged table below lists it like the other shapes.
  static const json::RecordDef<TierCadence::Off> def{
      "TierCadence::Off", json::Strictness::lenient, {}, k_variant};
  return def;
}

const json::RecordDef<TierCadence::Daily>& json_record_def(const TierCadence::Daily*) {
  using C = TierCadence::Daily;
  // There is no fallback time: {"kind":"daily"} without "minute_of_day" fails to read.
  static const json::RecordDef<C> def{"TierCadence::Daily", json::Strictness::lenient, {
      field<&C::minute_of_day>("minute_of_day", Presence::required),
  }, k_variant};
  return def;
}

const json::RecordDef<TierCadence::Weekdays>& json_record_def(const TierCadence::Weekdays*) {
  using C = TierCadence::Weekdays;
  // Holds the same member as the daily shape, so only the "kind" value tells the two apart in
  // JSON.
  static const json::RecordDef<C> def{"TierCadence::Weekdays", json::Strictness::lenient, {
      field<&C::minute_of_day>("minute_of_day", Presence::required),
  }, k_variant};
  return def;
}

const json::RecordDef<TierCadence::Weekly>& json_record_def(const TierCadence::Weekly*) {
  using C = TierCadence::Weekly;
  // Both members are required, as in {"kind":"weekly","weekday":"mon","minute_of_day":120}.
  static const json::RecordDef<C> def{"TierCadence::Weekly", json::Strictness::lenient, {
      field<&C::weekday>("weekday", Presence::required),
      field<&C::minute_of_day>("minute_of_day", Presence::required),
  }, k_variant};
  return def;
}

const json::RecordDef<TierCadence::MonthlyNthWeekday>& json_record_def(
    const TierCadence::MonthlyNthWeekday*) {
  using C = TierCadence::MonthlyNthWeekday;
  // `nth` and `weekday` pick the day together, so neither may be missing.
  static const json::RecordDef<C> def{"TierCadence::MonthlyNthWeekday", json::Strictness::lenient, {
      field<&C::nth>("nth", Presence::required),
      field<&C::weekday>("weekday", Presence::required),
      field<&C::minute_of_day>("minute_of_day", Presence::required),
  }, k_variant};
  return def;
}

const json::TaggedDef<TierCadence>& json_tagged_def(const TierCadence*) {
  // Links each "kind" value to its shape. A new shape needs a record table of its own and a row
  // here; renaming a string makes documents that hold the old one unreadable.
  static const json::TaggedDef<TierCadence> def{"TierCadence", "kind", {
      json::tagged_variant<TierCadence, TierCadence::Off>("off"),
      json::tagged_variant<TierCadence, TierCadence::Daily>("daily"),
      json::tagged_variant<TierCadence, TierCadence::Weekdays>("weekdays"),
      json::tagged_variant<TierCadence, TierCadence::Weekly>("weekly"),
      json::tagged_variant<TierCadence, TierCadence::MonthlyNthWeekday>("monthly_nth_weekday"),
  }};
  return def;
}

const json::RecordDef<ImageScheduleCalendar>& json_record_def(const ImageScheduleCalendar*) {
  using C = ImageScheduleCalendar;
  // A tier cannot be left out: a calendar without "differential" fails to read, so an unused tier
  // is spelled {"kind":"off"}.
  static const json::RecordDef<C> def{"ImageScheduleCalendar", json::Strictness::lenient, {
      field<&C::full>("full", Presence::required),
      field<&C::differential>("differential", Presence::required),
      field<&C::incremental>("incremental", Presence::required),
  }};
  return def;
}

const json::RecordDef<SchedulePolicyConfig>& json_record_def(const SchedulePolicyConfig*) {
  using S = SchedulePolicyConfig;
  // Only "interval_minutes" is required. The member is called `template_` because `template` is a
  // C++ keyword; the JSON key has no underscore.
  static const json::RecordDef<S> def{"SchedulePolicyConfig", json::Strictness::lenient, {
      field<&S::interval_minutes>("interval_minutes", Presence::required),
      field<&S::template_>("template", Presence::defaulted),
      field<&S::full_interval_minutes>("full_interval_minutes", Presence::defaulted_optional),
      field<&S::differential_interval_minutes>("differential_interval_minutes",
                                               Presence::defaulted_optional),
      field<&S::incremental_interval_minutes>("incremental_interval_minutes",
                                              Presence::defaulted_optional),
      field<&S::calendar>("calendar", Presence::defaulted_optional),
      field<&S::change_triggered>("change_triggered", Presence::defaulted),
      field<&S::change_trigger_min_bytes>("change_trigger_min_bytes",
                                          Presence::defaulted_optional),
      field<&S::run_when_source_reappears>("run_when_source_reappears", Presence::defaulted),
      field<&S::run_when_destination_reappears>("run_when_destination_reappears",
                                                Presence::defaulted),
      field<&S::missed_run_policy>("missed_run_policy", Presence::defaulted),
      field<&S::prompt_before_run>("prompt_before_run", Presence::defaulted),
  }};
  return def;
}

SchedulePolicyConfig default_schedule_policy() {
  SchedulePolicyConfig s;
  // The general and the incremental interval are separate members, so both are set to keep them
  // equal at 60. Everything else keeps the struct's initial values.
  s.interval_minutes = 60;
  s.incremental_interval_minutes = 60;
  return s;
}

engine_error::Result<SchedulePolicyConfig> deserialize_schedule_policy_config(json::Reader& r) {
  return json::read_one<SchedulePolicyConfig>(r);
}
engine_error::Result<ImageScheduleCalendar> deserialize_image_schedule_calendar(json::Reader& r) {
  return json::read_one<ImageScheduleCalendar>(r);
}
engine_error::Result<std::optional<ImageScheduleCalendar>>
deserialize_option_image_schedule_calendar(json::Reader& r) {
  // Reads the optional form, so having no calendar is a valid result and not an error.
  return json::read_one<std::optional<ImageScheduleCalendar>>(r);
}
engine_error::Result<TierCadence> deserialize_tier_cadence(json::Reader& r) {
  return json::read_one<TierCadence>(r);
}
engine_error::Result<std::optional<std::vector<Weekday>>> deserialize_option_weekdays(
    json::Reader& r) {
  // Keeps an absent list apart from an empty one, which matters where absence stands for every
  // day.
  return json::read_one<std::optional<std::vector<Weekday>>>(r);
}

void serialize_schedule_policy_config(json::Writer& w, const SchedulePolicyConfig& s) {
  json::Codec<SchedulePolicyConfig>::write(w, s);
}
void serialize_image_schedule_calendar(json::Writer& w, const ImageScheduleCalendar& c) {
  json::Codec<ImageScheduleCalendar>::write(w, c);
}
void serialize_tier_cadence(json::Writer& w, const TierCadence& c) {
  // Goes through the tagged table, so the "kind" value written follows from the shape that the
  // cadence holds.
  json::Codec<TierCadence>::write(w, c);
}

}  // namespace qs::records::schedule_records
