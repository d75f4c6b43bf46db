#include "operation_control/operation_control.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Reports `paused` for the first `paused_polls` polls and then `after`.
class Script : public OperationControlStateSource {
 public:
  Script(int paused_polls, OperationControlState after, std::optional<OperationControlReason> pause_reason = std::nullopt)
      : paused_polls_(paused_polls), after_(std::move(after)), pause_reason_(std::move(pause_reason)) {}
  OperationControlState current_state() const override {
    if (polls_++ < paused_polls_) return {pause_reason_, true, false};
    return after_;
  }

 private:
  mutable int polls_ = 0;
  int paused_polls_;
  OperationControlState after_;
  std::optional<OperationControlReason> pause_reason_;
};

OperationControl control_with(std::shared_ptr<const OperationControlStateSource> source, int* sleeps) {
  OperationControl c;
  c.state_source = std::move(source);
  c.sleeper = [sleeps](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 100);
    ++*sleeps;
  };
  return c;
}

std::vector<OperationControlEventCode> codes(const OperationControl& c) {
  std::vector<OperationControlEventCode> out;
  for (const auto& e : c.events) out.push_back(e.event);
  return out;
}

TEST(OperationControl, RunningPassesAtOnce) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(0, OperationControlState{}), &sleeps);
  EXPECT_TRUE(operation_control::wait_while_paused(c).ok());
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(c.events.empty());
}

TEST(OperationControl, APauseOfThreeStepsJournalsOnePauseAndOneResume) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(3, OperationControlState{}), &sleeps);
  ASSERT_TRUE(operation_control::wait_while_paused(c).ok());
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(c.paused_total, (PausedDuration{0, 300'000'000}));
  EXPECT_EQ(codes(c), (std::vector{OperationControlEventCode::paused, OperationControlEventCode::resumed}));
  EXPECT_EQ(c.events[0].message, "Operation paused.");
  EXPECT_EQ(c.events[0].origin, 0);
  EXPECT_TRUE(c.events[0].at.ends_with("+00:00"));
  EXPECT_TRUE(c.was_paused);
  EXPECT_EQ(c.pause_count, 1u);
}

TEST(OperationControl, NanosecondsCarryIntoSeconds) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(12, OperationControlState{}), &sleeps);
  ASSERT_TRUE(operation_control::wait_while_paused(c).ok());
  EXPECT_EQ(c.paused_total, (PausedDuration{1, 200'000'000}));
}

TEST(OperationControl, NotPausableNeverWaits) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(5, OperationControlState{}), &sleeps);
  c.pausable = false;
  ASSERT_TRUE(operation_control::wait_while_paused(c).ok());
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(c.events.empty());
}

TEST(OperationControl, CancellationDuringAPauseEndsWithPausedAndCancelled) {
  int sleeps = 0;
  OperationControlState cancelled{OperationControlReason{"User stopped it", "detail", 4}, false, true};
  auto c = control_with(std::make_shared<Script>(2, cancelled), &sleeps);
  auto r = operation_control::wait_while_paused(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "operation cancelled: User stopped it");
  EXPECT_EQ(codes(c), (std::vector{OperationControlEventCode::paused, OperationControlEventCode::cancelled}));
  EXPECT_EQ(c.events[1].detail, "detail");
  EXPECT_EQ(c.events[1].origin, 4);
  EXPECT_TRUE(c.was_cancelled);
  // A control does not reset itself: the next checkpoint fails at once and journals again.
  auto again = operation_control::wait_while_paused(c);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(c.events.size(), 3u);
}

TEST(OperationControl, CancellationWithoutReasonUsesTheDefault) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(0, OperationControlState{std::nullopt, false, true}), &sleeps);
  EXPECT_EQ(operation_control::wait_while_paused(c).error().to_string(), "operation cancelled: Operation cancelled.");
}

}  // namespace
}  // namespace qs
