// Every thread that logs must own a slot of the thread table, the test
// runner's main thread included.
#include <gtest/gtest.h>

#include "engine/core/threads.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork; "threadsafe" re-executes the binary, so the child does
  // not inherit the timer and helper threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  threads_init();
  return RUN_ALL_TESTS();
}
