#include "runtime/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string take(char* s) {
  std::unique_ptr<char, decltype(&free)> owner(s, &free);
  return s == nullptr ? std::string("(null)") : std::string(s);
}

struct UrlDeleter {
  void operator()(URL* u) const { url_free(u); }
};
using UrlPtr = std::unique_ptr<URL, UrlDeleter>;

UrlPtr parse(const std::string& text, url_status* status = nullptr) {
  return UrlPtr(url_parse(text.c_str(), status));
}

const char* none = nullptr;  // a field that must be absent

std::string field(const char* s) { return s == nullptr ? "(null)" : s; }

struct GoodCase {
  const char* text;
  const char* username;
  const char* password;
  const char* proto;
  const char* host;
  int port;
  const char* file;
};

TEST(UrlParse, Accepts) {
  const GoodCase cases[] = {
      {"HTTP://User:PaSs@WWW.Example.COM:8080/a/b?x=1&y=2#frag", "User", "PaSs", "http",
       "www.example.com", 8080, "/a/b?x=1&y=2"},
      {"ftp://ftp.example.com", none, none, "ftp", "ftp.example.com", 21, "/"},
      {"gopher://example.com/", none, none, "gopher", "example.com", 0, "/"},
      {"http://en.example.org/wiki/File:x.png", none, none, "http", "en.example.org", 80,
       "/wiki/File:x.png"},
      {"http://127.0.0.1:65535", none, none, "http", "127.0.0.1", 65535, "/"},
      {"http://127.0.0.1:1/", none, none, "http", "127.0.0.1", 1, "/"},
      {"http://h/p q\xE9r", none, none, "http", "h", 80, "/pqr"},
      {"http://h/a@b", none, none, "http", "h", 80, "/a@b"},  // '@' in the path only
      {"http://u:p:w@h/", "u", "p:w", "http", "h", 80, "/"},
      {"http://u%40x:p%3a@h/", "u%40x", "p%3a", "http", "h", 80, "/"},  // not decoded
      {"http:xxhost/", none, none, "http", "host", 80, "/"},  // "//" is not examined
      {"http://", none, none, "http", "", 80, "/"},
      {"http://Ex\tample.com/", none, none, "http", "example.com", 80, "/"},
  };
  for (const auto& c : cases) {
    url_status status = URL_MALFORMED;
    UrlPtr u = parse(c.text, &status);
    ASSERT_NE(u, nullptr) << c.text;
    EXPECT_EQ(status, URL_OK);
    EXPECT_EQ(field(u->username), field(c.username)) << c.text;
    EXPECT_EQ(field(u->password), field(c.password)) << c.text;
    EXPECT_STREQ(u->proto, c.proto) << c.text;
    EXPECT_STREQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_STREQ(u->file, c.file) << c.text;
  }
}

struct BadCase {
  std::string text;
  url_status status;
};

TEST(UrlParse, Refuses) {
  const std::string user128(128, 'u'), user129(129, 'u');
  const BadCase cases[] = {
      {"no-colon", URL_MALFORMED},
      {"http:", URL_MALFORMED},
      {"http:/", URL_MALFORMED},
      {"http://user@host/", URL_MALFORMED},        // at sign without ':' before it
      {"http://user@host:80/", URL_MALFORMED},     // the ':' after the at sign counts not
      {"http://:pass@host/", URL_MALFORMED},       // empty user name
      {"http://user:@host/", URL_MALFORMED},       // empty password
      {"http://host:80x/", URL_MALFORMED},         // port followed by a letter
      {"http://host:80:90/", URL_MALFORMED},
      {"http://host:+80/", URL_MALFORMED},
      {"http://host:-1/", URL_MALFORMED},
      {"http://" + user129 + ":p@host/", URL_MALFORMED},
      {"http://u:" + user129 + "@host/", URL_MALFORMED},
      {"http://host:/", URL_BAD_PORT},              // empty port is port 0
      {"http://host:0/", URL_BAD_PORT},
      {"http://host:65536/", URL_BAD_PORT},
      {"http://host:99999999999999999999/", URL_BAD_PORT},
      {"http://ho%0dst/", URL_BAD_CHARACTER},
      {"http://host%0a/", URL_BAD_CHARACTER},
      {"http://host%00.example/", URL_BAD_CHARACTER},
      {"http://host%7f/", URL_BAD_CHARACTER},
      {"http://us%0der:p@host/", URL_BAD_CHARACTER},
      {"http://user:pa%0ass@host/", URL_BAD_CHARACTER},
      {"http://user:pa\rss@host/", URL_BAD_CHARACTER},  // raw, as written
      {"http://user:pa%00ss@host/", URL_BAD_CHARACTER},
  };
  for (const auto& c : cases) {
    url_status status = URL_OK;
    EXPECT_EQ(parse(c.text, &status), nullptr) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
  }
  EXPECT_EQ(parse("http://host:0/"), nullptr);  // the status is optional
}

