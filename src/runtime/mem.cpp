#include "runtime/mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/log.h"

namespace {

void* allocated_or_logged(void* p) {
  if (p == nullptr)
    putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno,
           strerror(errno), "xmalloc");
  return p;
}

}  // namespace

void* xmalloc(size_t n) {
  if (n == 0)
    FATAL();
  return allocated_or_logged(calloc(1, n));
}

void* xrealloc(void* p, size_t n) {
  if (n == 0)
    FATAL();
  void* q = realloc(p, n);
  if (q == nullptr)
    putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory", errno,
           strerror(errno), "xrealloc", n);
  return q;
}

char* xstrdup(const char* s) {
  if (s == nullptr)
    return nullptr;
  return xstrndup(s, strlen(s));
}

char* xstrdup_checked(const char* s) {
  char* copy = xstrdup(s);
  if (copy == nullptr)
    FATAL_ALLOC(strlen(s) + 1);
  return copy;
}

char* xstrndup(const char* s, size_t n) {
  if (s == nullptr)
    return nullptr;
  size_t len = strnlen(s, n);
  // Every byte is written below, so the zeroing xmalloc does is skipped: a
  // header parse makes a copy like this for every field.
  char* copy = static_cast<char*>(allocated_or_logged(malloc(len + 1)));
  if (copy == nullptr)
    FATAL_ALLOC(len + 1);
  memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

void out_of_memory() {
  putlog(LOG_ERROR, "Out of memory: %s:%d in function %s", source_path(__FILE__), __LINE__,
         "out_of_memory");
  abort();
}

const char* source_path(const char* file) {
  // Kept per thread: the assertion lines are written by the failing thread
  // alone, and no lock may be taken on the way out.
  static thread_local char path[256];
  const char* root = KESTRUNE_SOURCE_DIR;
  size_t root_len = strlen(root);
  if (strncmp(file, root, root_len) == 0)
    file += root_len;
  snprintf(path, sizeof path, "%s", file);
  char* dot = strrchr(path, '.');
  char* slash = strrchr(path, '/');
  if (dot != nullptr && (slash == nullptr || dot > slash))
    *dot = '\0';
  return path;
}

namespace {

void fatal_lines(const char* file, int line, const char* func) {
  // The thread table may be the very thing that failed: the lines of the
  // assertion must not look the calling thread up again.
  log_bypass_thread_table();
  putlog(LOG_ADVICE, "System Unstable: Please Restart");
  putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", source_path(file), line, func);
}

[[noreturn]] void fatal_end() {
  static const char text[] = "\nSystem Unstable: Please Restart\n";
  ssize_t ignored = write(STDOUT_FILENO, text, sizeof text - 1);
  (void)ignored;
  exit(1);
}

}  // namespace

void fatal_assert(const char* file, int line, const char* func) {
  fatal_lines(file, line, func);
  fatal_end();
}

void fatal_alloc(const char* file, int line, const char* func, size_t bytes) {
  fatal_lines(file, line, func);
  putlog(LOG_ADVICE, "Failed to allocate %zu bytes of memory", bytes);
  fatal_end();
}
