/*
 * Text, code and time helpers for callers that work with C strings and plain arrays. Functions
 * that return a new text or array mostly build it in a std::string or a list first, then copy it
 * out through hand_out or hand_out_array, so the caller owns the result; the texts for codes are
 * static and must not be freed. HTTP dates are read by small matchers that move one shared
 * position along the text, and http_date_read tries whole forms built from them. Two globals
 * change results: html_linelength_get supplies a break width and gmtoffset shifts utc_time.
 * StringList and Couple split configuration-style text into a list.
 */
#include "runtime/strings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <string>

#include "runtime/log.h"
#include "runtime/mem.h"

namespace {

// Every string handed out by this file is a malloc'd copy of a std::string
// built here; xstrndup ends the process itself when memory runs out.
char* hand_out(const std::string& s) { return xstrndup(s.data(), s.size()); }

char** new_array(size_t entries) {
  size_t bytes = (entries + 1) * sizeof(char*);
  auto* a = static_cast<char**>(xmalloc(bytes));
  if (a == nullptr)
    FATAL_ALLOC(bytes);
  return a;
}

template <typename Container>
char** hand_out_array(const Container& words) {
  char** a = new_array(words.size());
  size_t i = 0;
  for (const std::string& w : words)
    a[i++] = hand_out(w);
  return a;
}

// Pins a value outside int to the nearest limit. A plain cast could flip the sign, which
// timeval_cmp's callers read as the order.
int clamp_to_int(long long v) {
  if (v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bounded strings

char* s_strncpy(char* dst, const char* src, size_t size) {
  // The length is capped at size - 1 to leave room for the terminator: with size 5, "abcdef" is
  // stored as "abcd". strnlen also keeps src from being read past that cap, so src needs no
  // terminator within it.
  size_t len = size < 2 ? 0 : strnlen(src, size - 1);
  memcpy(dst, src, len);
  dst[len] = '\0';
  return dst;
}

// Here size is the whole buffer, not the room left. With size 8 and "abcde" in dst, room is 2, so
// appending "xyz" gives "abcdexy". If dst has no terminator in its first size - 1 bytes, room is 0
// and the last byte becomes the terminator.
char* s_strncat(char* dst, const char* src, size_t size) {
  if (size == 0)
    return dst;
  size_t used = strnlen(dst, size - 1);
  size_t room = size - 1 - used;
  size_t add = strnlen(src, room);
  memcpy(dst + used, src, add);
  dst[used + add] = '\0';
  return dst;
}

size_t s_strnlen(const char* s, size_t n) { return strnlen(s, n); }

// Tries each start in haystack in turn and returns a pointer into haystack itself. An empty needle
// matches at the first character, but an empty haystack gives nullptr for any needle, since the
// loop never runs.
const char* s_strcasestr(const char* haystack, const char* needle) {
  size_t nlen = strlen(needle);
  for (const char* h = haystack; *h != '\0'; h++) {
    size_t i = 0;
    // The test for the end of h stops the comparison when needle is longer than what is left of
    // haystack.
    while (i < nlen && h[i] != '\0' &&
           tolower(static_cast<unsigned char>(h[i])) ==
               tolower(static_cast<unsigned char>(needle[i])))
      i++;
    if (i == nlen)
      return h;
  }
  return nullptr;
}

// ASCII only, as tolower is in the C locale the daemon runs in.
void string_tolower(char* s) {
  for (; *s != '\0'; s++)
    if (*s >= 'A' && *s <= 'Z')
      *s = static_cast<char>(*s + ('a' - 'A'));
}

// Grows s in place of a copy, so the old pointer must not be used afterwards; only the returned
// one is valid. A null s starts a new string. t must not point into s, because the reallocation
// may move or free that memory before t is copied.
char* string_append(char* s, const char* t) {
  size_t old_len = s == nullptr ? 0 : strlen(s);
  size_t add = strlen(t);
  auto* grown = static_cast<char*>(xrealloc(s, old_len + add + 1));
  if (grown == nullptr)
    FATAL_ALLOC(old_len + add + 1);
  // The extra byte brings t's terminator along.
  memcpy(grown + old_len, t, add + 1);
  return grown;
}

// Returns 1 unless the first n bytes, or those before the terminator, hold a printable ASCII
// character other than a space. Tabs, control characters and bytes from 0x80 up therefore count as
// empty.
int isempty(const char* s, size_t n) {
  for (size_t i = 0; i < n && s[i] != '\0'; i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c != ' ' && c < 0x80 && isprint(c))
      return 0;
  }
  return 1;
}

// Looks at the shape only: digits and exactly three dots. The size of each number is not examined,
// and any other character, such as the colon of an IPv6 address, gives 0.
int isip(const char* s) {
  int dots = 0;
  for (; *s != '\0'; s++) {
    if (*s == '.')
      dots++;
    else if (!isdigit(static_cast<unsigned char>(*s)))
      return 0;
  }
  return dots == 3;
}

// out needs 33 bytes: 32 hex digits and a terminator. Each snprintf writes two digits and a
// terminator that the next one overwrites, so the last one ends the string.
void md5_string(const char* s, char* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s, strlen(s), digest, &len, EVP_md5(), nullptr) != 1 || len != 16)
    FATAL();
  for (unsigned i = 0; i < len; i++)
    snprintf(out + 2 * i, 3, "%.2x", digest[i]);
}

