/*
 * Drives wait_while_paused through pauses and cancellations without real waiting. A scripted state
 * source decides what each poll sees, and a sleeper that merely counts its calls stands in for the
 * clock, so a pause of n polls comes to exactly n steps of 100 ms. The control carries the
 * results: events in order, total paused time, flags and the pause count. The tests compare these
 * with the sleep count and the returned error.
 */
#include "operation_control/operation_control.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Reports `paused` for the first `paused_polls` polls and then `after`.
class Script : public operation_control::OperationControlStateSource {
 public:
  Script(int paused_polls, operation_control::OperationControlState after,
         std::optional<operation_control::OperationControlReason> pause_reason = std::nullopt)
      : paused_polls_(paused_polls),
        after_(std::move(after)),
        pause_reason_(std::move(pause_reason)) {}
  // The counter is compared before it is raised: with paused_polls 3, polls 0, 1 and 2 report a
  // pause, and the fourth and later ones report after_. The two flags are paused, then cancelled.
  operation_control::OperationControlState current_state() const override {
    if (polls_++ < paused_polls_) return {pause_reason_, true, false};
    return after_;
  }

 private:
  // Mutable because current_state is const in the interface, yet has to count its calls.
  mutable int polls_ = 0;
  int paused_polls_;
  operation_control::OperationControlState after_;
  std::optional<operation_control::OperationControlReason> pause_reason_;
};

// The sleeper keeps the bare pointer, so the counter behind sleeps must outlive the returned
// control. It also checks that each requested step is 100 ms, which the totals in the tests rely
// on.
operation_control::OperationControl control_with(
    std::shared_ptr<const operation_control::OperationControlStateSource> source, int* sleeps) {
  operation_control::OperationControl c;
  c.state_source = std::move(source);
  c.sleeper = [sleeps](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 100);
    ++*sleeps;
  };
  return c;
}

// Reduces the journal to its event codes, so that order and number can be compared apart from
// messages and times.
std::vector<operation_control::OperationControlEventCode> codes(
    const operation_control::OperationControl& c) {
  std::vector<operation_control::OperationControlEventCode> out;
  for (const auto& e : c.events) out.push_back(e.event);
  return out;
}

TEST(OperationControl, RunningPassesAtOnce) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(0, operation_control::OperationControlState{}),
                        &sleeps);
  EXPECT_TRUE(operation_control::wait_while_paused(c).ok());
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(c.events.empty());
}

TEST(OperationControl, APauseOfThreeStepsJournalsOnePauseAndOneResume) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(3, operation_control::OperationControlState{}),
                        &sleeps);
  ASSERT_TRUE(operation_control::wait_while_paused(c).ok());
  EXPECT_EQ(sleeps, 3);
  // Seconds, then nanoseconds: 3 steps of 100 ms are 300,000,000 ns, still under one second.
  EXPECT_EQ(c.paused_total, (operation_control::PausedDuration{0, 300'000'000}));
  EXPECT_EQ(codes(c), (std::vector{operation_control::OperationControlEventCode::paused,
                                   operation_control::OperationControlEventCode::resumed}));
  // The script gave no pause reason, so the event carries the default message and origin 0.
  EXPECT_EQ(c.events[0].message, "Operation paused.");
  EXPECT_EQ(c.events[0].origin, 0);
  EXPECT_TRUE(c.events[0].at.ends_with("+00:00"));
  EXPECT_TRUE(c.was_paused);
  EXPECT_EQ(c.pause_count, 1u);
}

TEST(OperationControl, NanosecondsCarryIntoSeconds) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(12, operation_control::OperationControlState{}),
                        &sleeps);
  ASSERT_TRUE(operation_control::wait_while_paused(c).ok());
  // 12 steps of 100 ms are 1200 ms. The nanosecond part must stay below one second, so
  // 1,000,000,000 of it moves into the seconds and 200,000,000 remains.
  EXPECT_EQ(c.paused_total, (operation_control::PausedDuration{1, 200'000'000}));
}

TEST(OperationControl, NotPausableNeverWaits) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(5, operation_control::OperationControlState{}),
                        &sleeps);
  // The source would report a pause for five polls, but a control that is not pausable returns at
  // once and journals nothing.
  c.pausable = false;
  ASSERT_TRUE(operation_control::wait_while_paused(c).ok());
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(c.events.empty());
}

TEST(OperationControl, CancellationDuringAPauseEndsWithPausedAndCancelled) {
  int sleeps = 0;
  operation_control::OperationControlState cancelled{
      operation_control::OperationControlReason{"User stopped it", "detail", 4}, false, true};
  // Two paused polls come first, so the cancellation arrives inside a running pause; the journal
  // then ends in cancelled with no resumed before it.
  auto c = control_with(std::make_shared<Script>(2, cancelled), &sleeps);
  auto r = operation_control::wait_while_paused(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "operation cancelled: User stopped it");
  EXPECT_EQ(codes(c), (std::vector{operation_control::OperationControlEventCode::paused,
                                   operation_control::OperationControlEventCode::cancelled}));
  EXPECT_EQ(c.events[1].detail, "detail");
  EXPECT_EQ(c.events[1].origin, 4);
  EXPECT_TRUE(c.was_cancelled);
  // A control does not reset itself: the next checkpoint fails at once and journals again.
  auto again = operation_control::wait_while_paused(c);
  ASSERT_FALSE(again.ok());
  // Paused and cancelled from the first call, plus one more cancelled from the second.
  EXPECT_EQ(c.events.size(), 3u);
}

TEST(OperationControl, CancellationWithoutReasonUsesTheDefault) {
  int sleeps = 0;
  auto c = control_with(std::make_shared<Script>(
                            0, operation_control::OperationControlState{std::nullopt, false, true}),
                        &sleeps);
  // The first half is the fixed prefix of the error; the second, with its capital and full stop,
  // is the default message used where a reason would stand.
  EXPECT_EQ(operation_control::wait_while_paused(c).error().to_string(), "operation cancelled: Operation cancelled.");
}

}  // namespace
}  // namespace qs
