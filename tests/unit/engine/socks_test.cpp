/*
 * Checks the SOCKS4 and SOCKS5 client messages byte by byte, then runs whole handshakes over
 * sockets against a scripted server. The message tests call the builders and decoders directly.
 * The handshake tests set up a connection, queue the server's answer, run proxy_socks5 or
 * proxy_socks4 and compare both the result and the bytes the server end received, which shows how
 * far the exchange went. Tests that change the global username put it back, as the other tests in
 * the process share it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/net/socket.h"
#include "engine/net/socks.h"
#include "header_fixture.h"
#include "runtime/mem.h"

namespace {

// Appends the values one at a time, so that zero bytes become part of the string instead of ending
// it.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Version 5, a count of two methods, then method 0 (no authentication) and method 2 (user name and
// password).
const std::string GREETING = bytes({5, 2, 0, 2});

// ---------------------------------------------------------------------------
// The messages

TEST(SocksMessages, GreetingOffersNoAuthenticationAndPassword) {
  EXPECT_EQ(socks5_greeting(), GREETING);
}

struct AuthCase {
  size_t user, password;  // lengths
  bool built;
};

TEST(SocksMessages, PasswordRequestCarriesEachFieldWithItsLength) {
  // Each length travels in one byte, so 255 is the longest field that fits and 256 must be refused
  // on either side. Two empty fields are still built, as the three bytes 1, 0, 0.
  const AuthCase cases[] = {{5, 6, true}, {255, 255, true}, {256, 1, false},
                            {1, 256, false}, {0, 0, true}};
  for (const AuthCase& c : cases) {
    const std::string user(c.user, 'u'), password(c.password, 'p');
    std::string out;
    ASSERT_EQ(socks5_auth_request(user, password, &out), c.built) << c.user << "/" << c.password;
    if (c.built) {
      EXPECT_EQ(out, bytes({1, static_cast<int>(c.user)}) + user +
                         bytes({static_cast<int>(c.password)}) + password);
    }
  }
}

struct ConnectCase {
  std::string host;
  int port;
  bool built;
};

TEST(SocksMessages, ConnectRequestNamesTheHostAndPortHighByteFirst) {
  // The host's length has one byte too, and an empty host is refused, unlike an empty user name.
  // Ports run from 1 to 65535; 0 and 65536 are the first values past each end.
  const ConnectCase cases[] = {{"example.test", 443, true},   {"h", 65535, true},
                               {std::string(255, 'a'), 1, true}, {std::string(256, 'a'), 1, false},
                               {"", 80, false},               {"h", 0, false},
                               {"h", 65536, false}};
  for (const ConnectCase& c : cases) {
    std::string out;
    ASSERT_EQ(socks5_connect_request(c.host, c.port, &out), c.built) << c.host.size() << ":" << c.port;
    if (c.built) {
      EXPECT_EQ(out, bytes({5, 1, 0, 3, static_cast<int>(c.host.size())}) + c.host +
                         bytes({c.port >> 8, c.port & 0xff}));
    }
  }
}

TEST(SocksMessages, BoundAddressLengthFollowsTheAddressType) {
  const struct {
    unsigned char type, name_length;
    // Bytes still to read, for a name after its length byte: the address plus two for the port.
    // That gives 4 + 2 = 6 for type 1, 16 + 2 = 18 for type 4 and 12 + 2 = 14 for a name of 12.
    // Other types count just the port, whatever name_length says.
    int length;
  } cases[] = {{1, 0, 6}, {4, 0, 18}, {3, 12, 14}, {3, 0, 2}, {3, 255, 257}, {7, 9, 2}, {0, 0, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(socks5_bound_length(c.type, c.name_length), c.length)
        << int(c.type) << "/" << int(c.name_length);
}

TEST(SocksMessages, Socks4RequestFitsInSixtyFourBytes) {
  const unsigned char address[4] = {10, 1, 2, 3};
  const std::string head = bytes({4, 1, 0x1f, 0x90, 10, 1, 2, 3});
  EXPECT_EQ(socks4_request(address, 8080, "proxy"), head + "proxy" + bytes({0}));
  EXPECT_EQ(socks4_request(address, 8080, ""), head + bytes({0}));
  const std::string cut = socks4_request(address, 8080, std::string(100, 'u'));
  EXPECT_EQ(cut.size(), SOCKS4_REQUEST_MAX);
  // The head takes 8 bytes and the closing zero 1, which leaves 55 of the 64 for the user id.
  EXPECT_EQ(cut, head + std::string(55, 'u') + bytes({0}));
}

TEST(SocksMessages, Socks4AnswerCodes) {
  const struct {
    int code, result;
  } cases[] = {{90, 1}, {91, -2}, {92, -4}, {93, -4}, {0, -1}, {89, -1}, {94, -1}, {255, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(socks4_reply_result(static_cast<unsigned char>(c.code)), c.result) << c.code;
}

TEST(SocksMessages, UserIdIsTheUserNamedOnTheCommandLine) {
  char saved[sizeof username];
  memcpy(saved, username, sizeof username);
  strcpy(username, "kestrune");
  EXPECT_EQ(socks4_userid(), "kestrune");
  username[0] = '\0';
  // Without -u the proxy runs as whoever started it.
  EXPECT_FALSE(socks4_userid().empty());
  memcpy(username, saved, sizeof username);
}

// ---------------------------------------------------------------------------
// The handshakes against a scripted server: its whole answer is written
// before the handshake starts and its side then closed, so that a short
// answer ends in a close, never in a wait.

class SocksHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = connection_new();
    peers_.attach(conn_);
    conn_->header = http_header_parse_request(
        "GET http://origin.test:8080/x HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n");
    ASSERT_NE(conn_->header, nullptr);
  }
  // The header is freed and cleared first, so that the connection reaches connection_free without
  // a stale pointer. release_sockets needs conn_ and so must run before it is freed.
  void TearDown() override {
    http_header_free(conn_->header);
    conn_->header = nullptr;
    peers_.release_sockets(conn_);
    connection_free(conn_);
    peers_.close_peers();
  }
  void server_answers(const std::string& answer) {
    ASSERT_EQ(write(peers_.server, answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
    // Closes just the sending half: the handshake reads an end of file after the answer, while its
    // own messages can still arrive here for sent().
    shutdown(peers_.server, SHUT_WR);
  }
  // A null argument stands for a setting that is not configured. The connection gets heap copies
  // and its former pointers are overwritten, so call this once per test.
  void credentials(const char* user, const char* password) {
    conn_->proxy_username = user != nullptr ? xstrdup(user) : nullptr;
    conn_->proxy_password = password != nullptr ? xstrdup(password) : nullptr;
  }
  void host(const char* name) {
    free(conn_->header->host);
    conn_->header->host = xstrdup(name);
  }
  std::string sent() { return HeaderPeers::received(peers_.server); }

  CONNECTION_T* conn_ = nullptr;
  HeaderPeers peers_;
};

// 11 is the length of origin.test, and 0x1f 0x90 is port 8080.
const std::string CONNECT_ORIGIN = bytes({5, 1, 0, 3, 11}) + "origin.test" + bytes({0x1f, 0x90});
const std::string AUTH_ALICE = bytes({1, 5}) + "alice" + bytes({6}) + "secret";
const std::string CHOSE_NONE = bytes({5, 0});
const std::string CHOSE_PASSWORD = bytes({5, 2});
const std::string AUTH_OK = bytes({1, 0});
// A success reply of type 1: four head bytes, then the 6 that socks5_bound_length gives for it.
const std::string BOUND_IPV4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});

struct Socks5Case {
  const char* what;
  const char* user;
  const char* password;
  std::string answer;  // everything the server says, in order
  int result;
  std::string sent;    // everything the server must have received
};

class Socks5Cases : public SocksHandshake, public ::testing::WithParamInterface<Socks5Case> {};

// The bytes sent tell apart failures that share the result -2: GREETING alone means the exchange
// ended at the method answer, AUTH_ALICE on top that it ended at the password answer,
// CONNECT_ORIGIN that it ended at the reply.
TEST_P(Socks5Cases, HandshakeAsTheServerAnswers) {
  const Socks5Case& c = GetParam();
  credentials(c.user, c.password);
  server_answers(c.answer);
  EXPECT_EQ(proxy_socks5(conn_), c.result) << c.what;
  EXPECT_EQ(sent(), c.sent) << c.what;
}

// A granted reply succeeds once its bound address has been read in full, whatever it holds: the
// IPv6 case supplies the 18 bytes of type 4, the unknown type 9 just the two of a port. A user
// name without a password counts as no credentials, so method 2 then fails before a password
// request goes out.
INSTANTIATE_TEST_SUITE_P(
    Answers, Socks5Cases,
    ::testing::Values(
        Socks5Case{"no authentication", nullptr, nullptr, CHOSE_NONE + BOUND_IPV4, 1,
                   GREETING + CONNECT_ORIGIN},
        Socks5Case{"user name and password", "alice", "secret",
                   CHOSE_PASSWORD + AUTH_OK + BOUND_IPV4, 1,
                   GREETING + AUTH_ALICE + CONNECT_ORIGIN},
        Socks5Case{"credentials not asked for are not sent", "alice", "secret",
                   CHOSE_NONE + BOUND_IPV4, 1, GREETING + CONNECT_ORIGIN},
        Socks5Case{"password asked for but none configured", nullptr, nullptr,
                   CHOSE_PASSWORD + AUTH_OK + BOUND_IPV4, -2, GREETING},
        Socks5Case{"user name without password", "alice", nullptr,
                   CHOSE_PASSWORD + AUTH_OK + BOUND_IPV4, -2, GREETING},
        Socks5Case{"password refused", "alice", "secret", CHOSE_PASSWORD + bytes({1, 1}), -2,
                   GREETING + AUTH_ALICE},
        Socks5Case{"no acceptable method", nullptr, nullptr, bytes({5, 0xff}), -2, GREETING},
        Socks5Case{"method nobody offered", nullptr, nullptr, bytes({5, 1}), -2, GREETING},
        Socks5Case{"connection refused", nullptr, nullptr,
                   CHOSE_NONE + bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), -2,
                   GREETING + CONNECT_ORIGIN},
        Socks5Case{"bound IPv6 address", nullptr, nullptr,
                   CHOSE_NONE + bytes({5, 0, 0, 4}) + std::string(18, '\1'), 1,
                   GREETING + CONNECT_ORIGIN},
        Socks5Case{"bound name", nullptr, nullptr,
                   CHOSE_NONE + bytes({5, 0, 0, 3, 12}) + "socks.server" + bytes({0, 80}), 1,
                   GREETING + CONNECT_ORIGIN},
        Socks5Case{"bound address of an unknown type", nullptr, nullptr,
                   CHOSE_NONE + bytes({5, 0, 0, 9, 0, 80}), 1, GREETING + CONNECT_ORIGIN},
        Socks5Case{"nothing at all", nullptr, nullptr, "", -2, GREETING},
        Socks5Case{"short method answer", nullptr, nullptr, bytes({5}), -2, GREETING},
        Socks5Case{"short password answer", "alice", "secret", CHOSE_PASSWORD + bytes({1}), -2,
                   GREETING + AUTH_ALICE},
        Socks5Case{"short reply head", nullptr, nullptr, CHOSE_NONE + bytes({5, 0, 0}), -2,
                   GREETING + CONNECT_ORIGIN},
        Socks5Case{"short bound name", nullptr, nullptr,
                   CHOSE_NONE + bytes({5, 0, 0, 3, 12}) + "socks.serv", -2,
                   GREETING + CONNECT_ORIGIN},
        Socks5Case{"short bound address", nullptr, nullptr,
                   CHOSE_NONE + bytes({5, 0, 0, 1, 127, 0, 0}), -2,
                   GREETING + CONNECT_ORIGIN}));

TEST_F(SocksHandshake, BytesAfterTheReplyAreLeftForTheRequest) {
  // A server that speaks first answers through the SOCKS server at once:
  // its greeting must not be taken for part of the reply.
  server_answers(CHOSE_NONE + bytes({5, 0, 0, 3, 12}) + "socks.server" + bytes({0, 80}) +
                 "220 ready\r\n");
  ASSERT_EQ(proxy_socks5(conn_), 1);
  char rest[32] = {};
  // The greeting is 11 bytes long. The last byte of the zeroed buffer is kept out of the read, so
  // that it ends the string for the comparison.
  ASSERT_EQ(conn_->server->Read(rest, sizeof rest - 1, 5), 11);
  EXPECT_STREQ(rest, "220 ready\r\n");
}

TEST_F(SocksHandshake, LongCredentialsFailBeforeAnythingIsSent) {
  // One byte too long for the length field. The greeting has gone out by then, as credentials
  // matter only once the server picks method 2, but no part of the password request follows.
  credentials(std::string(256, 'u').c_str(), "secret");
  server_answers(CHOSE_PASSWORD + AUTH_OK + BOUND_IPV4);
  EXPECT_EQ(proxy_socks5(conn_), -2);
  EXPECT_EQ(sent(), GREETING);
}

TEST_F(SocksHandshake, LongHostFailsBeforeAnythingIsSent) {
  // Unlike unusable credentials, an unusable host is found before even the greeting is sent.
  host(std::string(256, 'h').c_str());
  server_answers(CHOSE_NONE + BOUND_IPV4);
  EXPECT_EQ(proxy_socks5(conn_), -2);
  EXPECT_EQ(sent(), "");
}

struct Socks4Case {
  const char* what;
  std::string answer;
  int result;
};

class Socks4Cases : public SocksHandshake, public ::testing::WithParamInterface<Socks4Case> {};

TEST_P(Socks4Cases, HandshakeAsTheServerAnswers) {
  const Socks4Case& c = GetParam();
  char saved[sizeof username];
  memcpy(saved, username, sizeof username);
  strcpy(username, "proxyuser");
  host("127.0.0.2");
  server_answers(c.answer);
  EXPECT_EQ(proxy_socks4(conn_), c.result) << c.what;
  memcpy(username, saved, sizeof username);
  EXPECT_EQ(sent(), bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 2}) + "proxyuser" + bytes({0})) << c.what;
}

// A full answer is 8 bytes with the code in the second, mapped as in Socks4AnswerCodes. The short
// one carries 90 but still fails with -2, so a code counts only when the whole answer has come.
INSTANTIATE_TEST_SUITE_P(
    Answers, Socks4Cases,
    ::testing::Values(Socks4Case{"granted", bytes({0, 90, 0, 0, 0, 0, 0, 0}), 1},
                      Socks4Case{"rejected", bytes({0, 91, 0, 0, 0, 0, 0, 0}), -2},
                      Socks4Case{"no identd", bytes({0, 92, 0, 0, 0, 0, 0, 0}), -4},
                      Socks4Case{"user id mismatch", bytes({0, 93, 0, 0, 0, 0, 0, 0}), -4},
                      Socks4Case{"unknown code", bytes({0, 17, 0, 0, 0, 0, 0, 0}), -1},
                      Socks4Case{"short answer", bytes({0, 90, 0, 0}), -2},
                      Socks4Case{"no answer", "", -2}));

}  // namespace
