/*
 * Runs the transfer functions against a connection whose two sockets are socket pairs, with the
 * test acting as both the client and the server. Each test first queues bytes on a peer's end,
 * then calls the transfer on the same thread, and afterwards compares the returned count, the
 * CONN_FAILED flag and what reached the other peer. Queuing comes first because nothing else would
 * feed the sockets while the call runs. The fixture builds the connection for each test and puts
 * the global BLOCKSIZE back afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/net/socket.h"
#include "engine/net/transfer.h"
#include "header_fixture.h"
#include "runtime/filebuf.h"

namespace {

// A connection whose client and server sockets are socket pairs; the test
// plays both peers.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = connection_new();
    peers_.attach(conn_);
  }
  void TearDown() override {
    peers_.release_sockets(conn_);
    connection_free(conn_);
    peers_.close_peers();
    BLOCKSIZE = saved_blocksize_;
  }

  // The single write must take the whole string before anyone reads it, so a body has to fit in
  // the socket's buffer. A failed ASSERT here leaves only this helper, not the calling test.
  static void send_to(int fd, const std::string& s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Everything that reached a peer, once the proxy's side is closed or has
  // nothing more waiting.
  static std::string received(int fd) { return HeaderPeers::received(fd); }
  void server_sends_and_closes(const std::string& body) {
    send_to(server_peer_, body);
    // Only the write half is shut: the proxy's side reads the end of the stream after the body,
    // while the test can still read from this descriptor.
    shutdown(server_peer_, SHUT_WR);
  }
  bool failed() const { return (conn_->flags & CONN_FAILED) != 0; }

  CONNECTION_T* conn_ = nullptr;
  HeaderPeers peers_;
  // The test's ends; closing one sets it to -1, so it is not closed twice.
  int& client_peer_ = peers_.client;
  int& server_peer_ = peers_.server;
  // Captured when the fixture is constructed, so before a test body can change BLOCKSIZE.
  int saved_blocksize_ = BLOCKSIZE;
};

// ---------------------------------------------------------------------------
// net_transfer

struct BodyCase {
  const char* what;
  size_t sent;     // bytes the server sends before it closes
  long long len;   // the count asked for (-1: until the server closes)
  // Both the expected return value and the number of bytes the client must receive.
  long long moved;
  bool failed;
};

class TransferBody : public TransferTest, public ::testing::WithParamInterface<BodyCase> {};

// A close is judged by the count: 500 bytes of a requested 1000 return 500 and set CONN_FAILED,
// while with -1 the close is the normal end of the body.
TEST_P(TransferBody, MovesTheBodyAndJudgesIt) {
  const BodyCase& c = GetParam();
  server_sends_and_closes(std::string(c.sent, 'x'));
  EXPECT_EQ(net_transfer(conn_, NET_SIDE_SERVER, c.len), c.moved) << c.what;
  EXPECT_EQ(failed(), c.failed) << c.what;
  EXPECT_EQ(received(client_peer_), std::string(static_cast<size_t>(c.moved), 'x')) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferBody,
    ::testing::Values(BodyCase{"whole counted body", 20000, 20000, 20000, false},
                      BodyCase{"count met before the close", 3000, 1000, 1000, false},
                      BodyCase{"server closes early", 500, 1000, 500, true},
                      BodyCase{"until the server closes", 3000, -1, 3000, false},
                      BodyCase{"empty body", 0, 0, 0, false}));

TEST_F(TransferTest, PipelinedRequestStaysInTheClientBuffer) {
  send_to(client_peer_, "GET /next");
  server_sends_and_closes(std::string(100, 'b'));
  EXPECT_EQ(net_transfer(conn_, NET_SIDE_SERVER, 100), 100);
  EXPECT_FALSE(failed());
  char next[16] = {};
  // All 9 bytes of the request are buffered by the transfer and none is consumed, so the next
  // request can be read from here.
  ASSERT_EQ(conn_->client->in_len, 9);
  EXPECT_EQ(conn_->client->Read(next, 9), 9);
  EXPECT_STREQ(next, "GET /next");
}

// Without other users of a cache object, a download stops with its client.
TEST_F(TransferTest, ClientGoneStopsTheDownload) {
  close(client_peer_);
  client_peer_ = -1;
  server_sends_and_closes(std::string(5000, 'z'));
  // Only an upper bound: some bytes may be counted before the lost client is noticed.
  EXPECT_LT(net_transfer(conn_, NET_SIDE_SERVER, 5000), 5000);
  EXPECT_TRUE(failed());
  EXPECT_EQ(conn_->flags & CONN_NOCLIENT, 0u);
}

// The HTTP handler's read callback refuses a block beyond the download
// allowance; the transfer stops there and fails.
int allowance_callback(void* data, int len, const char*) {
  auto* conn = static_cast<CONNECTION_T*>(data);
  // Counted before the check, so a refused block is included in transferred.
  conn->transferred += static_cast<uint64_t>(len);
  // A block exactly as large as the remaining allowance still passes; a larger one is refused
  // whole, not cut.
  if (static_cast<unsigned>(len) > conn->transfer_limit) {
    conn->transfer_limit = 0;
    conn->flags |= CONN_FAILED;
    return -1;
  }
  conn->transfer_limit -= static_cast<unsigned>(len);
  return 0;
}

TEST_F(TransferTest, DownloadAllowanceStopsTheBody) {
  // Small blocks make the stop exact: two blocks of 1000 use up the 2000, and the third is
  // refused.
  BLOCKSIZE = 1000;
  conn_->transfer_limit = 2000;
  conn_->server->CallBackAdd(allowance_callback, conn_, SOCKET_EVENT_READ);
  server_sends_and_closes(std::string(4000, 'y'));
  EXPECT_EQ(net_transfer(conn_, NET_SIDE_SERVER, 4000), 2000);
  EXPECT_TRUE(failed());
  EXPECT_EQ(conn_->transfer_limit, 0u);
  EXPECT_EQ(received(client_peer_).size(), 2000u);
}

// ---------------------------------------------------------------------------
// net_filebuf_read and net_filebuf_send

struct ReadCase {
  const char* what;
  size_t sent;
  long long len;
  int result;
  // Bytes left in the buffer, which keeps a short body even when the read fails.
  size_t kept;
};

class FilebufRead : public TransferTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FilebufRead, ReadsTheBodyIntoTheBuffer) {
  const ReadCase& c = GetParam();
  server_sends_and_closes(std::string(c.sent, 'r'));
  Filebuf buf;
  EXPECT_EQ(net_filebuf_read(&buf, conn_, NET_SIDE_SERVER, c.len), c.result) << c.what;
  EXPECT_EQ(buf.size, c.kept) << c.what;
  EXPECT_EQ(failed(), c.result == 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilebufRead,
    ::testing::Values(ReadCase{"whole counted body", 30000, 30000, 1, 30000},
                      ReadCase{"short body", 100, 400, 0, 100},
                      ReadCase{"until the server closes", 700, -1, 1, 700}));

TEST_F(TransferTest, FilebufReadWithoutBufferDiscards) {
  server_sends_and_closes("discard me");
  // Without a buffer the read still succeeds, and the client gets none of the body.
  EXPECT_EQ(net_filebuf_read(nullptr, conn_, NET_SIDE_SERVER, 10), 1);
  EXPECT_EQ(received(client_peer_), "");
}

TEST_F(TransferTest, FilebufSendWritesTheWholeBuffer) {
  Filebuf buf;
  buf.Add("HTTP/1.1 200 OK\r\n\r\n", 19);
  EXPECT_EQ(net_filebuf_send(&buf, conn_, NET_SIDE_CLIENT), 19);
  EXPECT_EQ(received(client_peer_), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST_F(TransferTest, FilebufSendToADetachedClientWritesNothing) {
  conn_->flags |= CONN_NOCLIENT;
  Filebuf buf;
  buf.Add("page", 4);
  // The full count is returned although nothing is written, so a caller cannot tell a detached
  // client by it.
  EXPECT_EQ(net_filebuf_send(&buf, conn_, NET_SIDE_CLIENT), 4);
  EXPECT_EQ(received(client_peer_), "");
}

// ---------------------------------------------------------------------------
// net_proxy

TEST_F(TransferTest, TunnelCountsBothDirectionsUntilTheServerCloses) {
  send_to(client_peer_, "hello");
  server_sends_and_closes("world!");
  // The sum of both directions: 5 bytes from the client plus 6 from the server.
  EXPECT_EQ(net_proxy(conn_, -1), 11);
  EXPECT_EQ(received(server_peer_), "hello");
  EXPECT_EQ(received(client_peer_), "world!");
}

TEST_F(TransferTest, TunnelStopsAtItsLimit) {
  send_to(client_peer_, std::string(100, 'l'));
  // Neither peer closes here, so the limit alone ends the tunnel, after 40 of the 100 bytes.
  EXPECT_EQ(net_proxy(conn_, 40), 40);
  EXPECT_EQ(received(server_peer_), std::string(40, 'l'));
  // The rest is not lost: it waits in the client socket's buffer.
  EXPECT_EQ(conn_->client->in_len, 60);
}

}  // namespace