// A hook for the break width, read at each call of the two-argument string_to_html. While it is
// null the width is 0, which turns breaking by length off.
int (*html_linelength_get)() = nullptr;

char* string_to_html(const char* s, int flags) {
  // Compared with ==, not as a bit: the width applies only when HTML_BREAK_NEWLINE is the sole
  // flag. Combined with other flags it still turns newlines into breaks in html_append.
  int linelength = flags == HTML_BREAK_NEWLINE && html_linelength_get != nullptr
                       ? html_linelength_get()
                       : 0;
  return string_to_html(s, flags, linelength);
}

namespace {

const char* html_entity(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    default:
      return nullptr;
  }
}

// The order of the tests decides which rule wins. With HTML_REGEX_ESCAPE a single quote is both a
// special and an entity, and it comes out as a backslash and the quote, not as the entity. c must
// not be the terminator, which strchr would find in the list.
void html_append(std::string& out, char c, int flags) {
  static const char regex_specials[] = "';.?/\\[]{}()+*|$";
  if ((flags & HTML_REGEX_ESCAPE) && strchr(regex_specials, c) != nullptr) {
    out += '\\';
    out += c;
  } else if (const char* entity = html_entity(c)) {
    out += entity;
  } else if ((flags & HTML_BREAK_NEWLINE) && c == '\n') {
    out += "<br>";
  } else if ((flags & HTML_NBSP) && c == ' ') {
    out += "&nbsp;";
  } else {
    out += c;
  }
}

}  // namespace

char* string_to_html(const char* s, int flags, int linelength) {
  std::string out;
  bool breaking = flags == HTML_BREAK_NEWLINE && linelength > 0;
  // Counts source characters since the last space, not the bytes of output, so an entity counts as
  // one. The space restarts the count and is itself number 1: with linelength 4, "ab cdefg"
  // becomes "ab cde<br>fg". A newline does not restart it.
  int run = 0;
  for (; *s != '\0'; s++) {
    html_append(out, *s, flags);
    if (!breaking)
      continue;
    if (*s == ' ')
      run = 0;
    if (++run % linelength == 0)
      out += "<br>";
  }
  return hand_out(out);
}

// ---------------------------------------------------------------------------
// Arrays of strings

char** string_break(const char* s, char sep) {
  std::list<std::string> pieces;
  const char* p = s;
  while (*p != '\0') {
    while (*p == sep)
      p++;
    const char* start = p;
    while (*p != '\0' && *p != sep)
      p++;
    if (p > start)
      pieces.emplace_back(start, p - start);
  }
  // Text with no piece in it, empty or all separators, still yields one entry, the empty string,
  // so callers can read entry 0.
  if (pieces.empty())
    pieces.emplace_back();
  return hand_out_array(pieces);
}

// Counts the entries before the first nullptr; a null array has length 0.
int array_length(char* const* a) {
  int n = 0;
  if (a != nullptr)
    while (a[n] != nullptr)
      n++;
  return n;
}

// The separator goes between entries only, so an array of one comes back without it. A null or
// empty array gives an empty string, which the caller must still free.
char* array_merge(char* const* a, int sep) {
  // Entries used to go through an 8 KiB formatting buffer; the cut stays so
  // that joined texts keep the length limit their readers expect.
  constexpr size_t entry_max = 8191;
  std::string out;
  for (int i = 0; a != nullptr && a[i] != nullptr; i++) {
    if (i > 0)
      out += static_cast<char>(sep);
    out.append(a[i], strnlen(a[i], entry_max));
  }
  return hand_out(out);
}

