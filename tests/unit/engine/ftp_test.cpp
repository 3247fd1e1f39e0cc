/*
 * Runs the FTP engine's text helpers on literal strings, with no connection involved. The first
 * tests take server replies apart: status code, end of a multi-line reply, passive address, file
 * size and modification time. The later ones cover text from the client side: percent-encoded
 * paths, the listing form's arguments and the referer of a listing page. Refused input gets as
 * much room as accepted input, because both ends can send malformed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/ftp/ftp.h"

namespace {

TEST(FtpReply, CodeAndLastLine) {
  EXPECT_EQ(ftp_reply_code("227 Entering Passive Mode (127,0,0,1,4,1).\r\n"), 227);
  EXPECT_EQ(ftp_reply_code("230-Welcome\r\n"), 230);
  EXPECT_EQ(ftp_reply_code("  no code\r\n"), 0);
  EXPECT_EQ(ftp_reply_code(""), 0);
  // The code ends a reply when a space, a line end or the end of the text follows it. A '-'
  // announces more lines, and 2301 is not 230, so comparing the prefix alone would stop reading
  // too soon.
  EXPECT_TRUE(ftp_reply_last_line("230 Logged in.\r\n", 230));
  EXPECT_TRUE(ftp_reply_last_line("230\r\n", 230));
  EXPECT_TRUE(ftp_reply_last_line("230", 230));
  EXPECT_FALSE(ftp_reply_last_line("230-more\r\n", 230));
  EXPECT_FALSE(ftp_reply_last_line(" 230 text inside\r\n", 230));
  EXPECT_FALSE(ftp_reply_last_line("231 other code\r\n", 230));
  EXPECT_FALSE(ftp_reply_last_line("2301 longer\r\n", 230));
}

TEST(FtpReply, PassiveAddress) {
  const struct {
    const char* reply;
    bool ok;
    const char* address;
    // High byte, then low byte: 4 * 256 + 1 = 1025, and 255 * 256 + 255 = 65535.
    int port;
  } cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,4,1).\r\n", true, "127.0.0.1", 1025},
      {"227 Entering passive mode (10,1,2,3,255,255)\r\n", true, "10.1.2.3", 65535},
      {"227 =127,0,0,1,4,1\r\n", false, "", 0},            // no parenthesis
      {"227 (127,0,0,1,4)\r\n", false, "", 0},             // five numbers
      {"227 (127,0,0,1,4,1,9)\r\n", false, "", 0},         // seven
      {"227 (127,0,0,256,4,1)\r\n", false, "", 0},         // out of range
      {"227 (127,0,0,1,0,0)\r\n", false, "", 0},           // port 0
      {"227 (127,0,0,1,-4,1)\r\n", false, "", 0},
      {"227 (127,0,0,1,1000000000004,1)\r\n", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string address;
    int port = 0;
    EXPECT_EQ(ftp_pasv_parse(c.reply, &address, &port), c.ok) << c.reply;
    // The outputs are compared only after success; what they hold after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(FtpReply, SizeAndTime) {
  uint64_t size = 0;
  EXPECT_TRUE(ftp_size_parse("213 10\r\n", &size));
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(ftp_size_parse("213 6000000000\r\n", &size));
  EXPECT_EQ(size, 6000000000ULL);
  EXPECT_FALSE(ftp_size_parse("550 No such file\r\n", &size));
  EXPECT_FALSE(ftp_size_parse("213 12ab\r\n", &size));
  EXPECT_FALSE(ftp_size_parse("213 \r\n", &size));
  // Too large for 64 bits: it must be refused, not wrapped or cut to the maximum.
  EXPECT_FALSE(ftp_size_parse("213 99999999999999999999999\r\n", &size));

  time_t when = 0;
  EXPECT_TRUE(ftp_mdtm_parse("213 20190305100000\r\n", &when));
  // 10:00:00 on 5 March 2019 taken as UTC, not as local time.
  EXPECT_EQ(when, 1551780000);
  EXPECT_TRUE(ftp_mdtm_parse("213 20190305100000.123\r\n", &when));
  EXPECT_EQ(when, 1551780000);
  EXPECT_FALSE(ftp_mdtm_parse("213 2019030510\r\n", &when));
  EXPECT_FALSE(ftp_mdtm_parse("502 not implemented\r\n", &when));
}

TEST(FtpText, PercentDecodingKeepsWhatMustBeRefused) {
  EXPECT_EQ(ftp_percent_decode("/a%20b+c/", false), "/a b+c/");
  EXPECT_EQ(ftp_percent_decode("a%20b+c", true), "a b c");
  // Escapes that are malformed or cut short stay as they were written.
  EXPECT_EQ(ftp_percent_decode("%zz%4", false), "%zz%4");
  // The length is given because a plain literal would end at the NUL.
  EXPECT_EQ(ftp_percent_decode("x%00y", false), std::string("x\0y", 3));
  // %0d%0a decodes to a line end, which on the control connection would end one command and start
  // another. Decoding keeps such bytes, so the check has to run on the decoded text.
  EXPECT_TRUE(ftp_text_unsafe(ftp_percent_decode("/f%0d%0aDELE%20x", false)));
  EXPECT_TRUE(ftp_text_unsafe(ftp_percent_decode("x%00y", false)));
  EXPECT_TRUE(ftp_text_unsafe("a\nb"));
  EXPECT_FALSE(ftp_text_unsafe("a\tb c"));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FtpForm, ArgumentsAsTheListingFormSendsThem) {
  // Pairs keep their order and repeated names, which is how several chosen files arrive under
  // "filename".
  EXPECT_EQ(ftp_form_parse("order=ascending&field=name"),
            (Pairs{{"order", "ascending"}, {"field", "name"}}));
  EXPECT_EQ(ftp_form_parse("filename=a.txt&filename=b%20c.txt&action=delete&argument="),
            (Pairs{{"filename", "a.txt"}, {"filename", "b c.txt"}, {"action", "delete"},
                   {"argument", ""}}));
  // The last '=' of a pair splits it; a '&' before any '=' stays in the name;
  // a last piece without '=' is dropped.
  EXPECT_EQ(ftp_form_parse("a=b=c"), (Pairs{{"a=b", "c"}}));
  EXPECT_EQ(ftp_form_parse("x&a=1&z"), (Pairs{{"x&a", "1"}}));
  EXPECT_EQ(ftp_form_parse("argument=%2E%2A%5Ctxt%24+x"), (Pairs{{"argument", ".*\\txt$ x"}}));
  EXPECT_EQ(ftp_form_parse(""), Pairs{});
}

TEST(FtpForm, ListingReferer) {
  const struct {
    const char* referer;
    bool same;
  } cases[] = {
      {"ftp://files.test/pub/", true},
      {"ftp://FILES.test:21/pub/?order=ascending&field=name", true},
      {"ftp://files.test/", true},
      {"ftp://files.test/pub/a.txt", false},  // a file, not a listing page
      {"ftp://files.test:2121/pub/", false},
      {"ftp://other.test/pub/", false},
      {"http://files.test/pub/", false},
      {"http://evil.test/?ftp://files.test/", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ftp_listing_referer(c.referer, "files.test", 21), c.same) << c.referer;
  EXPECT_FALSE(ftp_listing_referer(nullptr, "files.test", 21));
}

}  // namespace
