/*
 * Turns the text of options into typed values and back into words for messages. The converters
 * come first: each takes a whole string and either returns a number or throws ConfigError, and the
 * address, port and range classes are built on them. A Field picks a converter by its type code,
 * once for its declared default and again whenever load_text brings a new text, and stores the
 * result in the member that belongs to that type. Select types mark their choices instead, and
 * keep an index or a bit mask beside the marks. When a text is refused, nature supplies the phrase
 * that tells the user what was expected.
 */
#include "config/fields.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/mem.h"

namespace {

// The whole text as a decimal long: leading white space and a sign
// allowed, nothing left over, "" is 0. Out-of-range values come back as
// LONG_MIN or LONG_MAX, which every caller clamps or refuses.
bool whole_long(const std::string& s, long* out) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  long v = strtol(begin, &end, 10);
  // The end must meet the string's length, so "12x" is refused after two of its three characters.
  // For "" both sides are the start of the string, which is why it passes as 0, while a lone space
  // fails.
  if (end != begin + s.size())
    return false;
  *out = v;
  return true;
}

long whole_long_or_throw(const std::string& s) {
  long v = 0;
  if (!whole_long(s, &v))
    throw ConfigError();
  return v;
}

// A fixed set of characters rather than isspace, which depends on the locale and is undefined for
// negative char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// The built-in returns true when the product does not fit. Once size_parse reaches UINT64_MAX the
// number stays there, because multiplying it by 10 and adding a digit saturate again.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product))
    return UINT64_MAX;
  return product;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return UINT64_MAX;
  return sum;
}

// The multiplier is kept as a power of two: 10 means times 1024, 20 means times 1024 squared. The
// "bit" words scale exactly like the byte words.
struct SizeUnit {
  const char* word;
  int shift;
};

const SizeUnit size_units[] = {
    {"k", 10}, {"kb", 10}, {"kbit", 10}, {"m", 20}, {"mb", 20},
    {"mbit", 20}, {"g", 30}, {"gb", 30}, {"gbit", 30},
};

// The whole word has to match, in either letter case: "KB" gives 10, while "b" or "kbytes" throws.
int size_unit_shift(const std::string& word) {
  for (const SizeUnit& unit : size_units)
    if (strcasecmp(word.c_str(), unit.word) == 0)
      return unit.shift;
  throw ConfigError();
}

// Decimal digits and an optional unit word; the number and the product
// saturate rather than wrap, so no size ever comes out smaller than given.
uint64_t size_parse(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i]))
    i++;
  size_t digits = i;
  uint64_t number = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
    number = saturating_add(saturating_mul(number, 10), s[i] - '0');
  // At least one digit is required, so "", "K" and "-5" all throw. This differs from the integer
  // converters, which read "" as 0.
  if (i == digits)
    throw ConfigError();
  while (i < s.size() && is_space(s[i]))
    i++;
  size_t word = i;
  while (i < s.size() && !is_space(s[i]))
    i++;
  if (i == word)
    return number;
  int shift = size_unit_shift(s.substr(word, i - word));
  // For "10K" the number is 10 and the shift 10, giving 10 * 1024 = 10240. "10 k" gives the same,
  // since white space before the unit is skipped.
  return saturating_mul(number, uint64_t{1} << shift);
}

// Ties a type's name to its code. A new type also needs a case in load_text and a phrase in
// type_phrases, or its value is never converted and its error message ends without a description.
struct TypeName {
  const char* name;
  int code;
};