// Frees the entries up to the first nullptr, then the array. Each entry must be an allocation of
// its own, as the splitting functions here make them.
void array_free(char** a) {
  if (a == nullptr)
    return;
  for (char** p = a; *p != nullptr; p++)
    free(*p);
  free(a);
}

namespace {

// Builds the words of a command line, keeping the "a word has begun" state
// apart from the text so that an empty quoted part makes no word.
class WordBuilder {
 public:
  void add(char c) {
    // Characters beyond word_max are dropped, but the word goes on until end(), so a long word is
    // cut and never split in two.
    if (word_.size() < word_max)
      word_ += c;
    started_ = true;
  }
  // Does nothing to the list when no character was added, so repeated spaces make no empty words.
  void end() {
    if (started_)
      words_.push_back(word_);
    word_.clear();
    started_ = false;
  }
  const std::list<std::string>& words() const { return words_; }

 private:
  static constexpr size_t word_max = 255;
  std::list<std::string> words_;
  std::string word_;
  bool started_ = false;
};

}  // namespace

// Splits on spaces alone; a tab is an ordinary character. Quotes may start and stop inside a word,
// so a"b c"d is the single word ab cd. A line without words gives an array without entries.
char** cmdline_parse(const char* line) {
  WordBuilder words;
  char quote = '\0';  // the quote character of the open quoted part
  for (const char* p = line; *p != '\0'; p++) {
    char c = *p;
    // Inside quotes only the matching quote character is special: a backslash, a space or the
    // other kind of quote is taken as it stands.
    if (quote != '\0') {
      if (c == quote)
        quote = '\0';
      else
        words.add(c);
    } else if (c == ' ') {
      words.end();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\') {
      // The backslash takes the next character literally, so an escaped space joins two parts into
      // one word. One at the end of the line is dropped, which keeps p from stepping over the
      // terminator.
      if (p[1] != '\0')
        words.add(*++p);
    } else {
      words.add(c);
    }
  }
  // The last word has no space after it to end it. An unclosed quote ends here too, with the text
  // read so far.
  words.end();
  return hand_out_array(words.words());
}

// ---------------------------------------------------------------------------
// Texts for codes

