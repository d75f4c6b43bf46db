#include "util/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qs {
namespace {

using util::poisonable_mutex::PoisonableMutex;

TEST(PoisonableMutex, OnlyAHolderLeftByAnExceptionPoisons) {
  PoisonableMutex mutex;
  { PoisonableMutex::Hold hold(mutex); }
  try {
    // A holder made while another exception is already on its way out counts only its own.
    struct Unwinding {
      PoisonableMutex& m;
      ~Unwinding() {
        PoisonableMutex::Hold hold(m);
        EXPECT_FALSE(hold.poisoned());
      }
    } unwinding{mutex};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(PoisonableMutex::Hold(mutex).poisoned());

  try {
    PoisonableMutex::Hold hold(mutex);
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(PoisonableMutex::Hold(mutex).poisoned());
  EXPECT_TRUE(PoisonableMutex::Hold(mutex).poisoned());
}

}  // namespace
}  // namespace qs
