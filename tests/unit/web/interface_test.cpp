/*
 * Exercises the web interface's functions by direct calls, without a running server: form
 * arguments, number reading, the login token, the secret file that can key it, and the decision
 * whether a request is meant for the interface. Token checks receive the current time as an
 * argument, so a fixed NOW makes them independent of the clock. The secret tests work in a fresh
 * temporary directory that each one removes again. The recognition table feeds raw request text
 * through the header parser and then checks both the answer and what the call left in the header.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "runtime/cgimap.h"
#include "web/interface.h"

namespace {

// ---------------------------------------------------------------------------
// Form arguments

struct ArgsCase {
  const char* text;
  std::map<std::string, std::string> expected;
};

class InterfaceCgiMap : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(InterfaceCgiMap, Parses) {
  const ArgsCase& c = GetParam();
  // The parser gets a writable pointer into this copy, so the literal in the table is never
  // touched. For an empty text &text[0] is the terminating zero.
  std::string text = c.text;
  CGIMap args(&text[0]);
  // Comparing complete maps makes a surplus pair fail as well as a missing one.
  const std::map<std::string, std::string> parsed(args.begin(), args.end());
  EXPECT_EQ(parsed, c.expected) << c.text;
}

// Splitting comes before decoding: in "%6e%61me=v%26w" the %26 turns into a '&' that no longer
// ends the pair, giving name = "v&w".
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceCgiMap,
    ::testing::Values(
        ArgsCase{"", {}},
        ArgsCase{"a=1", {{"a", "1"}}},
        ArgsCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        // The last '=' of a pair splits it.
        ArgsCase{"a=b=c", {{"a=b", "c"}}},
        // A '&' before any '=' stays in the name.
        ArgsCase{"a&b=c", {{"a&b", "c"}}},
        ArgsCase{"a&b&c=d&e=f", {{"a&b&c", "d"}, {"e", "f"}}},
        // A last segment without '=' is dropped.
        ArgsCase{"x=1&y", {{"x", "1"}}},
        ArgsCase{"y", {}},
        ArgsCase{"n=%41+b", {{"n", "A b"}}},
        ArgsCase{"%6e%61me=v%26w", {{"name", "v&w"}}},
        // A later pair of the same name replaces the earlier value.
        ArgsCase{"a=1&a=2", {{"a", "2"}}},
        ArgsCase{"a=&=b", {{"a", ""}, {"", "b"}}},
        ArgsCase{"a=1&", {{"a", "1"}}},
        ArgsCase{"a==", {{"a=", ""}}}));

TEST(InterfaceCgiMap, NullAddsNothingAndAbsentNamesReadEmpty) {
  CGIMap args(nullptr);
  EXPECT_TRUE(args.empty());
  std::string text = "a=1";
  args.parse(&text[0]);
  args.parse(nullptr);
  // Reading an absent name with [] inserts it with an empty value, which is why the size below is
  // 2 although only "a" was parsed.
  EXPECT_EQ(args["b"], "");
  EXPECT_EQ(args.size(), 2u);
  EXPECT_EQ(args["a"], "1");
}

// ---------------------------------------------------------------------------
// Numbers

TEST(InterfaceXatoi, ReadsTheLeadingNumber) {
  // An empty text gives -1, while a text without digits gives 0, so callers can tell the two
  // apart. Values outside the int range stop at its ends: 99999999999 becomes 2147483647. The
  // minimum is written as a subtraction because 2147483648 does not fit an int.
  const std::map<std::string, int> cases = {
      {"", -1},         {"0", 0},       {"42", 42},          {" 7", 7},
      {"-3", -3},       {"+5x", 5},     {"abc", 0},          {"12abc", 12},
      {"99999999999", 2147483647},      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(xatoi(text), value) << text;
}

// ---------------------------------------------------------------------------
// The login token

const std::string SECRET(32, 'k');
// Same length as SECRET, so a refusal can only come from the content.
const std::string OTHER_SECRET(32, 'q');
constexpr time_t NOW = 1700000000;

TEST(InterfaceLoginToken, CarriesItsExpiryAndValidatesUntilThen) {
  const std::string token = interface_login_token(SECRET, "admin", "pw", NOW + 3600);
  ASSERT_EQ(token.substr(0, token.find('.')), std::to_string(NOW + 3600));
  // Ten digits of expiry, the dot and 64 characters of signature: 75 in all.
  EXPECT_EQ(token.size(), std::to_string(NOW + 3600).size() + 1 + 64);
  EXPECT_TRUE(interface_login_token_valid(SECRET, "admin", "pw", token, NOW));
  EXPECT_TRUE(interface_login_token_valid(SECRET, "admin", "pw", token, NOW + 3599));
  // The expiry second itself is already too late: NOW + 3599 passes, NOW + 3600 does not.
  EXPECT_FALSE(interface_login_token_valid(SECRET, "admin", "pw", token, NOW + 3600));
  EXPECT_FALSE(interface_login_token_valid(SECRET, "admin", "pw", token, NOW + 7200));
}

TEST(InterfaceLoginToken, RefusesWhatItDidNotSign) {
  const std::string token = interface_login_token(SECRET, "admin", "pw", NOW + 3600);
  std::string later = token;
  // Only the expiry is moved and the old signature stays, so this fails unless the expiry is left
  // out of what is signed.
  later.replace(0, later.find('.'), std::to_string(NOW + 99999));
  std::string flipped = token;
  // Picks a character that surely differs from the present one: '0' becomes '1', anything else
  // becomes '0'.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // NOW + 3600 is 1700003600, so these literals repeat the real expiry. With its ten digits and
  // the dot, substr(11) is the bare signature.
  const std::string cases[] = {
      "", ".", "1700003600", "1700003600.", ".abcdef", "x1700003600." + token.substr(11),
      later, flipped, token.substr(0, token.size() - 1), token + "0",
      "-1." + token.substr(token.find('.') + 1),
  };
  for (const std::string& bad : cases)
    EXPECT_FALSE(interface_login_token_valid(SECRET, "admin", "pw", bad, NOW)) << bad;
  // Another secret, user or password.
  EXPECT_FALSE(interface_login_token_valid(OTHER_SECRET, "admin", "pw", token, NOW));
  EXPECT_FALSE(interface_login_token_valid(SECRET, "admin2", "pw", token, NOW));
  EXPECT_FALSE(interface_login_token_valid(SECRET, "admin", "pw2", token, NOW));
  // The parts cannot be shifted between user name and password.
  EXPECT_NE(interface_login_token(SECRET, "ab", "c", NOW),
            interface_login_token(SECRET, "a", "bc", NOW));
}

class InterfaceSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/interface_secret_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = interface_secret_path(dir_ + "/kestrune.xml");
  }
  void TearDown() override {
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

TEST_F(InterfaceSecret, IsMadeOnceOwnerOnlyAndReadBack) {
  EXPECT_EQ(path_, dir_ + "/kestrune.xml.secret");
  std::string made;
  // The directory is new and holds no file yet, so this first load has to create the secret. The
  // second load below must return the same bytes rather than make new ones.
  ASSERT_TRUE(interface_secret_load(path_, &made));
  EXPECT_EQ(made.size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string again;
  ASSERT_TRUE(interface_secret_load(path_, &again));
  EXPECT_EQ(again, made);
}

TEST_F(InterfaceSecret, OfTheWrongLengthIsRefused) {
  // The temporary stream closes at the end of the statement, so its five bytes are in the file
  // before the load reads it.
  std::ofstream(path_) << "short";
  std::string secret;
  EXPECT_FALSE(interface_secret_load(path_, &secret));
  EXPECT_TRUE(secret.empty());
}

// ---------------------------------------------------------------------------
// Recognition

struct RecognitionCase {
  const char* request;
  bool belongs;
  // The header type once interface_request has returned; a match by Host header changes it from
  // origin to absolute.
  int type_after;
  const char* host_after;  // null: none
};

class InterfaceRecognition : public ::testing::TestWithParam<RecognitionCase> {};

TEST_P(InterfaceRecognition, Decides) {
  const RecognitionCase& c = GetParam();
  CONNECTION_T* conn = connection_new();
  conn->header = http_header_parse_request(c.request);
  ASSERT_NE(conn->header, nullptr) << c.request;
  // Runs before the checks below because they look at the type and host this call may have
  // rewritten.
  EXPECT_EQ(interface_request(conn), c.belongs) << c.request;
  EXPECT_EQ(conn->header->type, c.type_after) << c.request;
  if (c.host_after == nullptr)
    EXPECT_EQ(conn->header->host, nullptr) << c.request;
  else
    EXPECT_STREQ(conn->header->host, c.host_after) << c.request;
  http_header_free(conn->header);
  // Cleared so that connection_free does not meet a pointer to the header just freed.
  conn->header = nullptr;
  connection_free(conn);
}

// Matching ignores case, and the absolute form reports its host in lower case. A Host header must
// equal the name completely, so "kestrune.invalid:80" is not recognised, whereas the port of a
// CONNECT target does not matter.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceRecognition,
    ::testing::Values(
        RecognitionCase{"GET http://kestrune.invalid/stats HTTP/1.1\r\n\r\n", true,
                        HEADER_TYPE_ABSOLUTE, "kestrune.invalid"},
        RecognitionCase{"GET http://KESTRUNE.Invalid/ HTTP/1.1\r\n\r\n", true,
                        HEADER_TYPE_ABSOLUTE, "kestrune.invalid"},
        RecognitionCase{"GET http://kestrune.invalid.example/ HTTP/1.1\r\n\r\n", false,
                        HEADER_TYPE_ABSOLUTE, "kestrune.invalid.example"},
        // The path prefix; the character after the host is not examined.
        RecognitionCase{"GET /kestrune.invalid/stats HTTP/1.1\r\n\r\n", true,
                        HEADER_TYPE_ORIGIN, nullptr},
        RecognitionCase{"GET /Kestrune.INVALID HTTP/1.1\r\n\r\n", true, HEADER_TYPE_ORIGIN,
                        nullptr},
        RecognitionCase{"GET /kestrune.invalidx HTTP/1.1\r\n\r\n", true, HEADER_TYPE_ORIGIN,
                        nullptr},
        RecognitionCase{"GET /kestrune.inval HTTP/1.1\r\n\r\n", false, HEADER_TYPE_ORIGIN,
                        nullptr},
        // Named by the Host header: absolute from here on.
        RecognitionCase{"GET /config HTTP/1.1\r\nHost: kestrune.invalid\r\n\r\n", true,
                        HEADER_TYPE_ABSOLUTE, "kestrune.invalid"},
        RecognitionCase{"GET /config HTTP/1.1\r\nHost: kestrune.invalid:80\r\n\r\n", false,
                        HEADER_TYPE_ORIGIN, nullptr},
        RecognitionCase{"GET /config HTTP/1.1\r\nHost: example.org\r\n\r\n", false,
                        HEADER_TYPE_ORIGIN, nullptr},
        RecognitionCase{"CONNECT kestrune.invalid:443 HTTP/1.1\r\n\r\n", true,
                        HEADER_TYPE_CONNECT, "kestrune.invalid"}));

}  // namespace
