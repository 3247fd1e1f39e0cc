/*
 * Checks how configuration text becomes typed values, from single converters up to whole fields.
 * The tests climb in layers: number, size and address converters, then address and port ranges and
 * lists of them, then select lists, and last Field, which holds a value of any of these kinds. A
 * Field takes a default text or a choice list at construction, and load_text later stores a new
 * text and converts it into the members its type uses. Text that does not convert raises
 * ConfigError, and the tests check what a refusal leaves behind as closely as what a success sets.
 * Most cases sit in tables of input and expected result, and the tests share no state beyond the
 * small builders below.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "config/fields.h"

namespace {

// The shift is done on a 64-bit one, so products such as 5 * GiB stay 64-bit and can expose a
// converter that wraps at 32 bits.
constexpr uint64_t GiB = uint64_t{1} << 30;

// Builds a choice list with nothing selected. Each label is derived from its value, so SelectForm
// can tell that the right entry reached the field: value "c" must come back with comment "label
// c".
StringSelectVector choices(std::vector<std::string> values) {
  StringSelectVector list;
  for (const std::string& v : values)
    list.emplace_back(v, "label " + v, "", false);
  return list;
}

// Builds a field from a default text. Types that convert their default at construction throw from
// here when d is bad, which DefaultThatDoesNotConvertThrows relies on. The type is a plain int, so
// a code without a name, such as 9, can be passed too.
Field value_field(int type, const std::string& d, bool optional = false) {
  return Field(true, "f", "Label", "help", d, type, optional);
}

// Builds a field from a choice list instead of a default text, so its text starts empty and a
// value has to come from load_text.
Field select_field(int type, const StringSelectVector& list) {
  return Field(true, "f", "Label", "help", list, type, false);
}

// Gathers the flags in list order, so one comparison covers the whole list and also catches a flag
// left set on a choice the test did not have in mind.
std::vector<bool> selected_flags(const StringSelectVector& list) {
  std::vector<bool> flags;
  for (const StringSelect& c : list)
    flags.push_back(c.selected);
  return flags;
}

}  // namespace

// ---------------------------------------------------------------------------
// Converters

TEST(FieldsConvert, StringToInt) {
  // Out-of-range numbers clamp to the nearest int limit and do not throw, so 2147483648 gives
  // 2147483647. A caller cannot tell a clamped number from one that was written at the limit.
  struct Case {
    const char* in;
    int out;
  } cases[] = {
      {"", 0},          {"12", 12},
      {"  -7", -7},     {"+5", 5},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},   // beyond the range: the nearest limit
      {"-99999999999", INT_MIN},
      {"99999999999999999999999", INT_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(string_to_int(c.in), c.out) << c.in;
  // Blanks are accepted before a number but not after it, and a text of blanks alone is refused. A
  // fraction is refused as a whole, not cut down to its integer part.
  for (const char* bad : {"12a", "a", " ", "12 ", "-", "1.5"})
    EXPECT_THROW(string_to_int(bad), ConfigError) << bad;
}

TEST(FieldsConvert, StringToUint) {
  // A minus sign wraps modulo 2^32 as long as the digits fit in 32 bits: -4294967295 becomes
  // 4294967296 - 4294967295 = 1. Once the digits do not fit, the result is the maximum whatever
  // the sign, so -99999999999 gives 4294967295.
  struct Case {
    const char* in;
    unsigned out;
  } cases[] = {
      {"", 0},
      {"7", 7},
      {"-1", 4294967295u},
      {"-4294967295", 1},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"99999999999999999999999", 4294967295u},
      {"-99999999999", 4294967295u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(string_to_uint(c.in), c.out) << c.in;
  for (const char* bad : {"1x", "x", " "})
    EXPECT_THROW(string_to_uint(bad), ConfigError) << bad;
}

// The sample numbers are exact in binary floating point, so plain equality is enough here. A value
// such as 0.1 would need more care if added.
TEST(FieldsConvert, StringToDouble) {
  EXPECT_EQ(string_to_double(""), 0.0);
  EXPECT_EQ(string_to_double("1.5"), 1.5);
  EXPECT_EQ(string_to_double(" -2e3"), -2000.0);
  for (const char* bad : {"1.5x", "x", "1.5 "})
    EXPECT_THROW(string_to_double(bad), ConfigError) << bad;
}

TEST(FieldsConvert, FileSizes) {
  // Units are powers of 1024, and the b, bit or B after the letter changes nothing: 10K, 10kbit
  // and 10 kb are all 10 * 1024 = 10240. Once a unit is complete and followed by a blank, the rest
  // of the text is ignored. The row 17179869184g is the first whole number of g that overflows:
  // 2^34 * 2^30 = 2^64, one above UINT64_MAX.
  struct Case {
    const char* in;
    uint64_t out;
  } cases[] = {
      {"120", 120},
      {"10K", 10240},
      {"10kbit", 10240},
      {"1M", 1048576},
      {"2MB", 2097152},
      {"1Gbit", GiB},
      {"4gb", 4 * GiB},
      {"5g", 5 * GiB},  // sizes are 64-bit: no wrap to 1 GiB
      {"10 kb", 10240},
      {"10 kb and more words", 10240},
      {"7 ", 7},
      {" 3k", 3072},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"99999999999999999999999g", UINT64_MAX},  // saturates, never wraps
      {"17179869184g", UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(string_to_filesize(c.in), c.out) << c.in;
    // Both converters must agree on every row, since FILE_SIZE and LONG_FILE_SIZE fields accept
    // the same texts and differ in the member that receives the result.
    EXPECT_EQ(string_to_longfilesize(c.in), c.out) << c.in;
  }
  // Stricter than the integer converters: a sign is refused, and so is a text without digits. "10
  // kilo" fails although "10 kb and more words" passes, because the word right after the number
  // has to be a known unit.
  for (const char* bad : {"10kilo", "", "k", " ", "-5", "+5", "10 kilo",
                          "10k5", "1.5m"}) {
    EXPECT_THROW(string_to_filesize(bad), ConfigError) << bad;
    EXPECT_THROW(string_to_longfilesize(bad), ConfigError) << bad;
  }
}

TEST(FieldsConvert, AddressToInt) {
  struct Case {
    const char* in;
    unsigned out;
  } cases[] = {
      {"  10.0.0.1", 167772161u},
      {"127.0.0.1", 0x7f000001u},
      {"1..2.3", 0x01000203u},  // an empty piece is 0
      {"1.2.3.4.", 0x01020304u},  // a trailing dot adds no piece
      {"255.255.255.255", 0xffffffffu},
      {"0.0.0.0", 0},
      {"010.0.0.1", 0x0a000001u},   // decimal, not octal
      {"1.2.3.0255", 0x010203ffu},  // more digits than a plain quad has
  };
  for (const Case& c : cases)
    EXPECT_EQ(address_to_int(c.in), c.out) << c.in;
  // Exactly four pieces of 0 to 255 are required. One trailing dot is tolerated, but a second one
  // adds an empty fifth piece, so "1.2.3.4.." fails. Blanks may lead, as in the table above, but
  // not trail.
  for (const char* bad : {"1.2.3", "1.2.3.256", "a.b.c.d", "1.2.3.4.5", "",
                          "1.2.3.-1", "1.2.3.4x", "1.2.3.4..", "1.2.3.4 "})
    EXPECT_THROW(address_to_int(bad), ConfigError) << bad;
}

// ---------------------------------------------------------------------------
// Address and port ranges

TEST(FieldsIpRange, Ends) {
  // A missing end is filled with the lowest or highest address, and the text of that end is filled
  // in as well, so from_text and to_text can be read without checking for an open range.
  struct Case {
    const char* in;
    const char* from_text;
    unsigned from;
    const char* to_text;
    unsigned to;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 0x0a000001u, "10.0.0.1", 0x0a000001u},
      {"10.0.0.0-", "10.0.0.0", 0x0a000000u, "255.255.255.255", 0xffffffffu},
      {"-10.0.0.5", "0.0.0.0", 0, "10.0.0.5", 0x0a000005u},
      {"", "0.0.0.0", 0, "255.255.255.255", 0xffffffffu},
      {"-", "0.0.0.0", 0, "255.255.255.255", 0xffffffffu},
      {"127.0.0.1-127.0.0.9", "127.0.0.1", 0x7f000001u, "127.0.0.9",
       0x7f000009u},
  };
  for (const Case& c : cases) {
    IpRange r(c.in);
    EXPECT_EQ(r.from_text, c.from_text) << c.in;
    EXPECT_EQ(r.from, c.from) << c.in;
    EXPECT_EQ(r.to_text, c.to_text) << c.in;
    EXPECT_EQ(r.to, c.to) << c.in;
  }
  for (const char* bad : {"x", "10.0.0-1.2", "10.0.0.1-x", "10.0.0.1-2-3"})
    EXPECT_THROW(IpRange r(bad), ConfigError) << bad;
}

TEST(FieldsIpRange, Has) {
  IpRange r("127.0.0.2-127.0.0.9");
  EXPECT_TRUE(r.has("127.0.0.2"));
  EXPECT_TRUE(r.has("127.0.0.9"));
  EXPECT_FALSE(r.has("127.0.0.1"));
  EXPECT_FALSE(r.has("127.0.0.10"));
  EXPECT_THROW(r.has("localhost"), ConfigError);
  // Compared unsigned: the top half of the address space is above 127/8.
  EXPECT_TRUE(IpRange("127.0.0.1-").has("200.0.0.1"));
  // Written high to low, a range holds nothing.
  IpRange reversed("127.0.0.9-127.0.0.1");
  EXPECT_FALSE(reversed.has("127.0.0.5"));
  EXPECT_FALSE(reversed.has("127.0.0.9"));
}

TEST(FieldsIpRange, List) {
  // The second entry already lies inside the first. Overlapping ranges are neither merged nor
  // dropped, so the size stays 2, and an address passes when one of the ranges holds it.
  IpRangeList loopback("127.0.0.0-127.255.255.255,127.1.0.0");
  EXPECT_EQ(loopback.size(), 2u);
  EXPECT_EQ(loopback.text, "127.0.0.0-127.255.255.255,127.1.0.0");
  EXPECT_TRUE(loopback.has("127.0.0.1"));
  EXPECT_FALSE(loopback.has("128.0.0.1"));
  EXPECT_THROW(loopback.has("not an address"), ConfigError);

  // Two commas in a row hold an empty piece: a whole-range entry.
  IpRangeList gap("127.0.0.1,,127.0.0.2");
  EXPECT_EQ(gap.size(), 3u);
  EXPECT_TRUE(gap.has("10.9.8.7"));

  // An empty list means no restriction: it holds everything, and the argument is not even
  // converted, so a malformed address gives true here while the filled list above throws on it.
  IpRangeList none("");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.has("not an address"));
  EXPECT_TRUE(IpRangeList().has("127.0.0.1"));

  // Calling parse directly is not all or nothing. The text is already the complete new input when
  // the second piece throws, while the ranges hold just the first piece, so a caller that catches
  // the error must not go on using the list as if it matched its text.
  IpRangeList partial;
  EXPECT_THROW(partial.parse("127.0.0.1,x,127.0.0.3"), ConfigError);
  EXPECT_EQ(partial.size(), 1u);  // the ranges before the bad piece stay
  EXPECT_EQ(partial.text, "127.0.0.1,x,127.0.0.3");
  EXPECT_THROW(IpRangeList("127.0.0.1,"  "300.0.0.1"), ConfigError);
}

TEST(FieldsPortRange, Parse) {
  // Ports run from 1 to 65535. A range written high to low is accepted with its ends as given, not
  // swapped, and the list test below shows that 90-80 does not hold 85.
  struct Case {
    const char* in;
    int from;
    int to;
  } cases[] = {
      {"80", 80, 80},       {"1", 1, 1},           {"65535", 65535, 65535},
      {"8000-8100", 8000, 8100}, {"90-80", 90, 80}, {" 443", 443, 443},
  };
  for (const Case& c : cases) {
    PortRange r(c.in);
    EXPECT_EQ(r.from, c.from) << c.in;
    EXPECT_EQ(r.to, c.to) << c.in;
  }
  // Unlike an address range, a port range has no open ends: "80-" and "-80" are refused instead of
  // being extended to the limit.
  for (const char* bad : {"0", "65536", "80-", "-80", "", "a", "80-90-100",
                          "80x", "-", "1-65536"})
    EXPECT_THROW(PortRange r(bad), ConfigError) << bad;
}

TEST(FieldsPortRange, List) {
  PortRangeList ports("80,443,8000-8100");
  EXPECT_EQ(ports.size(), 3u);
  // The probes sit on both ends of 8000-8100 and just past them. Asking for port 0 simply gives
  // false, although 0 is refused when a range is parsed.
  struct Case {
    int port;
    bool has;
  } cases[] = {{8080, true}, {80, true}, {443, true}, {8000, true},
               {8100, true}, {8101, false}, {81, false}, {0, false}};
  for (const Case& c : cases)
    EXPECT_EQ(ports.has(c.port), c.has) << c.port;

  EXPECT_TRUE(PortRangeList("").has(12345));
  EXPECT_TRUE(PortRangeList().has(1));
  EXPECT_FALSE(PortRangeList("90-80").has(85));
  // An empty piece is an error here, while in an address list the same double comma stands for the
  // whole range.
  EXPECT_THROW(PortRangeList("80,,443"), ConfigError);
  EXPECT_THROW(PortRangeList("80,0"), ConfigError);
}

// ---------------------------------------------------------------------------
// Select lists

TEST(FieldsSelect, CaseIndexofAndReset) {
  // The lookup ignores case and returns a zero-based index. A missing value is reported by
  // ConfigError, not by -1, so callers can use the result as an index without a check.
  StringSelectVector list = choices({"alpha", "Beta", "gamma"});
  EXPECT_EQ(list.case_indexof("ALPHA"), 0);
  EXPECT_EQ(list.case_indexof("beta"), 1);
  EXPECT_EQ(list.case_indexof("gamma"), 2);
  EXPECT_THROW(list.case_indexof("delta"), ConfigError);
  EXPECT_THROW(list.case_indexof(""), ConfigError);
  EXPECT_THROW(StringSelectVector().case_indexof("a"), ConfigError);
  // The first and last flags are set so that a reset that stops early, or skips the first entry,
  // is caught.
  list[0].selected = list[2].selected = true;
  list.reset();
  EXPECT_EQ(selected_flags(list), std::vector<bool>({false, false, false}));
}

// ---------------------------------------------------------------------------
// Field types

TEST(FieldsType, NamesAndCodes) {
  // The numbers are spelled out instead of using the enumerators, so renumbering a type fails the
  // test. The sequence skips 9, which has no name among these rows.
  struct Case {
    const char* name;
    int code;
  } cases[] = {
      {"INT", 0},           {"UINT", 1},
      {"BOOL", 2},          {"STRING", 3},
      {"STRING_SELECT_ONE", 4}, {"STRING_SELECT_MANY", 5},
      {"STRING_LIST", 6},   {"IP_RANGE_LIST", 7},
      {"PORT_RANGE_LIST", 8}, {"STRING_RANGE", 10},
      {"INT_RANGE", 11},    {"FILE_SIZE", 12},
      {"MULTILINE_STRING", 13}, {"LONG_FILE_SIZE", 14},
      {"DOUBLE", 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Field::type_get(c.name), c.code) << c.name;
    EXPECT_EQ(Field::type_find(c.name), c.code) << c.name;
  }
  // Type names are matched exactly, including case and blanks. type_find reports an unknown name
  // with -1 and leaves the decision to the caller.
  for (const char* unknown : {"int", "INT ", "", "CODE9", "Bool"})
    EXPECT_EQ(Field::type_find(unknown), -1) << unknown;
  EXPECT_TRUE(Field::is_select_type(Field::STRING_SELECT_ONE));
  EXPECT_TRUE(Field::is_select_type(Field::STRING_SELECT_MANY));
  EXPECT_TRUE(Field::is_select_type(Field::STRING_RANGE));
  EXPECT_FALSE(Field::is_select_type(Field::STRING_LIST));
}

// type_get ends the process with status 1 on an unknown name instead of throwing, so no catch for
// ConfigError will see it. Code that must survive a bad name has to use type_find. The DeathTest
// suffix makes GoogleTest run this suite before the others.
TEST(FieldsTypeDeathTest, UnknownTypeNameIsFatal) {
  EXPECT_EXIT(Field::type_get("string"), testing::ExitedWithCode(1), "");
}

TEST(FieldsField, DefaultForm) {
  // Nothing is loaded here, so the rows show what construction alone sets: INT and BOOL fill
  // value, UINT and FILE_SIZE fill uvalue, LONG_FILE_SIZE fills lvalue, and INT_RANGE turns its
  // default into min and max. A BOOL default other than "true" in any case quietly becomes 0,
  // whereas load_text refuses a text such as "yes".
  struct Case {
    int type;
    const char* d;
    int size;
    int value;
    uint64_t uvalue;
    uint64_t lvalue;
    int min;
    int max;
  } cases[] = {
      {Field::INT, "42", 20, 42, 0, 0, 0, 0},
      {Field::INT, "", 20, 0, 0, 0, 0, 0},
      {Field::UINT, "-1", 20, 0, 4294967295u, 0, 0, 0},
      {Field::BOOL, "TRUE", 20, 1, 0, 0, 0, 0},
      {Field::BOOL, "true", 20, 1, 0, 0, 0, 0},
      {Field::BOOL, "yes", 20, 0, 0, 0, 0, 0},
      {Field::STRING, "hello", 80, 0, 0, 0, 0, 0},
      {Field::STRING_LIST, "a,b", 80, 0, 0, 0, 0, 0},
      {Field::IP_RANGE_LIST, "127.0.0.1", 80, 0, 0, 0, 0, 0},
      {Field::PORT_RANGE_LIST, "80", 80, 0, 0, 0, 0, 0},
      {Field::INT_RANGE, "0,23", 20, 0, 0, 0, 0, 23},
      {Field::FILE_SIZE, "5g", 20, 0, 5 * GiB, 0, 0, 0},
      {Field::LONG_FILE_SIZE, "5g", 20, 0, 0, 5 * GiB, 0, 0},
      {Field::MULTILINE_STRING, "a\nb", 20, 0, 0, 0, 0, 0},
      {Field::DOUBLE, "1.5", 20, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Field f = value_field(c.type, c.d);
    // The checks below carry no message of their own, so the trace names the type code and default
    // of the row that failed.
    SCOPED_TRACE(std::to_string(c.type) + " " + c.d);
    EXPECT_EQ(f.text, c.d);
    EXPECT_EQ(f.size, c.size);
    EXPECT_EQ(f.value, c.value);
    EXPECT_EQ(f.value2, 0);
    EXPECT_EQ(f.uvalue, c.uvalue);
    EXPECT_EQ(f.lvalue, c.lvalue);
    EXPECT_EQ(f.min, c.min);
    EXPECT_EQ(f.max, c.max);
    EXPECT_EQ(f.dvalue, 0.0);  // a DOUBLE takes its value with the first load
    EXPECT_FALSE(f.active);
    // Lists stay empty until the first load.
    EXPECT_TRUE(f.list.empty());
    EXPECT_TRUE(f.iprange.empty());
    EXPECT_TRUE(f.portrange.empty());
  }
}

TEST(FieldsField, DefaultThatDoesNotConvertThrows) {
  // An INT_RANGE default holds the two bounds, not a value, so it must be a pair of integers, and
  // "5" alone is refused.
  struct Case {
    int type;
    const char* d;
  } cases[] = {
      {Field::INT, "x"},        {Field::UINT, "1y"},
      {Field::INT_RANGE, "5"},  {Field::INT_RANGE, "a,3"},
      {Field::INT_RANGE, ""},   {Field::FILE_SIZE, "kb"},
      {Field::FILE_SIZE, ""},   {Field::LONG_FILE_SIZE, "10 bytes"},
  };
  for (const Case& c : cases)
    EXPECT_THROW(value_field(c.type, c.d), ConfigError) << c.type << " " << c.d;
  // Types whose default is not converted at construction.
  for (int type : {Field::BOOL, Field::DOUBLE, Field::IP_RANGE_LIST,
                   Field::PORT_RANGE_LIST})
    EXPECT_NO_THROW(value_field(type, "nonsense")) << type;
}

TEST(FieldsField, SelectForm) {
  // One flag is set before construction to show that both select and select2 start with the flags
  // of the given list. A STRING_RANGE needs the two lists because it marks one choice for each
  // end.
  StringSelectVector list = choices({"a", "b", "c"});
  list[1].selected = true;
  Field f = select_field(Field::STRING_RANGE, list);
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(f.size, 0);
  EXPECT_EQ(f.select.size(), 3u);
  EXPECT_EQ(selected_flags(f.select), std::vector<bool>({false, true, false}));
  EXPECT_EQ(selected_flags(f.select2), std::vector<bool>({false, true, false}));
  EXPECT_EQ(f.select[2].comment, "label c");
}

namespace {

// Loads t; true when the type accepted it.
bool try_load(Field& f, const std::string& t) {
  try {
    f.load_text(t);
    return true;
  } catch (const ConfigError&) {
    // ConfigError alone counts as a refusal. Any other exception passes through and fails the
    // test, so it cannot be mistaken for one.
    return false;
  }
}

}  // namespace

TEST(FieldsField, LoadScalarTexts) {
  // Every field starts at value -5, uvalue 99, lvalue 99, dvalue 7: what a
  // refusal must leave alone, and what other types never touch.
  constexpr uint64_t U = 99;
  // The table also pins which member belongs to which type: a successful load changes its own
  // member and leaves the others at their starting numbers. BOOL takes true and false in any case
  // but no blanks, digits or synonyms.
  struct Case {
    int type;
    const char* t;
    bool accepted;
    int value;
    uint64_t uvalue;
    uint64_t lvalue;
    double dvalue;
  } cases[] = {
      {Field::INT, "17", true, 17, U, U, 7},
      {Field::INT, "", true, 0, U, U, 7},
      {Field::INT, "17x", false, -5, U, U, 7},
      {Field::UINT, "", true, -5, 0, U, 7},
      {Field::UINT, "-1", true, -5, 4294967295u, U, 7},
      {Field::UINT, "u", false, -5, U, U, 7},
      {Field::BOOL, "true", true, 1, U, U, 7},
      {Field::BOOL, "TRUE", true, 1, U, U, 7},
      {Field::BOOL, "True", true, 1, U, U, 7},
      {Field::BOOL, "false", true, 0, U, U, 7},
      {Field::BOOL, "FALSE", true, 0, U, U, 7},
      {Field::BOOL, "fAlSe", true, 0, U, U, 7},
      {Field::BOOL, "", false, -5, U, U, 7},
      {Field::BOOL, "yes", false, -5, U, U, 7},
      {Field::BOOL, "1", false, -5, U, U, 7},
      {Field::BOOL, "true ", false, -5, U, U, 7},
      {Field::FILE_SIZE, "5g", true, -5, 5 * GiB, U, 7},
      {Field::FILE_SIZE, "", false, -5, U, U, 7},
      {Field::LONG_FILE_SIZE, "2 mb", true, -5, U, 2097152, 7},
      {Field::LONG_FILE_SIZE, "2 mile", false, -5, U, U, 7},
      {Field::DOUBLE, "", true, -5, U, U, 0},
      {Field::DOUBLE, "0.25", true, -5, U, U, 0.25},
      {Field::DOUBLE, "x", false, -5, U, U, 7},
      {Field::STRING, "", true, -5, U, U, 7},
      {Field::MULTILINE_STRING, "a\nb", true, -5, U, U, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " '" + c.t + "'");
    // The default "0" can be constructed for every type in the table. The starting numbers have to
    // be written afterwards, because construction sets these members itself.
    Field f = value_field(c.type, "0");
    f.value = -5;
    f.uvalue = U;
    f.lvalue = U;
    f.dvalue = 7;
    EXPECT_EQ(try_load(f, c.t), c.accepted);
    EXPECT_EQ(f.text, c.t);  // the text is taken in every case
    EXPECT_EQ(f.value, c.value);
    EXPECT_EQ(f.uvalue, c.uvalue);
    EXPECT_EQ(f.lvalue, c.lvalue);
    EXPECT_EQ(f.dvalue, c.dvalue);
  }
}

TEST(FieldsField, LoadLists) {
  Field strings = value_field(Field::STRING_LIST, "");
  // The empty piece between the commas is kept, which gives three entries. A later load replaces
  // the list instead of adding to it.
  strings.load_text("a,,b");
  EXPECT_EQ(strings.list, StringList("a,,b", ','));
  EXPECT_EQ(strings.list.size(), 3u);
  strings.load_text("");
  EXPECT_TRUE(strings.list.empty());

  Field clients = value_field(Field::IP_RANGE_LIST, "");
  clients.load_text("127.0.0.0-127.255.255.255");
  EXPECT_EQ(clients.iprange.size(), 1u);
  EXPECT_EQ(clients.iprange.text, "127.0.0.0-127.255.255.255");
  // The field's ranges survive a refused load untouched, unlike those of a direct
  // IpRangeList::parse: the good first piece is not added either. Afterwards the field's text and
  // iprange.text differ, so the field's text does not tell which ranges are in force.
  EXPECT_THROW(clients.load_text("127.0.0.1,x"), ConfigError);
  EXPECT_EQ(clients.text, "127.0.0.1,x");
  EXPECT_EQ(clients.iprange.text, "127.0.0.0-127.255.255.255");
  clients.load_text("");
  EXPECT_TRUE(clients.iprange.empty());

  Field ports = value_field(Field::PORT_RANGE_LIST, "");
  ports.load_text("80,8000-8100");
  EXPECT_TRUE(ports.portrange.has(8080));
  EXPECT_FALSE(ports.portrange.has(81));
  // Port lists keep their ranges in the same way: both entries of the earlier load are still there
  // after the refusal.
  EXPECT_THROW(ports.load_text("0"), ConfigError);
  EXPECT_EQ(ports.portrange.size(), 2u);
}

TEST(FieldsField, LoadSelectOne) {
  // The value is the index of the chosen entry. After a text without a match it still holds the
  // old index and no error is raised, so a caller has to look at the selected flags to learn
  // whether anything is chosen.
  Field f = select_field(Field::STRING_SELECT_ONE, choices({"a", "b", "c"}));
  f.load_text("b");
  EXPECT_EQ(f.value, 1);
  EXPECT_EQ(selected_flags(f.select), std::vector<bool>({false, true, false}));
  // Exact match only; no match selects nothing and keeps the index.
  for (const char* t : {"B", "", "d"}) {
    EXPECT_NO_THROW(f.load_text(t)) << t;
    EXPECT_EQ(f.value, 1) << t;
    EXPECT_EQ(f.text, t);
    EXPECT_EQ(selected_flags(f.select), std::vector<bool>({false, false, false}));
  }
  // Without choices nothing is ever selected.
  Field empty = select_field(Field::STRING_SELECT_ONE, StringSelectVector());
  EXPECT_NO_THROW(empty.load_text("a"));
  EXPECT_EQ(empty.value, 0);
}

TEST(FieldsField, LoadSelectMany) {
  // The value is a bit mask in which choice k sets bit k: "a,b" gives 1 + 2 = 3, and "c" alone
  // gives 4.
  Field f = select_field(Field::STRING_SELECT_MANY, choices({"a", "b", "c"}));
  f.load_text("a,b");
  EXPECT_EQ(f.value, 3);
  EXPECT_EQ(selected_flags(f.select), std::vector<bool>({true, true, false}));
  f.load_text("c");  // no bit of the earlier load stays
  EXPECT_EQ(f.value, 4);
  EXPECT_EQ(selected_flags(f.select), std::vector<bool>({false, false, true}));
  f.load_text("x,a,A");  // unknown pieces stay in the list
  EXPECT_EQ(f.value, 1);
  EXPECT_EQ(f.list, StringList("x,a,A", ','));
  f.load_text("");
  EXPECT_EQ(f.value, 0);
  EXPECT_TRUE(f.list.empty());

  // One 32-bit mask: choice 32 shares the bit of choice 0.
  std::vector<std::string> many;
  for (int k = 0; k < 34; k++)
    many.push_back("c" + std::to_string(k));
  // With more than 32 choices the mask is ambiguous: c32 yields 1, the same as c0. Choice 31 sets
  // the top bit, which makes the signed value negative, hence the cast before comparing.
  Field wide = select_field(Field::STRING_SELECT_MANY, choices(many));
  wide.load_text("c32");
  EXPECT_EQ(wide.value, 1);
  wide.load_text("c31");
  EXPECT_EQ(static_cast<unsigned>(wide.value), 0x80000000u);
  EXPECT_TRUE(wide.select[31].selected);
}

TEST(FieldsField, LoadStringRange) {
  // The first word goes to value and select, the second to value2 and select2. Words are matched
  // without regard to case, so FRI finds fri, while a STRING_SELECT_ONE demands an exact match.
  Field f = select_field(Field::STRING_RANGE,
                         choices({"mon", "tue", "wed", "thu", "fri"}));
  f.load_text("mon,FRI");
  EXPECT_EQ(f.value, 0);
  EXPECT_EQ(f.value2, 4);
  EXPECT_EQ(selected_flags(f.select),
            std::vector<bool>({true, false, false, false, false}));
  EXPECT_EQ(selected_flags(f.select2),
            std::vector<bool>({false, false, false, false, true}));
  // Exactly two known words are needed. All these texts are refused, and both indexes keep the
  // result of "mon,FRI".
  for (const char* bad : {"mon", "mon,sun", "sun,mon", "mon,tue,wed", ""}) {
    EXPECT_THROW(f.load_text(bad), ConfigError) << bad;
    EXPECT_EQ(f.text, bad);
    EXPECT_EQ(f.value, 0) << bad;
    EXPECT_EQ(f.value2, 4) << bad;
  }
  // The ends may run backwards: "Wed,tue" gives 2 and 1 and is neither refused nor swapped, so
  // users of the range must cope with a first index above the second.
  f.load_text("Wed,tue");
  EXPECT_EQ(f.value, 2);
  EXPECT_EQ(f.value2, 1);
}

TEST(FieldsField, LoadIntRange) {
  // The default sets the bounds 0 and 23, and both loaded numbers must lie within them. They need
  // not rise, so "23,0" is accepted.
  Field f = value_field(Field::INT_RANGE, "0,23");
  struct Case {
    const char* t;
    bool accepted;
    int value;
    int value2;
  } cases[] = {
      {"23,0", true, 23, 0},  {"5,30", false, 23, 0}, {"-1,5", false, 23, 0},
      {"0,23", true, 0, 23},  {"", false, 0, 23},     {"7", false, 0, 23},
      {"x,1", false, 0, 23},  {"1,2,3", false, 0, 23}, {"8,8", true, 8, 8},
  };
  // All rows load into the same field, so their order matters: a refused row expects the pair of
  // the last accepted one, as "5,30" still shows 23 and 0 from the row before it.
  for (const Case& c : cases) {
    EXPECT_EQ(try_load(f, c.t), c.accepted) << c.t;
    EXPECT_EQ(f.value, c.value) << c.t;
    EXPECT_EQ(f.value2, c.value2) << c.t;
  }
}

TEST(FieldsField, Nature) {
  StringSelectVector ab = choices({"a", "b"});
  // The phrase depends on the type, and for select types and INT_RANGE also on the field's own
  // choices or bounds. An empty choice list just leaves the end of the phrase blank, and code 9
  // can be constructed but has no phrase.
  struct Case {
    Field field;
    const char* phrase;
  } cases[] = {
      {value_field(Field::INT, "0"), "an integer"},
      {value_field(Field::UINT, "0"), "a positive integer"},
      {value_field(Field::BOOL, "true"), "true or false"},
      {value_field(Field::STRING, ""), "a string"},
      {select_field(Field::STRING_SELECT_ONE, ab),
       "a string among these values : a,b"},
      {select_field(Field::STRING_SELECT_ONE, choices({"only"})),
       "a string among these values : only"},
      {select_field(Field::STRING_SELECT_ONE, StringSelectVector()),
       "a string among these values : "},
      {select_field(Field::STRING_SELECT_MANY, ab),
       "a list of strings among these values : a,b"},
      {value_field(Field::STRING_LIST, ""), "a string list"},
      {value_field(Field::IP_RANGE_LIST, ""), "an IP range list (see manual)"},
      {value_field(Field::PORT_RANGE_LIST, ""), "a port range list (see manual)"},
      {select_field(Field::STRING_RANGE, ab),
       "a couple of strings among these values : a,b"},
      {value_field(Field::INT_RANGE, "-5,23"),
       "a couple of integers between -5 and 23 inclusive"},
      {value_field(Field::FILE_SIZE, "1"),
       "a file size (for example 120, 10K, 1M)"},
      {value_field(Field::LONG_FILE_SIZE, "1"),
       "a file size (for example 120, 10K, 1M)"},
      {value_field(Field::MULTILINE_STRING, ""), "a multi-line string"},
      {value_field(Field::DOUBLE, ""), "a floating point number"},
      {value_field(9, ""), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.field.nature(), c.phrase) << c.field.type;
}

TEST(FieldsField, Zero) {
  Field optional = value_field(Field::STRING_LIST, "", true);
  // The flag is set by hand so that zero() has something to clear, since a new field starts
  // inactive.
  optional.active = true;
  optional.load_text("a,b");
  optional.zero();
  EXPECT_FALSE(optional.active);
  EXPECT_TRUE(optional.list.empty());
  EXPECT_EQ(optional.text, "a,b");  // only a STRING_SELECT_MANY loses its text

  // The range lists become empty, and an empty range list holds everything. A zeroed field of
  // these types therefore stops restricting instead of blocking all.
  Field clients = value_field(Field::IP_RANGE_LIST, "");
  clients.load_text("127.0.0.1");
  Field ports = value_field(Field::PORT_RANGE_LIST, "");
  ports.load_text("80");
  clients.zero();
  ports.zero();
  EXPECT_TRUE(clients.iprange.empty());
  EXPECT_EQ(clients.iprange.text, "");
  EXPECT_TRUE(ports.portrange.empty());

  Field many = select_field(Field::STRING_SELECT_MANY, choices({"a", "b"}));
  many.load_text("a,b");
  // Mask, list, flags and text are cleared together, so none of them still describes the old
  // selection.
  many.zero();
  EXPECT_EQ(many.text, "");
  EXPECT_EQ(many.value, 0);
  EXPECT_TRUE(many.list.empty());
  EXPECT_EQ(selected_flags(many.select), std::vector<bool>({false, false}));

  // zero() does not touch a single selection: text, index and flag all stay. Code that wants it
  // gone cannot rely on zero() for this type.
  Field one = select_field(Field::STRING_SELECT_ONE, choices({"a", "b"}));
  one.load_text("b");
  one.zero();
  EXPECT_EQ(one.text, "b");
  EXPECT_EQ(one.value, 1);
  EXPECT_TRUE(one.select[1].selected);
}