const char* code_to_error(int status) {
  static const struct {
    int status;
    const char* phrase;
  } phrases[] = {
      // Every status of RFC 9110 and the four of RFC 6585; a few of our
      // own texts from before are kept in place of the RFC's. 306 and 418
      // are unused there and have none.
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Document Moved"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Authentication required"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Authentication required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Error"},
      {501, "Not Implemented"},
      {502, "Service Temporarily Unavailable"},
      {503, "Connection Failed"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const auto& p : phrases)
    if (p.status == status)
      return p.phrase;
  return "Unknown";
}

const char* error_to_template(int code) {
  switch (code) {
    case -4:
      return "badauth";
    case -3:
      return "nodns";
    case -2:
      return "noconnect";
    default:
      return "unknown";
  }
}

char* filesize(uint64_t bytes) {
  static const struct {
    uint64_t from;
    const char* unit;
  } units[] = {
      {uint64_t(1) << 30, "GB"},
      {uint64_t(1) << 20, "MB"},
      {uint64_t(1) << 10, "KB"},
  };
  double divisor = 1;
  const char* unit = "B";
  for (const auto& u : units) {
    if (bytes >= u.from) {
      divisor = double(u.from);
      unit = u.unit;
      break;
    }
  }
  char text[64];
  snprintf(text, sizeof text, "%.1f %s", double(bytes) / divisor, unit);
  return hand_out(text);
}

// Turns a listing such as "-rwxr-xr-x" into mode bits, here 0755. An 's' or 't' stands for the
// special bit together with execute, so "-rwsr-xr-x" gives 04755. Position 0, the file type, is
// ignored, letters not in the table grant nothing, and a string shorter than ten characters gives
// 0.
int mode_parse(const char* perms) {
  // Position in the mode string, the letter that grants the bit, the bits.
  static const struct {
    int pos;
    char letter;
    int bits;
  } grants[] = {
      {1, 'r', 0400}, {2, 'w', 0200}, {3, 'x', 0100}, {3, 's', 04100},
      {4, 'r', 040},  {5, 'w', 020},  {6, 'x', 010},  {6, 's', 02010},
      {7, 'r', 04},   {8, 'w', 02},   {9, 'x', 01},   {9, 't', 01001},
  };
  if (strnlen(perms, 10) < 10)
    return 0;
  int mode = 0;
  for (const auto& g : grants)
    if (perms[g.pos] == g.letter)
      mode |= g.bits;
  return mode;
}

// ---------------------------------------------------------------------------
// Time

int gmtoffset = 0;

// Both results are the current time already shifted by gmtoffset, in seconds; out may be null.
int utc_time(long* out) {
  long now = static_cast<long>(time(nullptr)) + gmtoffset;
  if (out != nullptr)
    *out = now;
  return static_cast<int>(now);
}

// The time from a to b, negative when b is earlier. The sum is taken in microseconds, so a borrow
// needs no special case: from 1.9 s to 3.1 s is 2000000 - 800000, or 1200 ms. Fractions of a
// millisecond are cut toward zero.
int timeval_diff_ms(const struct timeval* a, const struct timeval* b) {
  long long us = (static_cast<long long>(b->tv_sec) - a->tv_sec) * 1000000LL +
                 (b->tv_usec - a->tv_usec);
  return clamp_to_int(us / 1000);
}

// Only the sign has a meaning: the size is in seconds or, when those are equal, in microseconds.
// Both values are expected with tv_usec below one second.
int timeval_cmp(const struct timeval* a, const struct timeval* b) {
  if (a->tv_sec != b->tv_sec)
    return clamp_to_int(static_cast<long long>(a->tv_sec) - b->tv_sec);
  return clamp_to_int(static_cast<long long>(a->tv_usec) - b->tv_usec);
}

// Hours are not wrapped at 24, as this prints a duration: 3725.67 seconds gives "01:02:05.67".
// Hundredths are cut, not rounded.
char* timeval_to_string(const struct timeval* t) {
  char text[64];
  long long sec = t->tv_sec;
  snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.2ld", sec / 3600, sec / 60 % 60,
           sec % 60, static_cast<long>(t->tv_usec / 10000));
  return hand_out(text);
}

int xpow(int n) {
  // 30 is the largest shift whose result still fits a 32-bit int.
  ASSERT(n >= 0 && n <= 30);
  return 1 << n;
}

