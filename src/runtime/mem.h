// Allocation helpers and the fatal assertion.
//
// Every impossible state and every allocation that the caller cannot do
// without ends the process through one of the FATAL macros, so that an
// administrator always sees the same three lines before the proxy stops.
#pragma once

#include <cstddef>

// Zero-filled allocation. n == 0 is a fatal assertion; exhausted memory is
// logged and gives nullptr, and the caller raises FATAL_ALLOC.
void* xmalloc(size_t n);
// Resizes p (nullptr allocates); the new tail is not cleared. n == 0 is a
// fatal assertion; on failure p stays valid and nullptr is returned.
void* xrealloc(void* p, size_t n);
// Copies made with xmalloc; nullptr in gives nullptr out.
char* xstrdup(const char* s);
char* xstrndup(const char* s, size_t n);
// xstrdup of a text that must exist: exhausted memory is fatal.
char* xstrdup_checked(const char* s);

// Handler of a failing `new`: logs and aborts.
void out_of_memory();

[[noreturn]] void fatal_assert(const char* file, int line, const char* func);
[[noreturn]] void fatal_alloc(const char* file, int line, const char* func,
                              size_t bytes);

// The path of a source file relative to the source tree, without its
// extension ("src/runtime/mem"), as the assertion lines name it.
const char* source_path(const char* file);

#define FATAL() fatal_assert(__FILE__, __LINE__, __func__)
#define FATAL_ALLOC(n) fatal_alloc(__FILE__, __LINE__, __func__, (n))
#define ASSERT(cond) \
  do {               \
    if (!(cond))     \
      FATAL();       \
  } while (0)