const TypeName type_names[] = {
    {"INT", Field::INT},
    {"UINT", Field::UINT},
    {"BOOL", Field::BOOL},
    {"STRING", Field::STRING},
    {"STRING_SELECT_ONE", Field::STRING_SELECT_ONE},
    {"STRING_SELECT_MANY", Field::STRING_SELECT_MANY},
    {"STRING_LIST", Field::STRING_LIST},
    {"IP_RANGE_LIST", Field::IP_RANGE_LIST},
    {"PORT_RANGE_LIST", Field::PORT_RANGE_LIST},
    {"STRING_RANGE", Field::STRING_RANGE},
    {"INT_RANGE", Field::INT_RANGE},
    {"FILE_SIZE", Field::FILE_SIZE},
    {"MULTILINE_STRING", Field::MULTILINE_STRING},
    {"LONG_FILE_SIZE", Field::LONG_FILE_SIZE},
    {"DOUBLE", Field::DOUBLE},
};

// INT_RANGE has no row here because nature builds its phrase from the field's own bounds.
struct TypePhrase {
  int code;
  const char* phrase;
  bool with_choices;  // followed by the possible values
};

const TypePhrase type_phrases[] = {
    {Field::INT, "an integer", false},
    {Field::UINT, "a positive integer", false},
    {Field::BOOL, "true or false", false},
    {Field::STRING, "a string", false},
    {Field::STRING_SELECT_ONE, "a string among these values : ", true},
    {Field::STRING_SELECT_MANY, "a list of strings among these values : ",
     true},
    {Field::STRING_LIST, "a string list", false},
    {Field::IP_RANGE_LIST, "an IP range list (see manual)", false},
    {Field::PORT_RANGE_LIST, "a port range list (see manual)", false},
    {Field::STRING_RANGE, "a couple of strings among these values : ", true},
    {Field::FILE_SIZE, "a file size (for example 120, 10K, 1M)", false},
    {Field::LONG_FILE_SIZE, "a file size (for example 120, 10K, 1M)", false},
    {Field::MULTILINE_STRING, "a multi-line string", false},
    {Field::DOUBLE, "a floating point number", false},
};

// A BOOL is read without regard to case, wherever it is read.
bool bool_parse(const std::string& t) {
  if (strcasecmp(t.c_str(), "true") == 0)
    return true;
  if (strcasecmp(t.c_str(), "false") == 0)
    return false;
  // Texts such as "", "1" and "yes" are refused here, whereas default_set quietly takes them as
  // false.
  throw ConfigError();
}

