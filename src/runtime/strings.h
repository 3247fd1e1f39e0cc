// Small helpers shared by every subsystem: bounded C strings, HTML
// escaping, NULL-terminated arrays of strings, command-line splitting,
// status texts, time ranges and HTTP dates, and the list classes that rules
// use for profile names and two-part settings.
//
// Every char* or char** returned here is newly allocated and belongs to the
// caller: strings are released with free(), arrays with array_free().
// Allocation failures end the process through FATAL_ALLOC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <sys/time.h>

// ---------------------------------------------------------------------------
// Bounded strings

// Copies at most size - 1 bytes of src and always terminates. A size below
// 2 gives the empty string, so dst must have room for at least one byte.
char* s_strncpy(char* dst, const char* src, size_t size);
// Appends src while the whole string stays below size bytes and always
// terminates; a dst already filling size - 1 bytes or more is cut to
// size - 1. A size of 0 leaves dst untouched.
char* s_strncat(char* dst, const char* src, size_t size);
// Length of s, at most n; never reads beyond s[n - 1].
size_t s_strnlen(const char* s, size_t n);
// First occurrence of needle in haystack ignoring case, or nullptr. An empty
// needle matches at the start of a non-empty haystack; an empty haystack
// never matches.
const char* s_strcasestr(const char* haystack, const char* needle);
inline char* s_strcasestr(char* haystack, const char* needle) {
  return const_cast<char*>(
      s_strcasestr(static_cast<const char*>(haystack), needle));
}
// Lower-cases ASCII letters in place; bytes from 0x80 stay as they are.
void string_tolower(char* s);

// Text put together piece by piece in a buffer of its own, cut at N bytes:
// for the texts every request builds, where a format's parsing or a
// growing string's allocations would cost more than the copying.
template <size_t N>
class BoundedText {
 public:
  void add(std::string_view piece) {
    const size_t n = piece.size() < N - len_ ? piece.size() : N - len_;
    memcpy(buf_ + len_, piece.data(), n);
    len_ += n;
  }
  std::string_view view() const { return std::string_view(buf_, len_); }

 private:
  char buf_[N];
  size_t len_ = 0;
};
// s (nullptr allowed) reallocated with t appended.
char* string_append(char* s, const char* t);
// 1 when the first n bytes (or all, up to the terminator) are spaces or not
// printable, else 0.
int isempty(const char* s, size_t n);
// 1 when s holds only digits and dots, with exactly three dots, else 0. The
// parts are not range-checked: this is a cheap "looks like a dotted quad".
int isip(const char* s);
// 32 lower-case hex digits of the MD5 of s, plus a terminator (33 bytes).
void md5_string(const char* s, char* out);

// string_to_html flags.
enum : int {
  HTML_BREAK_NEWLINE = 1,  // newline -> <br>; alone, also breaks long words
  HTML_NBSP = 2,           // space -> &nbsp;
  HTML_REGEX_ESCAPE = 4,   // backslash before regular-expression specials
};
// HTML-safe copy of s. With flags exactly HTML_BREAK_NEWLINE, runs without a
// space are broken with <br> every html_linelength_get() bytes.
char* string_to_html(const char* s, int flags);
// The general section's line length for string_to_html. The general
// settings point it at GeneralSection::linelength_get when they are built:
// the runtime sits below the engine and does not call up into it. While it
// is null no breaks are inserted.
extern int (*html_linelength_get)();
// The same with the line length given; a length below 1 inserts no breaks.
char* string_to_html(const char* s, int flags, int linelength);

// ---------------------------------------------------------------------------
// NULL-terminated arrays of strings

// Splits s at sep; runs of sep are one separator and no empty piece arises,
// except that an empty or all-separator s gives one empty string.
char** string_break(const char* s, char sep);
// Entries before the null entry; 0 for nullptr.
int array_length(char* const* a);
// The entries joined by the single character sep, each entry cut to 8191
// bytes; "" for nullptr or an empty array.
char* array_merge(char* const* a, int sep);
// Frees every entry and the block; nullptr is ignored.
void array_free(char** a);
// Splits a command line into words with shell-like quoting: '...' and "..."
// group, a backslash outside quotes takes the next byte literally. Words
// keep at most 255 bytes. The array may be empty (just the null entry).
char** cmdline_parse(const char* line);

// ---------------------------------------------------------------------------
// Texts for codes

