// Lines of a cache store's journal as a replay reads them after a restart.
// A line that parses and whose key may reach the journal is written again
// from its columns, as journal_add writes an object's line, and must read
// back to the same columns.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "fuzz_input.h"

namespace {

void round_trip(JournalLine& parsed) {
  CACHEMAP obj;
  obj.flags = static_cast<unsigned>(parsed.flags);
  obj.key = parsed.key.data();
  obj.size = parsed.size;
  obj.mtime = parsed.mtime;
  obj.atime = parsed.atime;
  obj.minage = parsed.minage;
  obj.maxage = parsed.maxage;
  obj.validateage = parsed.validateage;
  obj.lmfactor = parsed.lmfactor;
  if (parsed.md5.size() < sizeof obj.md5)
    memcpy(obj.md5, parsed.md5.c_str(), parsed.md5.size() + 1);
  const std::string line = journal_line_format(&obj);
  if (line.empty())
    return;  // a key the journal refuses, or a line too long for it
  FUZZ_CHECK(line.back() == '\n');
  JournalLine again;
  FUZZ_CHECK(journal_line_parse(std::string_view(line).substr(0, line.size() - 1), &again));
  FUZZ_CHECK(again.columns == 10);
  FUZZ_CHECK(again.flags == parsed.flags && again.key == parsed.key);
  FUZZ_CHECK(again.size == parsed.size && again.mtime == parsed.mtime &&
             again.atime == parsed.atime);
  FUZZ_CHECK(again.minage == parsed.minage && again.maxage == parsed.maxage &&
             again.validateage == parsed.validateage && again.lmfactor == parsed.lmfactor);
  FUZZ_CHECK(again.md5 == (obj.md5[0] != '\0' ? std::string(obj.md5) : std::string("0")));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  while (!in.empty()) {
    const std::string_view line = in.field('\n');
    JournalLine parsed;
    if (!journal_line_parse(line, &parsed))
      continue;
    FUZZ_CHECK(parsed.columns >= 5 && !parsed.key.empty());
    round_trip(parsed);
  }
  return 0;
}