TEST(UrlParse, CredentialsUpTo128Bytes) {
  const std::string name(128, 'u'), pass(128, 'p');
  UrlPtr u = parse("http://" + name + ":" + pass + "@host/");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(field(u->username), name);
  EXPECT_EQ(field(u->password), pass);
}

TEST(UrlParse, LongPathIsCut) {
  UrlPtr u = parse("http://h/" + std::string(3000, 'a'));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::string(u->file), "/" + std::string(2046, 'a'));
}

TEST(UrlCreate, PrintsWithoutCredentials) {
  UrlPtr u = parse("HTTP://User:PaSs@WWW.Example.COM:8080/a/b?x=1#frag");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(take(url_create(u.get())), "http://www.example.com:8080/a/b?x=1");
  u = parse("ftp://h");
  EXPECT_EQ(take(url_create(u.get())), "ftp://h:21/");
}

TEST(UrlCreate, CutAt1023Bytes) {
  UrlPtr u = parse("http://h/" + std::string(2000, 'a'));
  ASSERT_NE(u, nullptr);
  std::string text = take(url_create(u.get()));
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.substr(0, 13), "http://h:80/a");
}

TEST(UrlCmp, Table) {
  const struct {
    const char* a;
    const char* b;
    int expect;
  } cases[] = {
      {"http://h/x", "HTTP://H/x", 1},
      {"http://h/x", "http://h/X", 0},          // paths exact
      {"http://h/x", "http://h:80/x", 1},       // default port
      {"http://h/x", "http://h:8080/x", 0},
      {"http://h/x", "ftp://h:80/x", 0},
      {"http://u:p@h/x", "http://h/x", 1},      // credentials on one side only
      {"http://u:p@h/x", "http://u:p@h/x", 1},
      {"http://u:p@h/x", "http://U:p@h/x", 0},  // user names exact
      {"http://u:p@h/x", "http://u:q@h/x", 0},
      {"http://h/x", "http://g/x", 0},
  };
  for (const auto& c : cases) {
    UrlPtr a = parse(c.a), b = parse(c.b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(urlcmp(a.get(), b.get()), c.expect) << c.a << " vs " << c.b;
    EXPECT_EQ(urlcmp(b.get(), a.get()), c.expect) << c.b << " vs " << c.a;
  }
}

TEST(UrlChecks, FieldsAndPorts) {
  const struct {
    const char* value;
    bool refused;
  } fields[] = {
      {"example.com", false}, {"user name+x", false}, {"%41%42", false},
      {"%e9", false},         {"a%0db", true},        {"a%0Ab", true},
      {"%00", true},          {"a\rb", true},         {"a\x7f", true},
      {"%7F", true},          {"%1", true},           {"%", false},
      {"", false},            {"a\tb", true},          {"+\xe9", false},
  };
  for (const auto& f : fields)
    EXPECT_EQ(url_field_refused(f.value), f.refused) << f.value;

  for (long port : {1L, 80L, 65535L})
    EXPECT_TRUE(url_port_valid(port)) << port;
  for (long port : {0L, -1L, 65536L, 1L << 40})
    EXPECT_FALSE(url_port_valid(port)) << port;
}

TEST(UrlText, Strip) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc", "abc"},      {" a b ", "ab"},     {"a\r\nb\t", "ab"},
      {"caf\xE9!", "caf!"}, {"", ""},           {"\x01\x7f~", "\x7f~"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    url_strip(&s[0]);
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

TEST(UrlText, PathFix) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/a/b?q=1#frag", "/a/b?q=1"},
      {"/a b/\xE9x", "/ab/x"},
      {"/#", "/"},
      {"", ""},
      {std::string(3000, 'p'), std::string(2047, 'p')},
      {std::string(2047, 'p') + "#x", std::string(2047, 'p')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(url_path_fix(c.in.c_str())), c.out) << c.in.substr(0, 40);
}

TEST(UrlText, Encode) {
  const struct {
    const char* in;
    size_t n;
    const char* out;
  } cases[] = {
      {"a b&c", 100, "a+b%26c"},
      {"+,-./09AZaz", 100, "+,-./09AZaz"},
      {"\xE9", 100, "\xE9"},
      {"~_?=:%\r\n", 100, "%7e%5f%3f%3d%3a%25%0d%0a"},
      {"abcdef", 3, "abc"},
      {"", 10, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(url_encode(c.in, c.n)), c.out) << c.in;
}

TEST(UrlText, Decode) {
  const struct {
    const char* in;
    size_t n;
    std::string out;
  } cases[] = {
      {"a+b%26c", 100, "a b&c"},
      {"x%4", 100, "x\x04"},      // a lone digit counts
      {"x%", 100, "x%"},          // a '%' at the very end is copied
      {"%41%4a%4A", 100, "AJJ"},
      {"%4zq", 100, "\x04q"},     // two bytes taken, the leading digit counts
      {"a%zzb", 100, "a"},        // no digit: byte 0 ends the text
      {"%414", 100, "A4"},
      {"%41", 2, "\x04"},         // n ends the input inside the escape
      {"%41", 1, "%"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(url_decode(c.in, c.n)), c.out) << c.in << " " << c.n;
}

TEST(UrlText, EncodeDecodeRoundTrip) {
  // '+' is kept by the encoder and read back as a space, so it is left out.
  const char* text = "a b&c=d/e?f%g~\x01\xC3\xA9";
  std::string encoded = take(url_encode(text, 1000));
  EXPECT_EQ(take(url_decode(encoded.c_str(), encoded.size())), text);
}

TEST(UrlText, PathToUrl) {
  const char* root = "<a href=\"/\">/</a>";
  const struct {
    const char* path;
    std::string out;
  } cases[] = {
      {"/pub/linux",
       std::string(root) + "<a href=\"/pub/\">pub/</a><a href=\"/pub/linux/\">linux/</a>"},
      {"/pub//linux/",
       std::string(root) + "<a href=\"/pub/\">pub/</a><a href=\"/pub/linux/\">linux/</a>"},
      {"/", root},
      {"", root},
      {"/a\"<b>",
       std::string(root) + "<a href=\"/a&quot;&lt;b&gt;/\">a&quot;&lt;b&gt;/</a>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(path_to_url(c.path)), c.out) << c.path;
}

TEST(UrlText, PathToUrlBoundsLinks) {
  std::string path = "/" + std::string(600, 'd') + "/" + std::string(600, 'e');
  std::string out = take(path_to_url(path.c_str()));
  std::string root = "<a href=\"/\">/</a>";
  // Two links, each cut to 511 bytes.
  EXPECT_EQ(out.size(), root.size() + 511 + 511);
}

TEST(UrlFtpPort, CreateAndParse) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1025);
  inet_pton(AF_INET, "10.0.0.1", &addr.sin_addr);
  std::string text = take(ftpport_create(&addr));
  EXPECT_EQ(text, "10,0,0,1,4,1");

  std::unique_ptr<sockaddr_in, decltype(&free)> back(ftpport_parse(text.c_str()), &free);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->sin_family, AF_INET);
  EXPECT_EQ(ntohs(back->sin_port), 1025);
  EXPECT_EQ(back->sin_addr.s_addr, addr.sin_addr.s_addr);
}

TEST(UrlFtpPort, ParseTable) {
  const struct {
    const char* text;
    const char* addr;  // nullptr: no result
    int port;
  } cases[] = {
      {"127,0,0,1,4,1", "127.0.0.1", 1025},
      {"127,0,0,1,4,1).", "127.0.0.1", 1025},  // the rest of a 227 reply
      {"127,0,0,1,0,21", "127.0.0.1", 21},
      {"127,0,0,1,4", nullptr, 0},
      {"127,0,0,1,4,1,9", nullptr, 0},
      {"", nullptr, 0},
      {"127,0,0,1,999999999999999999999,1", "127.0.0.1", 1},  // no range check, no UB
  };
  for (const auto& c : cases) {
    std::unique_ptr<sockaddr_in, decltype(&free)> a(ftpport_parse(c.text), &free);
    if (c.addr == nullptr) {
      EXPECT_EQ(a, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(a, nullptr) << c.text;
    char buf[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf), c.addr) << c.text;
    if (std::string(c.text).find("9999") == std::string::npos) {
      EXPECT_EQ(ntohs(a->sin_port), c.port) << c.text;
    }
  }
}

TEST(UrlProtocolPort, Table) {
  EXPECT_EQ(protocol_port("http"), 80);
  EXPECT_EQ(protocol_port("HTTP"), 80);
  EXPECT_EQ(protocol_port("ftp"), 21);
  EXPECT_EQ(protocol_port("Ftp"), 21);
  EXPECT_EQ(protocol_port("https"), 0);
  EXPECT_EQ(protocol_port(""), 0);
}

}  // namespace