// Reason phrase for a status line ("Unknown" for codes without one).
const char* code_to_error(int status);
// Template name for a failed connection set-up code: -4 "badauth",
// -3 "nodns", -2 "noconnect", anything else "unknown".
const char* error_to_template(int code);
// "%.1f %s" in B, KB, MB or GB (1024 per step).
char* filesize(uint64_t bytes);
// Permission bits of a listing mode string such as "drwxr-sr-x"; 0 for a
// string shorter than 10 bytes.
int mode_parse(const char* perms);

// ---------------------------------------------------------------------------
// Time

// Added to the system time to form the cache's clock; written once at
// start-up before any thread reads it (it is 0).
extern int gmtoffset;

// The cache's clock: time(nullptr) + gmtoffset, also stored into out when
// out is not null.
int utc_time(long* out);
// Milliseconds from a to b, truncated toward zero, clamped to the int range.
int timeval_diff_ms(const struct timeval* a, const struct timeval* b);
// Negative, 0 or positive as a is before, equal to or after b.
int timeval_cmp(const struct timeval* a, const struct timeval* b);
// "HH:MM:SS.hh" with hours unbounded.
char* timeval_to_string(const struct timeval* t);
// 2 to the power n, for 0 <= n <= 30.
int xpow(int n);

// One bound of a time range, in the units of struct tm (years since 1900,
// month 0-11, day 1-31, weekday 0-6 with Sunday 0, hour, minute). A field
// whose flag is 0 takes no part in a comparison.
struct tm_partial {
  unsigned has_year;
  int year;
  unsigned has_month;
  int month;
  unsigned has_mday;
  int mday;
  unsigned has_wday;
  int wday;
  unsigned has_hour;
  int hour;
  unsigned has_min;
  int min;
};

// now lies within [from, to], comparing the set fields as one date in the
// order year, month, day, weekday, hour, minute.
bool in_absolutetimerange(const struct tm& now, const tm_partial& from,
                          const tm_partial& to);
// Every set field of now lies within its own [from, to]: a daily or weekly
// window. A window that wraps (from later than to) never matches.
bool in_alltimerange(const struct tm& now, const tm_partial& from,
                     const tm_partial& to);

// HTTP dates are always UTC in this form; cookies use their own.
extern const char HTTP_DATE_FORMAT[];    // "%a, %d %b %Y %T GMT"
extern const char COOKIE_DATE_FORMAT[];  // "%a, %d-%b-%Y %H:%M:%S GMT"
// t broken down as UTC and formatted with format.
char* http_date_format(time_t t, const char* format = HTTP_DATE_FORMAT);
// Reads text with format as a UTC time into *out. Only white space may
// follow the date. Returns false, leaving *out alone, when it does not parse.
bool http_date_parse(const char* text, time_t* out,
                     const char* format = HTTP_DATE_FORMAT);
// Reads an HTTP-date in one of the three forms of RFC 9110 section 5.6.7
// (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete RFC 850
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994")
// and nothing else: no one-digit hour, no stray space. False, leaving *out
// alone, for anything else. Costs no allocation and no locale look-up.
bool http_date_read(std::string_view text, time_t* out);

// ---------------------------------------------------------------------------
// Lists of strings (all comparisons exact and case-sensitive)

class StringList : public std::list<std::string> {
 public:
  StringList() = default;
  StringList(const std::string& s, char sep);

  // Appends the pieces of s split at every sep. Empty pieces between
  // separators are kept, a trailing separator adds none, nothing is
  // trimmed; an empty s adds nothing.
  void parse(const std::string& s, char sep);
  bool has(const std::string& s) const;
  // Writes "s," into buf; returns the bytes written.
  int display(const std::string& s, char* buf) const;
  // Copies s into buf, which must be large enough.
  void get_strlist(const std::string& s, char* buf) const;
  // Logs "<text> Profile: <s>" in the profiles category; returns 1.
  int show_p(const char* text, const std::string& s) const;
};

// Thrown by every converter, range parser, choice look-up and document
// access function for a value or element it cannot use. It carries no text:
// the caller knows the field and words the message itself.
class ConfigError {};

// A setting of exactly two comma-separated parts; anything else throws
// ConfigError.
class Couple : public StringList {
 public:
  explicit Couple(const std::string& s);
  std::string first() const;
  std::string second() const;
};
