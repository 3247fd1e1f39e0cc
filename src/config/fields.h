// Typed configuration values: the field types with their text forms, the
// converters from text to numbers, and the list values that rules use to
// match client addresses and ports.
//
// A section's code reads its options by position and by the member that
// belongs to the field's type (`value`, `uvalue`, `text`, `list`, ...), so
// the member order of Field is part of the plug-in interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/strings.h"

class TiXmlElement;
class XmlElement;
class CGIMap;
class Filebuf;

// ConfigError (runtime/strings.h) is thrown by every converter, range
// parser, choice look-up and document access function here.

// ---------------------------------------------------------------------------
// Converters. Each takes the whole text and throws ConfigError when it does
// not convert.

// Decimal, leading white space and a sign allowed, nothing left over; ""
// gives 0; values beyond the 32-bit range give the nearest limit.
int string_to_int(std::string s);
// As string_to_int, unsigned: "-1" gives 4294967295 (negation modulo 2^32);
// values beyond the range give 4294967295.
unsigned string_to_uint(std::string s);
// Floating point, nothing left over; "" gives 0.
double string_to_double(std::string s);
// Decimal digits, then optionally (after optional white space) a unit word
// in any case: k/kb/kbit, m/mb/mbit, g/gb/gbit for 2^10, 2^20, 2^30. Text
// after the unit word and white space is not examined. Sizes are 64-bit and
// never wrap ("5g" is 5 GiB); a product beyond 64 bits saturates.
uint64_t string_to_filesize(std::string s);
uint64_t string_to_longfilesize(std::string s);
// Dotted quad to a number, first octet most significant. Leading spaces are
// dropped; an empty piece counts as 0; a trailing "." adds no piece.
unsigned address_to_int(const std::string& s);

// ---------------------------------------------------------------------------
// Select lists

// One choice of a select list; its index is its position in the list.
class StringSelect {
 public:
  StringSelect() = default;
  StringSelect(std::string value, std::string comment, std::string desc,
               bool selected);

  std::string value;    // what is stored and compared
  std::string comment;  // label shown
  std::string desc;     // help text
  bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
 public:
  // Clears every choice's selected flag.
  void reset();
  // Index of the first choice whose value equals s ignoring case; throws
  // ConfigError when there is none.
  int case_indexof(const std::string& s) const;
};

// The select lists of one section while its declaration is read, by name.
using SelectLists = std::map<std::string, StringSelectVector>;

// ---------------------------------------------------------------------------
// Address and port ranges

class IpRange {
 public:
  // "a" (a to a), "a-b", "-b", "a-", or "" (every address); a bad end
  // throws ConfigError. A range written high-to-low holds no address.
  explicit IpRange(const std::string& s);
  // Throws ConfigError for a text that is not a dotted quad.
  bool has(const char* address) const;
  // The address as address_to_int gives it.
  bool has(unsigned address) const { return address >= from && address <= to; }

  std::string from_text;
  unsigned from = 0;
  std::string to_text;
  unsigned to = 0;
};

// Ranges in text order. An empty list matches every address.
class IpRangeList : public std::vector<IpRange> {
 public:
  IpRangeList() = default;
  explicit IpRangeList(const std::string& s);
  // Sets `text` and appends one range per ","-separated piece (StringList
  // rules); a bad piece throws after the ranges before it were appended.
  void parse(const std::string& s);
  // True for an empty list without looking at the address; otherwise
  // throws ConfigError when the address is not a dotted quad.
  bool has(const char* address) const;

  std::string text;
};

class PortRange {
 public:
  // "p" or "p-q", each 1-65535; anything else throws ConfigError. A range
  // written high-to-low holds no port.
  explicit PortRange(const std::string& s);

  int from = 0;
  int to = 0;
};

// Ranges in text order. An empty list matches every port.
class PortRangeList : public std::vector<PortRange> {
 public:
  PortRangeList() = default;
  explicit PortRangeList(const std::string& s);
  void parse(const std::string& s);
  bool has(int port) const;
};

// ---------------------------------------------------------------------------
// Field

