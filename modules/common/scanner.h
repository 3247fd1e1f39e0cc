// What the scanner plug-ins share: the temporary file a body is handed to
// a daemon in, the choice of the rule that applies and of the block page,
// and the cache object's clean mark. Compiled into each plug-in; nothing of
// it is exported, so two plug-ins never bind to each other's copy.
#pragma once

#include <list>
#include <string>
#include <string_view>

#include "config/profiles.h"
#include "config/section.h"
#include "engine/core/connection.h"
#include "runtime/log.h"

class Filebuf;

// The body written into a new file "keXXXXXX" of the general section's
// temporary-file directory (the root directory when it is empty). The file
// is 0600: it holds a response meant for one client. It is removed when
// the scan is over, at the latest when this object goes.
class ScanFile {
 public:
  // ok() is false when the file could not be made or the body not written
  // whole; nothing is left behind then.
  explicit ScanFile(const Filebuf* body);
  ~ScanFile();
  ScanFile(const ScanFile&) = delete;
  ScanFile& operator=(const ScanFile&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  void remove();

 private:
  std::string path_;
};

// The first enabled rule whose profiles match the connection; none when
// scanning is off or the connection bypasses the anti-virus checks. The
// caller holds the section's read lock.
template <typename Rule>
const Rule* scanner_rule_find(int enabled, const CONNECTION_T* conn, const std::list<Rule>& rules) {
  if (enabled == 0 || (conn->bypass & BYPASS_ANTIVIRUS) != 0)
    return nullptr;
  for (const Rule& rule : rules)
    if (rule.enabled != 0 && profile_find(conn->profiles, rule.profiles))
      return &rule;
  return nullptr;
}

// The block page: the rule's, else the section's default, else "virus".
std::string scanner_template(const std::string& rule, const std::string& section);

// Whether the connection serves a cached object whose body a scan passed
// when it was stored: it is not the object's writer, and the object is
// marked CACHE_CLEAN. Takes the cache mutex.
bool scanner_cached_clean(const CONNECTION_T* conn);

// Whether a scanner section must see the response: a rule of the
// section applies, and the body is not a cached one a scan already passed.
// The cache's mutex is taken only after the section's lock is released.
template <typename ScannerSection>
bool scanner_check_match(const ScannerSection& section, const CONNECTION_T* conn) {
  {
    SectionReadGuard guard(section);
    if (section.find(conn) == nullptr)
      return false;
  }
  if (scanner_cached_clean(conn)) {
    putlog(LOG_ANTIVIRUS, "cached file already checked for viruses");
    return false;
  }
  return true;
}

// A scan passed the body: the cache object, if any, is marked clean, so
// that clients served from it later are not made to wait for a scan again.
// Only a real scan may set the mark; a scan that failed open never does.
void scanner_clean_mark(CONNECTION_T* conn);

// A text a daemon sent, fit for a log line and the access log: every
// control character becomes a space, so that it cannot start a line of its
// own.
std::string scanner_text_clean(std::string_view text);