// An empty text reads as 0 and so fails the lower bound. That is what makes both ends of a port
// range mandatory.
int port_parse(const std::string& s) {
  long v = whole_long_or_throw(s);
  if (v < 1 || v > 65535)
    throw ConfigError();
  return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Converters

int string_to_int(std::string s) {
  // Text that is no number throws, but a number too large is clamped: "3000000000" becomes
  // 2147483647.
  long v = whole_long_or_throw(s);
  if (v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return static_cast<int>(v);
}

unsigned string_to_uint(std::string s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(begin, &end, 10);
  if (end != begin + s.size())
    throw ConfigError();
  if (errno == ERANGE)
    return UINT_MAX;
  // strtoull accepts a minus sign without reporting it, so the sign is looked up behind the same
  // white space that strtoull skips.
  size_t sign = s.find_first_not_of(" \t\n\r\f\v");
  bool negative = sign != std::string::npos && s[sign] == '-';
  // strtoull negated the magnitude modulo 2^64; the magnitude decides
  // whether the text lies in the 32-bit range at all.
  unsigned long long magnitude = negative ? 0 - v : v;
  if (magnitude > UINT_MAX)
    return UINT_MAX;
  // A negative number within range wraps to 32 bits: for "-1" the magnitude is 1 and the result
  // 4294967295. "-5000000000" has too large a magnitude and has already returned UINT_MAX.
  return static_cast<unsigned>(v);
}

// An empty text gives 0. Overflow is not refused: strtod then returns an infinite value, which is
// passed on.
double string_to_double(std::string s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  double v = strtod(begin, &end);
  if (end != begin + s.size())
    throw ConfigError();
  return v;
}

uint64_t string_to_filesize(std::string s) {
  return size_parse(s);
}

uint64_t string_to_longfilesize(std::string s) {
  return size_parse(s);
}

namespace {

// A plain dotted quad ("127.0.0.1"), the form every client address takes,
// read without splitting it into strings: rules match the client's address
// on every request. False for anything else, which the general reading
// below then takes or refuses.
bool plain_address(const std::string& s, unsigned* out) {
  unsigned address = 0;
  size_t at = 0;
  for (int piece = 0; piece < 4; piece++) {
    // From the second piece on a dot must come first; the size test runs before the subscript, and
    // the dot is consumed by the same expression.
    if (piece > 0 && (at >= s.size() || s[at++] != '.'))
      return false;
    unsigned v = 0;
    size_t digits = 0;
    // Stopping after three digits keeps v at 999 or less, so it cannot overflow before the check
    // against 255. A longer piece fails at the next dot or at the end and is left to the general
    // reading.
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 3; at++, digits++)
      v = v * 10 + static_cast<unsigned>(s[at] - '0');
    if (digits == 0 || v > 255)
      return false;
    address = address * 256 + v;
  }
  if (at != s.size())
    return false;
  *out = address;
  return true;
}

}  // namespace

unsigned address_to_int(const std::string& s) {
  unsigned plain = 0;
  if (plain_address(s, &plain))
    return plain;
  size_t start = s.find_first_not_of(' ');
  StringList pieces(start == std::string::npos ? "" : s.substr(start), '.');
  if (pieces.size() != 4)
    throw ConfigError();
  unsigned address = 0;
  for (const std::string& piece : pieces) {
    long v = whole_long_or_throw(piece);
    if (v < 0 || v > 255)
      throw ConfigError();
    address = address * 256 + static_cast<unsigned>(v);
  }
  return address;
}

// ---------------------------------------------------------------------------
// Select lists

StringSelect::StringSelect(std::string value, std::string comment,
                           std::string desc, bool selected)
    : value(std::move(value)),
      comment(std::move(comment)),
      desc(std::move(desc)),
      selected(selected) {}

void StringSelectVector::reset() {
  for (StringSelect& choice : *this)
    choice.selected = false;
}

// Returns the first match without regard to case. It throws instead of returning -1, so a caller
// can use the result as a subscript unchecked.
int StringSelectVector::case_indexof(const std::string& s) const {
  for (size_t i = 0; i < size(); i++)
    if (strcasecmp((*this)[i].value.c_str(), s.c_str()) == 0)
      return static_cast<int>(i);
  throw ConfigError();
}

// ---------------------------------------------------------------------------
// Address and port ranges

namespace {
const char ADDRESS_FIRST[] = "0.0.0.0";
const char ADDRESS_LAST[] = "255.255.255.255";
}  // namespace

IpRange::IpRange(const std::string& s) {
  size_t dash = s.find('-');
  if (dash == std::string::npos) {
    from_text = s.empty() ? ADDRESS_FIRST : s;
    to_text = s.empty() ? ADDRESS_LAST : s;
  } else {
    from_text = dash == 0 ? ADDRESS_FIRST : s.substr(0, dash);
    to_text = dash + 1 == s.size() ? ADDRESS_LAST : s.substr(dash + 1);
  }
  from = address_to_int(from_text);
  to = address_to_int(to_text);
}

bool IpRange::has(const char* address) const {
  return has(address_to_int(address));
}

IpRangeList::IpRangeList(const std::string& s) {
  parse(s);
}

// Ranges are appended to those already held while text is replaced, so a reload needs a fresh
// list.
void IpRangeList::parse(const std::string& s) {
  text = s;
  for (const std::string& piece : StringList(s, ','))
    emplace_back(piece);
}

// An empty list sets no restriction and answers before the address is even read. Otherwise an
// address that cannot be read throws ConfigError.
bool IpRangeList::has(const char* address) const {
  if (empty())
    return true;
  // Read once for all the ranges.
  const unsigned a = address_to_int(address);
  for (const IpRange& range : *this)
    if (range.has(a))
      return true;
  return false;
}

// "80" gives the range 80 to 80. With a dash both ends must be present, since port_parse refuses
// the empty piece of "80-" or "-80".
PortRange::PortRange(const std::string& s) {
  size_t dash = s.find('-');
  if (dash == std::string::npos) {
    from = to = port_parse(s);
  } else {
    from = port_parse(s.substr(0, dash));
    to = port_parse(s.substr(dash + 1));
  }
}

PortRangeList::PortRangeList(const std::string& s) {
  parse(s);
}

void PortRangeList::parse(const std::string& s) {
  for (const std::string& piece : StringList(s, ','))
    emplace_back(piece);
}

// As with addresses, an empty list accepts every port. Both ends of a range belong to it.
bool PortRangeList::has(int port) const {
  if (empty())
    return true;
  for (const PortRange& range : *this)
    if (port >= range.from && port <= range.to)
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Field

Field::Field(bool enabled, std::string name, std::string comment,
             std::string desc, std::string value, int type, bool optional)
    : enabled(enabled),
      name(std::move(name)),
      type(type),
      comment(std::move(comment)),
      desc(std::move(desc)),
      size(20),
      optional(optional),
      text(value) {
  // Here value is the string parameter, which hides the numeric member of the same name. It was
  // copied into text, not moved, because it is still needed for this call.
  default_set(value);
}

// The choices are copied into both lists so that a STRING_RANGE can mark its two ends
// independently. No default text is converted; the choices keep the selected flags they came with.
Field::Field(bool enabled, std::string name, std::string comment,
             std::string desc, const StringSelectVector& choices, int type,
             bool optional)
    : enabled(enabled),
      name(std::move(name)),
      type(type),
      comment(std::move(comment)),
      desc(std::move(desc)),
      optional(optional),
      select(choices),
      select2(choices) {}

// For list types the default only widens the input box to 80; the list itself is filled by
// load_text. A malformed number or size throws, and so leaves the constructor as ConfigError.
void Field::default_set(const std::string& d) {
  switch (type) {
    case INT:
      value = string_to_int(d);
      break;
    case UINT:
      uvalue = string_to_uint(d);
      break;
    case BOOL:
      value = strcasecmp(d.c_str(), "true") == 0;
      break;
    case STRING:
    case STRING_LIST:
    case IP_RANGE_LIST:
    case PORT_RANGE_LIST:
      size = 80;
      break;
    case INT_RANGE: {
      // The declared default of an INT_RANGE gives its bounds; its value
      // comes with the first load.
      Couple bounds(d);
      min = string_to_int(bounds.first());
      max = string_to_int(bounds.second());
      break;
    }
    case FILE_SIZE:
      uvalue = string_to_filesize(d);
      break;
    case LONG_FILE_SIZE:
      lvalue = string_to_longfilesize(d);
      break;
    default:
      break;
  }
}

int Field::type_find(const std::string& name) {
  for (const TypeName& t : type_names)
    if (name == t.name)
      return t.code;
  return -1;
}

// Meant for names that must exist: an unknown one goes to FATAL, while type_find reports it as -1.
int Field::type_get(const std::string& name) {
  int code = type_find(name);
  if (code < 0)
    FATAL();
  return code;
}

bool Field::is_select_type(int type) {
  return type == STRING_SELECT_ONE || type == STRING_SELECT_MANY ||
         type == STRING_RANGE;
}

// The text is stored before it is converted, so a ConfigError leaves the new text beside the old
// value. A caller that needs all or nothing loads into a copy, as Field::read does.
void Field::load_text(const std::string& t) {
  text = t;
  switch (type) {
    case INT:
      value = string_to_int(t);
      break;
    case UINT:
      uvalue = string_to_uint(t);
      break;
    case BOOL:
      value = bool_parse(t);
      break;
    case STRING_SELECT_ONE:
      select_one_load(t);
      break;
    case STRING_SELECT_MANY:
      select_many_load(t);
      break;
    case STRING_LIST:
      list = StringList(t, ',');
      break;
    case IP_RANGE_LIST:
      // The new list is complete before it is assigned, so a bad range throws while the old ranges
      // are still in place.
      iprange = IpRangeList(t);
      break;
    case PORT_RANGE_LIST:
      portrange = PortRangeList(t);
      break;
    case STRING_RANGE:
      string_range_load(t);
      break;
    case INT_RANGE:
      int_range_load(t);
      break;
    case FILE_SIZE:
      uvalue = string_to_filesize(t);
      break;
    case LONG_FILE_SIZE:
      lvalue = string_to_longfilesize(t);
      break;
    case DOUBLE:
      dvalue = string_to_double(t);
      break;
    default:  // STRING, MULTILINE_STRING: the text is the value
      break;
  }
}

// A text that matches no choice clears every mark but leaves value as it was, without an error;
// the form reader therefore checks the name beforehand. If two choices have the same value, both
// are marked and value holds the first index.
void Field::select_one_load(const std::string& t) {
  bool found = false;
  for (size_t k = 0; k < select.size(); k++) {
    select[k].selected = select[k].value == t;
    if (select[k].selected && !found) {
      value = static_cast<int>(k);
      found = true;
    }
  }
}

void Field::select_many_load(const std::string& t) {
  list = StringList(t, ',');
  unsigned mask = 0;
  for (size_t k = 0; k < select.size(); k++) {
    select[k].selected = list.has(select[k].value);
    // One 32-bit word: choice k and choice k + 32 share a bit.
    if (select[k].selected)
      mask |= 1u << (k % 32);
  }
  // With the choices a, b and c, the text "a,c" sets bits 0 and 2, so value is 5.
  value = static_cast<int>(mask);
}

void Field::string_range_load(const std::string& t) {
  Couple pieces(t);
  // Both lookups come before any assignment, so an unknown name throws while the values and marks
  // are still the old ones.
  int first = select.case_indexof(pieces.first());
  int second = select2.case_indexof(pieces.second());
  value = first;
  value2 = second;
  select.reset();
  select[first].selected = true;
  select2.reset();
  select2[second].selected = true;
}

void Field::int_range_load(const std::string& t) {
  Couple pieces(t);
  int first = string_to_int(pieces.first());
  int second = string_to_int(pieces.second());
  // Each number is held against the bounds that default_set read, both inclusive; the two are not
  // compared with each other. Nothing is stored until both pass.
  if (first < min || first > max || second < min || second > max)
    throw ConfigError();
  value = first;
  value2 = second;
}

std::string Field::possible_values() const {
  std::string joined;
  for (size_t k = 0; k < select.size(); k++)
    joined += (k == 0 ? "" : ",") + select[k].value;
  return joined;
}

// Completes the sentence "... must be ..." that FieldVector::read puts together for a refused
// value. A type without a phrase gives an empty string.
std::string Field::nature() const {
  if (type == INT_RANGE) {
    // The fixed words take 44 characters and two 32-bit numbers at most 11 each, 66 in all, so the
    // phrase fits.
    char phrase[100];
    snprintf(phrase, sizeof phrase,
             "a couple of integers between %d and %d inclusive", min, max);
    return phrase;
  }
  for (const TypePhrase& p : type_phrases)
    if (p.code == type)
      return p.with_choices ? p.phrase + possible_values() : p.phrase;
  return "";
}

// Empties the lists and switches an optional field off. Numbers and text of other types stay until
// the next load; only STRING_SELECT_MANY also loses its text, mask and marks, which must agree
// with its emptied list.
void Field::zero() {
  if (optional)
    active = false;
  list.clear();
  // Replaced rather than cleared, because an IpRangeList also holds its source text, which clear
  // would leave behind.
  iprange = IpRangeList();
  portrange.clear();
  if (type == STRING_SELECT_MANY) {
    text.clear();
    value = 0;
    select.reset();
    select2.reset();
  }
}
