/*
 * Checks the allocation helpers and the holder count of Atom, including the misuse that must end
 * the process. Those cases run inside EXPECT_EXIT, in a child process, so neither the exit nor a
 * changed global or descriptor reaches the other tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/compat.h"
#include "runtime/log.h"
#include "runtime/mem.h"

TEST(Mem, XmallocZeroFillsAndZeroIsFatal) {
  auto* p = static_cast<unsigned char*>(xmalloc(4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; i++)
    ASSERT_EQ(p[i], 0) << i;
  free(p);
  EXPECT_EXIT(xmalloc(0), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(xrealloc(nullptr, 0), testing::ExitedWithCode(1), "");
}

TEST(Mem, FatalAssertionPrintsItsLinesAndExitsOne) {
  // The pattern holds this file's path without extension and TestBody, the method gtest makes of a
  // TEST, so moving the file breaks it; the line number may vary.
  EXPECT_EXIT(
      {
        daemonize = 0;  // echo the log lines on standard output...
        dup2(2, 1);     // ...which the death test reads as standard error
        FATAL_ALLOC(77);
      },
      testing::ExitedWithCode(1),
      "advice: System Unstable: Please Restart\n.*advice: ASSERTION: "
      "tests/unit/runtime/mem_test:[0-9]+ in function TestBody\n.*"
      "advice: Failed to allocate 77 bytes of memory\n\nSystem Unstable: Please Restart\n");
}

TEST(Mem, XreallocKeepsContentAndGrows) {
  char* p = static_cast<char*>(xmalloc(4));
  memcpy(p, "abc", 4);
  p = static_cast<char*>(xrealloc(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  free(p);
}

TEST(Mem, Xstrndup) {
  struct Case {
    const char* in;
    // An upper bound: 10 on "ab" stops at the terminator, and 0 gives an empty string, not null.
    size_t n;
    const char* out;
  } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"", 5, ""}, {"abc", 0, ""}};
  for (const auto& c : cases) {
    char* copy = xstrndup(c.in, c.n);
    EXPECT_STREQ(copy, c.out) << c.in << " " << c.n;
    free(copy);
  }
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  EXPECT_EQ(xstrndup(nullptr, 3), nullptr);
}

TEST(Mem, SourcePathIsRelativeWithoutExtension) {
  EXPECT_STREQ(source_path(KESTRUNE_SOURCE_DIR "src/runtime/mem.cpp"), "src/runtime/mem");
  EXPECT_STREQ(source_path("elsewhere/x.cpp"), "elsewhere/x");
}

TEST(Atom, LastHolderDestroys) {
  {
    Atom a;
    EXPECT_TRUE(a.Delete());
  }
  {
    Atom a;
    // A second holder now exists, so the first Delete returns false and the next true.
    EXPECT_EQ(a.New(), &a);
    EXPECT_FALSE(a.Delete());
    EXPECT_TRUE(a.Delete());
  }
  // Leaving the scope without a Delete destroys an Atom that is still held, which must exit with
  // 1.
  EXPECT_EXIT(
      {
        Atom still_held;
      },
      testing::ExitedWithCode(1), "");
}