namespace {

// Ties one field of a bound to its "is set" flag and to the matching field of struct tm, so that
// both range tests can walk one table. The values are compared directly, so a bound must use
// struct tm's units: years since 1900 and months from 0.
struct TimeField {
  unsigned tm_partial::*set;
  int tm_partial::*value;
  int tm::*now;
};

// Most significant first: the order in which a date is compared.
const TimeField time_fields[] = {
    {&tm_partial::has_year, &tm_partial::year, &tm::tm_year},
    {&tm_partial::has_month, &tm_partial::month, &tm::tm_mon},
    {&tm_partial::has_mday, &tm_partial::mday, &tm::tm_mday},
    {&tm_partial::has_wday, &tm_partial::wday, &tm::tm_wday},
    {&tm_partial::has_hour, &tm_partial::hour, &tm::tm_hour},
    {&tm_partial::has_min, &tm_partial::min, &tm::tm_min},
};

// Sign of (now - bound), taken as one date over the bound's set fields.
int date_compare(const struct tm& now, const tm_partial& bound) {
  // The first set field that differs decides; later ones no longer matter. A bound with no field
  // set compares equal, which leaves that end of the range open.
  for (const TimeField& f : time_fields) {
    if (!(bound.*f.set))
      continue;
    int diff = now.*f.now - bound.*f.value;
    if (diff != 0)
      return diff < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace

// Treats each bound as one point in time. From 9:30 to 17:00, 10:15 is inside, because hour 10
// already exceeds 9 and the minutes are not reached.
bool in_absolutetimerange(const struct tm& now, const tm_partial& from,
                          const tm_partial& to) {
  return date_compare(now, from) >= 0 && date_compare(now, to) <= 0;
}

// Tests each set field on its own, as a daily or weekly window needs. From 9:30 to 17:00, 10:15 is
// outside here, because minute 15 is below 30; in_absolutetimerange accepts it.
bool in_alltimerange(const struct tm& now, const tm_partial& from, const tm_partial& to) {
  for (const TimeField& f : time_fields) {
    if ((from.*f.set) && now.*f.now < from.*f.value)
      return false;
    if ((to.*f.set) && now.*f.now > to.*f.value)
      return false;
  }
  return true;
}

const char HTTP_DATE_FORMAT[] = "%a, %d %b %Y %T GMT";
const char COOKIE_DATE_FORMAT[] = "%a, %d-%b-%Y %H:%M:%S GMT";

char* http_date_format(time_t t, const char* format) {
  struct tm broken {};
  char text[128];
  // strftime leaves the buffer undefined when it returns 0, so the text is emptied then, as it is
  // for a time gmtime_r cannot convert. The caller gets an empty string, not a null pointer.
  if (gmtime_r(&t, &broken) == nullptr || strftime(text, sizeof text, format, &broken) == 0)
    text[0] = '\0';
  return hand_out(text);
}

namespace {

// Reads exactly `width` decimal digits at text[*pos].
bool digits_at(std::string_view text, size_t* pos, size_t width, int* out) {
  // Checked before any character is read; on failure both pos and out keep their values.
  if (*pos + width > text.size())
    return false;
  int v = 0;
  for (size_t i = 0; i < width; i++) {
    char c = text[*pos + i];
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (c - '0');
  }
  *pos += width;
  *out = v;
  return true;
}

bool literal_at(std::string_view text, size_t* pos, std::string_view lit) {
  // substr throws when the position is beyond the end. That cannot happen here, because the
  // matchers move pos only over text they have matched; at the very end it gives an empty piece,
  // which simply differs.
  if (text.substr(*pos, lit.size()) != lit)
    return false;
  *pos += lit.size();
  return true;
}

// The index of one of `names` (compared with case) at text[*pos].
int name_at(std::string_view text, size_t* pos, const char* const* names, int count) {
  for (int i = 0; i < count; i++) {
    std::string_view name(names[i]);
    if (text.substr(*pos, name.size()) == name) {
      *pos += name.size();
      return i;
    }
  }
  return -1;
}

// For days only the fact of a match is used; the weekday is not compared with the date.
const char* const DAY_NAMES[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const DAY_NAMES_LONG[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
// The order matters: the index becomes tm_mon, so "Nov" must be entry 10.
const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "HH:MM:SS"
bool clock_at(std::string_view text, size_t* pos, struct tm* tm) {
  return digits_at(text, pos, 2, &tm->tm_hour) && literal_at(text, pos, ":") &&
         digits_at(text, pos, 2, &tm->tm_min) && literal_at(text, pos, ":") &&
         digits_at(text, pos, 2, &tm->tm_sec);
}

bool month_at(std::string_view text, size_t* pos, struct tm* tm) {
  // Stores -1 when no name matches, so tm is not usable after a failure.
  tm->tm_mon = name_at(text, pos, MONTH_NAMES, 12);
  return tm->tm_mon >= 0;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view text, struct tm* tm) {
  // The && chain runs left to right, and each matcher starts where the one before stopped. The
  // last test rejects text after the date. The year is left in full, 1994, for http_date_read to
  // adjust.
  size_t pos = 0;
  return name_at(text, &pos, DAY_NAMES, 7) >= 0 && literal_at(text, &pos, ", ") &&
         digits_at(text, &pos, 2, &tm->tm_mday) && literal_at(text, &pos, " ") &&
         month_at(text, &pos, tm) && literal_at(text, &pos, " ") &&
         digits_at(text, &pos, 4, &tm->tm_year) && literal_at(text, &pos, " ") &&
         clock_at(text, &pos, tm) && literal_at(text, &pos, " GMT") && pos == text.size();
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year more than 50 years
// ahead is read as in the past century (RFC 9110 section 5.6.7); 1970 to
// 2069 keeps that true for as long as this reading matters.
bool rfc850_date(std::string_view text, struct tm* tm) {
  size_t pos = 0;
  if (!(name_at(text, &pos, DAY_NAMES_LONG, 7) >= 0 && literal_at(text, &pos, ", ") &&
        digits_at(text, &pos, 2, &tm->tm_mday) && literal_at(text, &pos, "-") &&
        month_at(text, &pos, tm) && literal_at(text, &pos, "-") &&
        digits_at(text, &pos, 2, &tm->tm_year) && literal_at(text, &pos, " ") &&
        clock_at(text, &pos, tm) && literal_at(text, &pos, " GMT") && pos == text.size()))
    return false;
  // 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970: full years, as the other two forms leave
  // them.
  tm->tm_year += tm->tm_year < 70 ? 2000 : 1900;
  return true;
}

// "Sun Nov  6 08:49:37 1994": the day is two characters, space-padded.
bool asctime_date(std::string_view text, struct tm* tm) {
  size_t pos = 0;
  if (!(name_at(text, &pos, DAY_NAMES, 7) >= 0 && literal_at(text, &pos, " ") &&
        month_at(text, &pos, tm) && literal_at(text, &pos, " ")))
    return false;
  // A second space means a one-digit day. Without it two digits are required, so "Nov 6" with a
  // single space is refused.
  if (pos < text.size() && text[pos] == ' ') {
    pos++;
    if (!digits_at(text, &pos, 1, &tm->tm_mday))
      return false;
  } else if (!digits_at(text, &pos, 2, &tm->tm_mday)) {
    return false;
  }
  return literal_at(text, &pos, " ") && clock_at(text, &pos, tm) &&
         literal_at(text, &pos, " ") && digits_at(text, &pos, 4, &tm->tm_year) &&
         pos == text.size();
}

// Only these limits need a test: digits_at never yields a negative number, and name_at has already
// kept the month within 0 to 11. Second 60 admits a leap second.
bool date_fields_valid(const struct tm& tm) {
  return tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour <= 23 && tm.tm_min <= 59 &&
         tm.tm_sec <= 60;
}

}  // namespace

// Accepts the three date forms of HTTP, trying the preferred one first. out is written only on
// success.
bool http_date_read(std::string_view text, time_t* out) {
  struct tm tm {};
  bool read = false;
  for (auto form : {imf_fixdate, rfc850_date, asctime_date}) {
    // A form that fails midway leaves fields behind, so each attempt starts from a cleared tm.
    tm = {};
    if ((read = form(text, &tm)))
      break;
  }
  if (!read || !date_fields_valid(tm))
    return false;
  // struct tm counts years from 1900, so 1994 becomes 94. timegm reads the fields as UTC, whatever
  // the local time zone is.
  tm.tm_year -= 1900;
  *out = timegm(&tm);
  return true;
}

// Reads one form given as a strptime pattern, unlike http_date_read with its fixed three. White
// space may follow the date, but anything else makes it fail with out untouched.
bool http_date_parse(const char* text, time_t* out, const char* format) {
  struct tm broken {};
  const char* rest = strptime(text, format, &broken);
  if (rest == nullptr)
    return false;
  while (isspace(static_cast<unsigned char>(*rest)))
    rest++;
  if (*rest != '\0')
    return false;
  *out = timegm(&broken);
  return true;
}

// ---------------------------------------------------------------------------
// Lists of strings

StringList::StringList(const std::string& s, char sep) { parse(s, sep); }

// Appends to what the list already holds. Empty pieces between separators are kept, but a
// separator at the end adds none: "a,,b," gives "a", "" and "b". An empty string adds nothing.
void StringList::parse(const std::string& s, char sep) {
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) {
      push_back(s.substr(start));
      return;
    }
    push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Exact comparison, case included, from front to back.
bool StringList::has(const std::string& s) const {
  for (const std::string& e : *this)
    if (e == s)
      return true;
  return false;
}

// Writes s and a comma, not the list's entries, and returns the length without the terminator:
// "ab" gives "ab," and 3. buf must have room for s.size() + 2 bytes.
int StringList::display(const std::string& s, char* buf) const {
  return sprintf(buf, "%s,", s.c_str());
}

// Copies s with its terminator, so buf must have room for s.size() + 1 bytes.
void StringList::get_strlist(const std::string& s, char* buf) const {
  memcpy(buf, s.c_str(), s.size() + 1);
}

int StringList::show_p(const char* text, const std::string& s) const {
  putlog(LOG_PROFILES, "%s Profile: %s", text, s.c_str());
  return 1;
}

Couple::Couple(const std::string& s) : StringList(s, ',') {
  // The count follows parse: "a,b" and ",b" give two entries, while "a" and "a," give one and
  // throw.
  if (size() != 2)
    throw ConfigError();
}

// Relies on the constructor's check for an entry to be there; returns a copy.
std::string Couple::first() const { return front(); }

std::string Couple::second() const { return back(); }
