#include "engine/recording/recording_tap.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/out_of_memory_recorder.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

// A tap dropped before its stream decided the outcome reports "cancelled" from its destructor; a
// recorder that runs out of memory there (the ring's assembly) ended the process.
TEST(RecordingTap, DroppedWhileItsRecorderIsOutOfMemory) {
  auto tap =
      std::make_unique<RecordingTap>("call-1", testing::scripted_stream({}),
                                     std::make_shared<welko::testing::OutOfMemoryRecorder>());
  EXPECT_NO_THROW(tap.reset());
}

}  // namespace
}  // namespace welko::engine
