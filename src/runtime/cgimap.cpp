#include "runtime/cgimap.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "runtime/log.h"
#include "runtime/url.h"

namespace {

// One pair as it stands in the text: the name runs from `start` to
// `split`, the value from after `split` to `end`.
struct RawPair {
  size_t start;
  size_t split;
  size_t end;
};

// Splits text into its pairs. Every '=' moves the pair's split point, so the
// last one separates name from value; a '&' ends a pair only once it has a
// split point, otherwise it stays in the next pair's name. A last segment
// without '=' is no pair.
std::vector<RawPair> pairs_split(const char* text, size_t length) {
  std::vector<RawPair> pairs;
  size_t start = 0;
  size_t split = 0;
  bool has_split = false;
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '=') {
      split = i;
      has_split = true;
    } else if (text[i] == '&' && has_split) {
      pairs.push_back({start, split, i});
      start = i + 1;
      has_split = false;
    }
  }
  if (has_split)
    pairs.push_back({start, split, length});
  return pairs;
}

std::string decoded(const char* text, size_t length) {
  char* plain = url_decode(text, length);
  std::string out(plain);
  free(plain);
  return out;
}

bool names_password(const std::string& name) {
  return strcasestr(name.c_str(), "password") != nullptr;
}

// The argument text as it may be logged: the values of password fields are
// never written to the log.
std::string logged_text(const char* text, size_t length, const std::vector<RawPair>& pairs) {
  std::string out;
  size_t copied = 0;
  for (const RawPair& pair : pairs) {
    if (!names_password(decoded(text + pair.start, pair.split - pair.start)))
      continue;
    out.append(text + copied, pair.split + 1 - copied);
    out += '*';
    copied = pair.end;
  }
  out.append(text + copied, length - copied);
  return out;
}

}  // namespace

CGIMap::CGIMap(char* args) {
  parse(args);
}

void CGIMap::parse(char* args) {
  if (args == nullptr || args[0] == '\0')
    return;
  const size_t length = strlen(args);
  const std::vector<RawPair> pairs = pairs_split(args, length);
  putlog(LOG_DEBUG, "cgi arguments: %s", logged_text(args, length, pairs).c_str());
  for (const RawPair& pair : pairs)
    (*this)[decoded(args + pair.start, pair.split - pair.start)] =
        decoded(args + pair.split + 1, pair.end - pair.split - 1);
}
