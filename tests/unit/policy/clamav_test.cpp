/*
 * Tests the ClamAV client at two levels: a table of reply lines goes straight into
 * clamd_answer_parse, then the processor hooks run against a thread that plays the daemon on a
 * loopback port or a Unix socket. A scan test adds an entry, starts a daemon, points the section
 * at it and calls clamav_respcheck, which returns 1 to block and 0 to go on. Each daemon thread
 * waits for one connection and is joined, so a test must connect to every daemon it starts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../shipped_definition.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "policy/clamav.h"
#include "runtime/filebuf.h"

namespace {

// ---------------------------------------------------------------------------
// The daemon's answer

struct AnswerCase {
  const char* answer;
  ClamdVerdict::Kind kind;
  const char* virus;
};

class ClamdAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ClamdAnswer, Parses) {
  const ClamdVerdict verdict = clamd_answer_parse(GetParam().answer);
  EXPECT_EQ(verdict.kind, GetParam().kind) << GetParam().answer;
  EXPECT_EQ(verdict.virus, GetParam().virus) << GetParam().answer;
}

// Spaces around the verdict are ignored, but its case counts: `stream: ok` fails. FOUND has to
// come last with a name before it, so both `stream: FOUND` and `stream: X FOUND trailing` are
// FAILED, not CLEAN.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClamdAnswer,
    ::testing::Values(AnswerCase{"stream: OK", ClamdVerdict::CLEAN, ""},
                      AnswerCase{"  stream:   OK  ", ClamdVerdict::CLEAN, ""},
                      AnswerCase{"stream: Eicar-Test-Signature FOUND", ClamdVerdict::INFECTED,
                                 "Eicar-Test-Signature"},
                      // A name with spaces is still a name: the answer ends in FOUND.
                      AnswerCase{"stream: Evil  Name FOUND", ClamdVerdict::INFECTED,
                                 "Evil  Name"},
                      AnswerCase{"OK", ClamdVerdict::FAILED, ""},
                      AnswerCase{"stream: ok", ClamdVerdict::FAILED, ""},
                      AnswerCase{"stream: OK OK", ClamdVerdict::FAILED, ""},
                      AnswerCase{"stream: FOUND", ClamdVerdict::FAILED, ""},
                      AnswerCase{"stream: X FOUND trailing", ClamdVerdict::FAILED, ""},
                      AnswerCase{"INSTREAM size limit exceeded. ERROR", ClamdVerdict::FAILED, ""},
                      AnswerCase{"", ClamdVerdict::FAILED, ""}));

// ---------------------------------------------------------------------------
// The section

// A daemon on a loopback port that reads one stream and gives one answer.
class OneShotDaemon {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. listen() comes before the thread starts, so a client may connect at once and wait
  // until serve() accepts.
  explicit OneShotDaemon(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotDaemon() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Filled by the serving thread, which stops appending before it writes its answer; read it only
  // after the scan has returned with that answer.
  const std::string& received() const { return received_; }

 private:
  void serve() {
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0)
      return;
    char piece[4096];
    // Up to the zero-length chunk that ends the stream.
    while (received_.size() < 4 ||
           received_.compare(received_.size() - 4, 4, std::string(4, '\0')) != 0) {
      // One read may return any part of the stream, so the loop tests the tail of all bytes so
      // far. End of file or an error also ends it, so a client that goes away cannot hold up the
      // join.
      const ssize_t n = read(conn, piece, sizeof piece);
      if (n <= 0)
        break;
      received_.append(piece, static_cast<size_t>(n));
    }
    (void)!write(conn, answer_.data(), answer_.size());
    close(conn);
  }

  std::string answer_;
  std::string received_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port nobody listens on (taken and let go at once).
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class ClamAVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_ = std::make_unique<ClamAVSection>();
    // The hooks take no section argument, so this global ties them to the fixture's section.
    clamav_section = section_.get();
    section_->globals.at(0).load_text("true");
    conn_ = connection_new();
    body_.Add("some body", 9);
  }
  void TearDown() override {
    connection_free(conn_);
    section_.reset();
  }
  // Empty `profiles` makes the entry apply whatever profiles the connection has. update() runs
  // last, so it sees the finished entry.
  void entry(const std::string& profiles = "", const std::string& enabled = "true") {
    Subsection& sub = section_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    sub.items.back().fields.at(ClamAV::PROFILES).load_text(profiles);
    sub.items.back().fields.at(ClamAV::ENABLED).load_text(enabled);
    section_->update();
  }
  void daemon_at(const std::string& address, int port) {
    section_->globals.at(1).load_text(address);
    section_->globals.at(2).load_text(std::to_string(port));
  }

  // Declared before section_, so it exists before SetUp() creates the section and is destroyed
  // after it.
  ShippedDefinition shipped_;
  std::unique_ptr<ClamAVSection> section_;
  CONNECTION_T* conn_ = nullptr;
  Filebuf body_;
};

TEST_F(ClamAVTest, RegistersScanAndBufferingProcessors) {
  int found = 0;
  for (const Processor& p : processors.list)
    found += (p.fn == clamav_respcheck && p.stage == STAGE_RESPCHECK) ||
             (p.fn == clamav_buffcheck && p.stage == STAGE_BUFFCHECK);
  EXPECT_EQ(found, 2);
}

TEST_F(ClamAVTest, WhenABodyIsBufferedForScanning) {
  EXPECT_EQ(clamav_buffcheck(conn_, nullptr), 0) << "no entry";
  // Each entry fails for its own reason: the first asks for no profile but is disabled, the second
  // is enabled but wants a profile the connection lacks. Adding `gold` then makes the second one
  // match.
  entry("", "false");
  entry("gold");
  EXPECT_EQ(clamav_buffcheck(conn_, nullptr), 0) << "disabled, or for other profiles";
  conn_->profiles.push_back("gold");
  EXPECT_EQ(clamav_buffcheck(conn_, nullptr), 1);
  conn_->bypass = BYPASS_ANTIVIRUS;
  EXPECT_EQ(clamav_buffcheck(conn_, nullptr), 0);
  conn_->bypass = 0;
  section_->globals.at(0).load_text("false");
  EXPECT_EQ(clamav_buffcheck(conn_, nullptr), 0);
}

// The stream for the 9-byte body is 27 bytes: 10 for the command and its NUL, 4 for the big-endian
// length 9, 9 of body and 4 zero bytes to end it. Expected strings with NULs inside get an
// explicit length, as a plain literal would stop at the first one.
TEST_F(ClamAVTest, AnInfectedBodyIsBlockedAndNamed) {
  entry();
  OneShotDaemon daemon(std::string("stream: Kestrune.Test FOUND") + '\0');
  daemon_at("127.0.0.1", daemon.port());
  EXPECT_EQ(clamav_respcheck(conn_, &body_), 1);
  EXPECT_EQ(conn_->variables["VIRUSNAME"], "Kestrune.Test");
  EXPECT_EQ(conn_->variables["AVSCANNER"], "ClamAV");
  EXPECT_EQ(conn_->logentry.filter_name, "ClamAV");
  EXPECT_EQ(conn_->logentry.filtering_reason, "Kestrune.Test");
  // The command with its NUL, one chunk behind its length, the empty chunk.
  EXPECT_EQ(daemon.received(), std::string("zINSTREAM", 10) + std::string("\0\0\0\x09", 4) +
                                   "some body" + std::string(4, '\0'));
}

TEST_F(ClamAVTest, CleanAndFailedScansGoOn) {
  entry();
  {
    OneShotDaemon daemon(std::string("stream: OK") + '\0');
    daemon_at("127.0.0.1", daemon.port());
    EXPECT_EQ(clamav_respcheck(conn_, &body_), 0);
  }
  {
    OneShotDaemon daemon("stream: OK");  // no terminator: half an answer
    daemon_at("127.0.0.1", daemon.port());
    EXPECT_EQ(clamav_respcheck(conn_, &body_), 0);
  }
  // Nobody listening, over TCP and on a socket path.
  const int unused = free_port();
  daemon_at("127.0.0.1", unused);
  EXPECT_EQ(clamav_respcheck(conn_, &body_), 0);
  daemon_at("/nonexistent/clamd.sock", 0);
  EXPECT_EQ(clamav_respcheck(conn_, &body_), 0);
  // Looked up with find(), since operator[] would insert the key. The four scans share conn_, so
  // this shows that none of them left a name behind.
  EXPECT_TRUE(conn_->variables.find("VIRUSNAME") == conn_->variables.end());
  EXPECT_EQ(conn_->logentry.filter_name, "-");
}

TEST_F(ClamAVTest, OverAUnixSocket) {
  entry();
  // mkdtemp overwrites the X characters in place, hence an array and not a pointer to a literal.
  char folder[] = "/tmp/clamav-testXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/clamd.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listen(listener, 1);
  // Started only after the last ASSERT: an early return with a joinable std::thread would end the
  // program.
  std::thread server([listener] {
    const int conn = accept(listener, nullptr, nullptr);
    char piece[4096];
    std::string got;
    while (got.size() < 4 || got.compare(got.size() - 4, 4, std::string(4, '\0')) != 0) {
      const ssize_t n = read(conn, piece, sizeof piece);
      if (n <= 0)
        break;
      got.append(piece, static_cast<size_t>(n));
    }
    const std::string answer = std::string("stream: Unix.Test FOUND") + '\0';
    (void)!write(conn, answer.data(), answer.size());
    close(conn);
  });
  daemon_at(path, 0);
  EXPECT_EQ(clamav_respcheck(conn_, &body_), 1);
  server.join();
  close(listener);
  // The socket file outlives close(), and rmdir needs an empty folder.
  unlink(path.c_str());
  rmdir(folder);
  EXPECT_EQ(conn_->variables["VIRUSNAME"], "Unix.Test");
}

}  // namespace
