/*
 * Gives the scanner plug-ins their common steps around a scan. A body is saved under a unique
 * temporary name, the block page is chosen, and the cache object's CACHE_CLEAN bit is read before
 * a scan and set after one has passed. A failure to make the file shows only as an empty path, so
 * callers test ok() before they use it.
 */
#include "common/scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "cache/cache.h"
#include "engine/core/general.h"
#include "runtime/filebuf.h"

namespace {

constexpr char SCAN_FILE_NAME[] = "keXXXXXX";

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

}  // namespace

ScanFile::ScanFile(const Filebuf* body) {
  const std::string dir = general_section != nullptr ? general_section->tempdir_get() : "";
  // The path reaches the daemon inside a command line or a URL: a line
  // break in it would end that line early.
  if (has_control(dir))
    return;
  std::string name = dir + "/" + SCAN_FILE_NAME;
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkostemp replaces the X's in place, so it needs this writable, NUL-terminated copy.
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0)
    return;
  // A body cut short by a full disk must not be scanned as if whole.
  const ssize_t size = body != nullptr ? static_cast<ssize_t>(body->size) : 0;
  const bool written = size == 0 || body->Save(fd) == size;
  // close runs even after a failed write, and an error it reports drops the file too.
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    unlink(buffer.data());
    return;
  }
  path_ = buffer.data();
}

ScanFile::~ScanFile() { remove(); }

// Clearing the path makes a second call, such as the destructor's, do nothing.
void ScanFile::remove() {
  if (path_.empty())
    return;
  unlink(path_.c_str());
  path_.clear();
}

std::string scanner_template(const std::string& rule, const std::string& section) {
  if (!rule.empty())
    return rule;
  return section.empty() ? "virus" : section;
}

bool scanner_cached_clean(const CONNECTION_T* conn) {
  return conn->cachemap != nullptr && (conn->flags & CONN_CACHING) == 0 &&
         cache_section != nullptr &&
         (cache_section->flag_get(conn->cachemap) & CACHE_CLEAN) != 0;
}

void scanner_clean_mark(CONNECTION_T* conn) {
  if (conn->cachemap != nullptr && cache_section != nullptr)
    cache_section->flag_set(conn->cachemap, CACHE_CLEAN);
}

std::string scanner_text_clean(std::string_view text) {
  std::string clean(text);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = ' ';
  return clean;
}
