/*
 * Implements the checkpoint at which a long operation is held or stopped. wait_while_paused asks
 * the state source for the state, polls it in fixed steps during a pause, and records events,
 * flags and paused time in the control. A cancellation goes through record_cancellation, whose
 * error becomes the checkpoint's result. Without a state source the checkpoint succeeds at once.
 */
#include "operation_control/operation_control.h"

#include "platform/platform.h"
#include "time/rfc3339.h"
#include "util/format.h"

namespace qs::operation_control {

namespace {

constexpr std::chrono::milliseconds k_pause_step{100};
constexpr uint32_t k_nanos_per_second = 1'000'000'000;

void sleep_step(const OperationControl& control) {
  if (control.sleeper) {
    control.sleeper(k_pause_step);
  } else {
    platform::sleep_for(k_pause_step);
  }
}

void add_step(PausedDuration& total) {
  // Nine steps give 900,000,000 ns; the tenth makes 1,000,000,000, which carries into 1 s and 0
  // ns. The total counts nominal steps, not measured time.
  uint64_t nanos = total.nanoseconds + static_cast<uint64_t>(k_pause_step.count()) * 1'000'000;
  total.seconds += nanos / k_nanos_per_second;
  total.nanoseconds = static_cast<uint32_t>(nanos % k_nanos_per_second);
}

}  // namespace

OperationControlEvent make_event(OperationControlEventCode code, const OperationControlReason& reason) {
  return OperationControlEvent{
      .at = time::rfc3339::format_utc(time::rfc3339::now()),
      .message = reason.message,
      .detail = reason.detail,
      .origin = reason.origin,
      .event = code,
  };
}

engine_error::EngineError record_cancellation(OperationControl& control,
                                              const OperationControlState& state) {
  control.was_cancelled = true;
  OperationControlReason reason = state.reason.value_or(OperationControlReason{"Operation cancelled.", std::nullopt, 0});
  control.events.push_back(make_event(OperationControlEventCode::cancelled, reason));
  return engine_error::EngineError::message(util::fmt("operation cancelled: {}", reason.message));
}

engine_error::Result<void> wait_while_paused(OperationControl& control) {
  if (!control.state_source) return engine_error::success();
  OperationControlState state = control.state_source->current_state();
  if (state.cancelled) return record_cancellation(control, state);
  std::optional<OperationControlReason> pause_reason;
  // A control that is not pausable ignores the pause, though a cancellation still stops it.
  while (state.paused && control.pausable) {
    // Once set, the reason also marks this pause as counted, so further steps add no event, and
    // the resumed event repeats it.
    if (!pause_reason) {
      pause_reason = state.reason.value_or(OperationControlReason{"Operation paused.", std::nullopt, 0});
      control.was_paused = true;
      ++control.pause_count;
      control.events.push_back(make_event(OperationControlEventCode::paused, *pause_reason));
    }
    sleep_step(control);
    add_step(control.paused_total);
    state = control.state_source->current_state();
    // Cancelling during a pause returns here, so no resumed event is recorded.
    if (state.cancelled) return record_cancellation(control, state);
  }
  if (pause_reason) control.events.push_back(make_event(OperationControlEventCode::resumed, *pause_reason));
  return engine_error::success();
}

}  // namespace qs::operation_control
