#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "engine/core/connection.h"
#include "engine/net/socket.h"
#include "runtime/compat.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "runtime/stats.h"

namespace {

struct ConnDeleter {
  void operator()(CONNECTION_T* conn) const { connection_free(conn); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

// A request's URL-command list holding only "bypass" with these options
// (nullptr: written without brackets).
class BypassCommand {
 public:
  explicit BypassCommand(const char* options) {
    command_.name = xstrdup("bypass");
    command_.options = xstrdup(options);
  }
  ~BypassCommand() {
    free(command_.name);
    free(command_.options);
  }
  url_command_t** list() { return list_; }

 private:
  url_command_t command_;
  url_command_t* list_[2] = {&command_, nullptr};
};

struct BypassCase {
  const char* what;
  int access;
  unsigned before;
  bool command;         // the request carries "bypass"
  const char* options;  // nullptr: no brackets
  unsigned after;
};

class Bypass : public ::testing::TestWithParam<BypassCase> {};

TEST_P(Bypass, SetsTheBitsTheOptionsName) {
  const BypassCase& c = GetParam();
  ConnPtr conn(connection_new());
  BypassCommand command(c.options);
  conn->access = c.access;
  conn->bypass = c.before;
  conn->url_command = c.command ? command.list() : nullptr;
  bypass_check(conn.get());
  EXPECT_EQ(conn->bypass, c.after) << c.what;
  conn->url_command = nullptr;
}

constexpr int ALLOWED = ACCESS_BYPASS | ACCESS_PROXY;

INSTANTIATE_TEST_SUITE_P(
    Cases, Bypass,
    ::testing::Values(
        BypassCase{"minus a clears only antivirus", ALLOWED, 0xffffffffu, true, "-a",
                   0xffffffffu & ~BYPASS_ANTIVIRUS},
        BypassCase{"plus f minus m", ALLOWED, BYPASS_MIME, true, "+f-m", BYPASS_URLFILTER},
        BypassCase{"unknown letters change nothing", ALLOWED, 0x5, true, "xyz!", 0x5},
        BypassCase{"mode starts as set", ALLOWED, 0, true, "kd", BYPASS_KEYWORD | BYPASS_DNSBL},
        BypassCase{"no brackets sets every bit", ALLOWED, 0, true, nullptr, 0xffffffffu},
        BypassCase{"empty brackets change nothing", ALLOWED, 0x3, true, "", 0x3},
        BypassCase{"without the right nothing changes", ACCESS_PROXY, 0, true, nullptr, 0},
        BypassCase{"without the command nothing changes", ALLOWED, 0x10, false, "a", 0x10}));

TEST(BypassLetters, EveryLetterHasItsBit) {
  const struct {
    const char* letter;
    unsigned bit;
  } letters[] = {{"a", BYPASS_ANTIVIRUS}, {"c", BYPASS_COOKIE},   {"d", BYPASS_DNSBL},
                 {"e", BYPASS_EXTERNAL},  {"f", BYPASS_URLFILTER}, {"h", BYPASS_HEADER},
                 {"i", BYPASS_LETTER_I},  {"k", BYPASS_KEYWORD},   {"m", BYPASS_MIME},
                 {"p", BYPASS_FORWARD},   {"r", BYPASS_REDIRECT},  {"w", BYPASS_LETTER_W}};
  for (const auto& l : letters)
    EXPECT_EQ(bypass_apply(0, l.letter), l.bit) << l.letter;
  // Limits and the URL blacklist can only be bypassed by an access rule.
  EXPECT_EQ(bypass_apply(0, "abcdefghijklmnopqrstuvwxyz") & (BYPASS_LIMITS | BYPASS_URLBL), 0u);
}

TEST(Connection, NewRecordIsUnlimitedAndDirect) {
  ConnPtr conn(connection_new());
  EXPECT_EQ(conn->transfer_limit, TRANSFER_UNLIMITED);
  EXPECT_EQ(conn->upload_limit, TRANSFER_UNLIMITED);
  EXPECT_EQ(conn->proxy_type, PROXY_TYPE_DIRECT);
  EXPECT_EQ(conn->flags, 0u);
  EXPECT_EQ(conn->access, 0);
  EXPECT_EQ(conn->bypass, 0u);
  EXPECT_EQ(conn->client, nullptr);
  EXPECT_EQ(conn->ip, nullptr);
  EXPECT_TRUE(conn->profiles.empty());
  EXPECT_TRUE(conn->variables.empty());
}

// The next request on a kept-alive connection must earn its login, bypass
// bits and parent credentials anew; what identifies the connection stays.
TEST(Connection, RequestResetForgetsWhatTheRequestSettled) {
  ConnPtr conn(connection_new());
  conn->id = 12;
  conn->ip = xstrdup("127.0.0.1");
  conn->requests = 3;
  conn->bypass = 0xffffffffu;
  conn->user = xstrdup("alice@127.0.0.1");
  conn->proxy_username = xstrdup("parent");
  conn->proxy_password = xstrdup("secret");
  conn->proxy_domain = xstrdup("DOMAIN");
  conn->proxy_authorization = xstrdup("Basic cGFyZW50OnNlY3JldA==");
  connection_request_reset(conn.get());
  EXPECT_EQ(conn->bypass, 0u);
  EXPECT_EQ(conn->user, nullptr);
  EXPECT_EQ(conn->proxy_username, nullptr);
  EXPECT_EQ(conn->proxy_password, nullptr);
  EXPECT_EQ(conn->proxy_domain, nullptr);
  EXPECT_EQ(conn->proxy_authorization, nullptr);
  EXPECT_EQ(conn->id, 12u);
  EXPECT_STREQ(conn->ip, "127.0.0.1");
  EXPECT_EQ(conn->requests, 3);
}

TEST(Connection, FreeDropsOneStatisticsReference) {
  auto* stats = new Stats();
  CONNECTION_T* conn = connection_new();
  conn->stats = stats_ref(stats);
  EXPECT_EQ(stats->count(), 2);
  connection_free(conn);
  EXPECT_EQ(stats->count(), 1);
  stats_unref(stats);
}

TEST(NetClose, NullIsCountedOnly) {
  uint64_t before = performance_log.get_connections_closed();
  net_close(nullptr);
  EXPECT_EQ(performance_log.get_connections_closed(), before + 1);
}

TEST(NetClose, ClosesTheClientSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  CONNECTION_T* conn = connection_new();
  conn->client = new Socket(fds[0]);
  conn->ip = xstrdup("127.0.0.1");
  uint64_t before = performance_log.get_connections_closed();
  net_close(conn);
  EXPECT_EQ(performance_log.get_connections_closed(), before + 1);
  char byte;
  EXPECT_EQ(read(fds[1], &byte, 1), 0);  // the peer sees the end of the stream
  close(fds[1]);
}

}  // namespace
