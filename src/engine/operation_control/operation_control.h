// OperationControl: pause and cancel for one long operation. The operation passes through the
// checkpoint `operation_control::wait_while_paused`, which blocks while the control's state
// source reports a pause, fails once it reports a cancellation, and journals what happened.
// Where pause and cancel requests come from is the state source's business.
//
// Threads: a control is shared behind SharedOperationControl's mutex; the checkpoint runs with
// that mutex held (writers through one store queue behind a paused checkpoint). The state source
// and the sleeper must be callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_error/result.h"

namespace qs::operation_control {

struct OperationControlReason {
  std::string message;
  std::optional<std::string> detail;
  uint8_t origin = 0;
};

struct OperationControlState {
  std::optional<OperationControlReason> reason;
  bool paused = false;
  bool cancelled = false;
};

enum class OperationControlEventCode : uint8_t { paused = 0, resumed = 1, cancelled = 2 };

struct OperationControlEvent {
  std::string at;  // RFC 3339 UTC, offset "+00:00"
  std::string message;
  std::optional<std::string> detail;
  uint8_t origin = 0;
  OperationControlEventCode event = OperationControlEventCode::paused;
};

// Answers the current state of the operation.
class OperationControlStateSource {
 public:
  virtual ~OperationControlStateSource() = default;
  virtual OperationControlState current_state() const = 0;
};

struct PausedDuration {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const PausedDuration&) const = default;
};

struct OperationControl {
  bool pausable = true;
  std::vector<OperationControlEvent> events;
  PausedDuration paused_total;
  std::shared_ptr<const OperationControlStateSource> state_source;
  std::function<void(std::chrono::milliseconds)> sleeper;
  uint64_t pause_count = 0;
  bool was_paused = false;
  bool was_cancelled = false;
};

// A control as a store holds it: the mutex guards the whole checkpoint.
struct SharedOperationControl {
  std::mutex mutex;
  OperationControl control;
};

// Nothing when the operation may go on; "operation cancelled: {}" when it must stop.
engine_error::Result<void> wait_while_paused(OperationControl& control);
engine_error::EngineError record_cancellation(OperationControl& control,
                                              const OperationControlState& state);
OperationControlEvent make_event(OperationControlEventCode code, const OperationControlReason& reason);
}  // namespace qs::operation_control