class Field {
 public:
  // Type codes: the declaration's "type" text (exact case) is the name
  // without the scope. Code 9 is not used.
  enum Type : int {
    INT = 0,
    UINT = 1,
    BOOL = 2,
    STRING = 3,
    STRING_SELECT_ONE = 4,
    STRING_SELECT_MANY = 5,
    STRING_LIST = 6,
    IP_RANGE_LIST = 7,
    PORT_RANGE_LIST = 8,
    STRING_RANGE = 10,
    INT_RANGE = 11,
    FILE_SIZE = 12,
    MULTILINE_STRING = 13,
    LONG_FILE_SIZE = 14,
    DOUBLE = 15,
  };

  // Default-value form (every type but the select types). A default that
  // does not convert (INT, UINT, INT_RANGE, FILE_SIZE, LONG_FILE_SIZE)
  // throws ConfigError; the definition reader turns that into the fatal
  // definition error.
  Field(bool enabled, std::string name, std::string comment, std::string desc,
        std::string value, int type, bool optional);
  // Select form (STRING_SELECT_ONE, STRING_SELECT_MANY, STRING_RANGE): both
  // `select` and `select2` start as copies of `choices`, `text` empty.
  Field(bool enabled, std::string name, std::string comment, std::string desc,
        const StringSelectVector& choices, int type, bool optional);

  // The type code of a declaration's type name; any other name ends the
  // program (a fatal definition error).
  static int type_get(const std::string& name);
  // The code of a type name, or -1.
  static int type_find(const std::string& name);
  // True for the types built from a select list.
  static bool is_select_type(int type);

  // Stores t as the field's text and converts it by type into the typed
  // members. Throws ConfigError when the type refuses the text; `text` then
  // holds t while the typed members keep what they could not take.
  void load_text(const std::string& t);

  // The phrase that names the type in error messages.
  std::string nature() const;
  // The values of `select` joined by ",".
  std::string possible_values() const;
  // Switches an optional field off and empties its lists; a
  // STRING_SELECT_MANY also loses its text, mask and selected flags.
  void zero();

  // Configuration document (defined with the document code).
  void load(const XmlElement& e);
  void save(TiXmlElement* parent) const;
  void error_log(const XmlElement& e) const;

  // Web editor (config/editor.cpp). Field i of a form is named "F<i>".
  // A read-only row of label and text; nothing for a field not shown.
  void display(Filebuf* out, bool& odd) const;
  // The form row of field i; nothing for a disabled field.
  void dialog_display(Filebuf* out, CGIMap& args, int i, bool& odd) const;
  // Takes field i's value from the form; throws ConfigError when the type
  // refuses it.
  void read(CGIMap& args, int i);
  // A field that holds a password: never echoed into a page, and kept
  // when a form leaves it empty.
  bool is_secret() const;

  bool enabled = true;
  std::string name;
  int type = STRING;
  std::string comment;
  std::string desc;
  int size = 0;  // editor input width
  int min = 0;   // INT_RANGE bounds
  int max = 0;
  bool optional = false;
  bool active = false;
  int value = 0;
  int value2 = 0;
  uint64_t uvalue = 0;  // UINT (32-bit values), FILE_SIZE
  uint64_t lvalue = 0;  // LONG_FILE_SIZE
  std::string text;
  StringList list;
  IpRangeList iprange;
  PortRangeList portrange;
  StringSelectVector select;
  StringSelectVector select2;
  double dvalue = 0;

 private:
  void default_set(const std::string& d);
  void select_one_load(const std::string& t);
  void select_many_load(const std::string& t);
  void string_range_load(const std::string& t);
  void int_range_load(const std::string& t);
};

// Fields by position: the index of a field is its declaration's "n".
class FieldVector : public std::vector<Field> {
 public:
  FieldVector() = default;
  // Definition reader: one Field per child element of `list`.
  FieldVector(const TiXmlElement& list, const SelectLists& selects);
  void parse(const TiXmlElement& list, const SelectLists& selects);
  // Configuration document: every field's element in index order.
  void save(TiXmlElement* parent) const;

  // Web editor (config/editor.cpp): every field in index order.
  void display(Filebuf* out) const;
  void dialog_display(Filebuf* out, CGIMap& args) const;
  // The messages "<label> must be <phrase>" of the fields that refused
  // their form values, in field order.
  StringList read(CGIMap& args);
};
