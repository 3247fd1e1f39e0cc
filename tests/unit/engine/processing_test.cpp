/*
 * Checks the decisions made around a single proxied exchange: whether each side's connection
 * persists, whether a body is buffered or streamed, what registered processors do to a request or
 * response, and how the transfer allowance, buffer wait, content codings and scheme handlers
 * behave. Most tests parse a request or response into conn_, call one engine function, then read
 * back its result and the fields it changed. Processors go into the shared `processors` registry
 * rather than into the connection, so a test that adds one removes it again before it ends.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client_pair_fixture.h"
#include "config/processors.h"
#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/processing.h"
#include "engine/http/request.h"
#include "engine/http/urlcommand.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"
#include "runtime/mem.h"

namespace {

class Processing : public ClientPairTest {
 protected:
  // Frees the earlier response header first, so a test can call this several times to swap
  // responses on one connection. A failed ASSERT_NE leaves only this helper; the calling test
  // still runs on, with a null rheader.
  void response(const std::string& block) {
    http_header_free(conn_->rheader);
    conn_->rheader = http_header_parse_response(block.c_str());
    ASSERT_NE(conn_->rheader, nullptr) << block;
  }
  void command(const char* name) {
    // For "raw" the parser is given "xx--raw.". It gets a writable buffer that lives only until
    // this helper returns.
    std::string text = std::string("xx--") + name + ".";
    conn_->url_command = url_command_parse(text.data());
  }
};

// ---------------------------------------------------------------------------
// Keep-alive

struct ClientCase {
  const char* request;
  int expect;
};

class ClientKeepAlive : public Processing, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientKeepAlive, FromTheRequest) {
  request(GetParam().request);
  // No case expects -7, so a check that leaves the field untouched fails instead of passing on a
  // leftover value.
  conn_->keepalive_client = -7;
  keepalive_check_client(conn_);
  EXPECT_EQ(conn_->keepalive_client, GetParam().expect) << GetParam().request;
}

// Without a deciding header the version rules: 1.1 keeps the connection and 1.0 does not.
// Connection and Proxy-Connection can each override that, while a token such as "upgrade" falls
// back to the version. CONNECT gives 0 even when keep-alive is asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientKeepAlive,
    ::testing::Values(
        ClientCase{"GET http://h/ HTTP/1.1\r\n\r\n", 1},
        ClientCase{"GET http://h/ HTTP/1.0\r\n\r\n", 0},
        ClientCase{"GET http://h/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1},
        ClientCase{"GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", 1},
        ClientCase{"GET http://h/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", 0},
        ClientCase{"GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\n", 0},
        ClientCase{"GET http://h/ HTTP/1.1\r\nConnection: keep-alive\r\n"
                   "Proxy-Connection: close\r\n\r\n", 0},                // close wins
        ClientCase{"GET http://h/ HTTP/1.1\r\nConnection: upgrade\r\n\r\n", 1},
        ClientCase{"CONNECT h:443 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 0}));

struct ServerCase {
  const char* response;
  int server;
  int client;  // the client's keep-alive afterwards (starts at 1)
};

class ServerKeepAlive : public Processing, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerKeepAlive, FromTheResponse) {
  response(GetParam().response);
  // Starting from 1 means that a 0 afterwards was set by the check itself.
  conn_->keepalive_client = 1;
  keepalive_check_server(conn_);
  EXPECT_EQ(conn_->keepalive_server, GetParam().server) << GetParam().response;
  EXPECT_EQ(conn_->keepalive_client, GetParam().client) << GetParam().response;
}

// The two sides are judged apart. "Connection: close" or HTTP/1.0 costs only the server side its
// keep-alive; the client loses its own when the body has neither length nor chunks, since then
// closing is the only way to mark the end. A 304 has no body, so even over 1.0 the client stays at
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerKeepAlive,
    ::testing::Values(
        ServerCase{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 1, 1},
        ServerCase{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 1},
        ServerCase{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", 0, 1},
        ServerCase{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", 0, 1},
        ServerCase{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n", 1, 1},
        ServerCase{"HTTP/1.1 200 OK\r\n\r\n", 0, 0},   // only the close ends it
        ServerCase{"HTTP/1.1 304 Not Modified\r\n\r\n", 1, 1},  // no body to end
        ServerCase{"HTTP/1.1 204 No Content\r\n\r\n", 1, 1},
        ServerCase{"HTTP/1.0 304 Not Modified\r\n\r\n", 0, 1}));

// With arguments a, b, c, d the result is (b - a) * c / (b + a * max(d, 1)) in integer division,
// so fractions are dropped: 163830 / 16385 gives 9, not 10.
TEST(KeepAliveWait, Formula) {
  EXPECT_EQ(keepalive_wait_seconds(1, 16384, 10, 0), 9);     // (16383*10)/16385
  EXPECT_EQ(keepalive_wait_seconds(8192, 16384, 10, 1), 3);  // (8192*10)/24576
  EXPECT_EQ(keepalive_wait_seconds(8192, 16384, 10, 0), 3);  // factor below 1 counts as 1
  EXPECT_EQ(keepalive_wait_seconds(1, 16384, 1, 1), 0);      // the defaults: no wait
  EXPECT_EQ(keepalive_wait_seconds(100, 16384, 10, 50), 7);  // (16284*10)/21384
}

// ---------------------------------------------------------------------------
// Encoded content and the buffer-or-stream decision

TEST_F(Processing, AcceptsEncodedContent) {
  // The coding is found although it is second in the list and written in mixed case.
  request("GET http://h/ HTTP/1.1\r\nAccept-Encoding: br, GZip\r\n\r\n");
  EXPECT_EQ(accepts_encoded_content(conn_), 1);
  conn_->flags |= CONN_ENCODING;  // the proxy asked for the coding itself
  EXPECT_EQ(accepts_encoded_content(conn_), 0);
  // Cleared so that the zeros below come from the request header and not from CONN_ENCODING.
  conn_->flags = 0;
  request("GET http://h/ HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n");
  EXPECT_EQ(accepts_encoded_content(conn_), 0);
  request("GET http://h/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(accepts_encoded_content(conn_), 0);
}

// One row of the decision table: expect is 1 when the body must be collected first and 0 when it
// can be streamed. A null command leaves the connection without a URL command.
struct BufferCase {
  const char* what;
  const char* request;
  const char* response;
  const char* command;
  int expect;
};

class BufferDecision : public Processing, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferDecision, Decides) {
  const BufferCase& c = GetParam();
  request(c.request);
  response(c.response);
  if (c.command != nullptr)
    command(c.command);
  // Set for every row, so the table describes connections on which processing is still wanted.
  conn_->flags |= CONN_PROCESS;
  EXPECT_EQ(buffer_check(conn_), c.expect) << c.what;
}

constexpr char GET11[] = "GET http://h/ HTTP/1.1\r\n\r\n";
constexpr char GET10[] = "GET http://h/ HTTP/1.0\r\n\r\n";
constexpr char GET11_GZIP[] = "GET http://h/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n";

// Rows mostly differ from a neighbour in one point. Chunked streams to a 1.1 client but is
// buffered for 1.0, and gzip is buffered only for a client that did not offer it. "raw" buffers a
// body of unknown length yet gives way to a counted 5000000 bytes, whereas "process" on a gzip
// body buffers despite the same length.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferDecision,
    ::testing::Values(
        BufferCase{"plain body", GET11, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                   nullptr, 0},
        BufferCase{"chunked to HTTP/1.0", GET10,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr, 1},
        BufferCase{"gzip to a client without codings", GET11,
                   "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", nullptr, 1},
        BufferCase{"gzip to a client that takes it", GET11_GZIP,
                   "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", nullptr, 0},
        BufferCase{"raw", GET11, "HTTP/1.1 200 OK\r\n\r\n", "raw", 1},
        BufferCase{"htmltree", GET11, "HTTP/1.1 200 OK\r\n\r\n", "htmltree", 1},
        // With no download buffer configured every counted body is too large.
        BufferCase{"over the download buffer", GET10,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n", "raw", 0},
        BufferCase{"over the buffer with process", GET10,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\nContent-Encoding: gzip\r\n\r\n",
                   "process", 1}));

TEST_F(Processing, StreamingClearsProcess) {
  request(GET11);
  response("HTTP/1.1 200 OK\r\n\r\n");
  conn_->flags |= CONN_PROCESS;
  EXPECT_EQ(buffer_check(conn_), 0);
  // buffer_check also changes state: deciding to stream drops CONN_PROCESS, so code that runs
  // later must not rely on a flag value read before the call.
  EXPECT_EQ(conn_->flags & CONN_PROCESS, 0u);
}

TEST_F(Processing, PrefetchBuffersOnlyForItsParserOnCodedBodies) {
  request(GET11);
  response("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n");
  // Under CONN_PROCESS the same request and response give 1 in the table above; prefetching alone
  // does not justify holding the coded body.
  conn_->flags |= CONN_PREFETCH;
  EXPECT_EQ(buffer_check(conn_), 0);  // no HTML parser
}

int wants_body(CONNECTION_T*, Filebuf*) {
  return 1;
}

TEST_F(Processing, StageFourAsksForTheBody) {
  request(GET11);
  response("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_EQ(processors.Add(wants_body, STAGE_BUFFCHECK), 1);
  // The response has no coding and no URL command is set, so the 1 comes from the processor's
  // return value.
  EXPECT_EQ(buffer_check(conn_), 1);
  processors.Remove(wants_body);
}

// ---------------------------------------------------------------------------
// Request and response processors

int shorten_body(CONNECTION_T*, Filebuf* body) {
  // Returning 0 after the cut lets the request carry on with the shorter body.
  body->Resize(6);
  return 0;
}

// Answers in place of the server: it hangs a response header on the connection, makes the body the
// page to send, and returns 1 to stop the request from going further.
int answer_request(CONNECTION_T* conn, Filebuf* body) {
  HEADER* answer = header_new();
  answer->type = HEADER_TYPE_RESPONSE;
  answer->code = 407;
  conn->rheader = answer;
  // Emptied first so that the page is exactly the six bytes added next, whatever the request body
  // held.
  body->Resize(0);
  body->Add("denied", 6);
  return 1;
}

int never_called(CONNECTION_T*, Filebuf*) {
  ADD_FAILURE() << "stage 1 ran after an answer";
  return 0;
}

TEST_F(Processing, GetWithoutBodyGoesOutUnframed) {
  request("GET http://h/ HTTP/1.1\r\n\r\n");
  Filebuf body;
  EXPECT_EQ(process_request(conn_, &body), 1);
  // An empty body must not turn into a "Content-Length: 0" on a request that announced none.
  EXPECT_EQ(conn_->header->flags & HEADER_FLAG_LENGTH, 0u);
  EXPECT_EQ(conn_->header->chunked, 0);
}

TEST_F(Processing, ChangedBodyGoesOutWithItsLength) {
  request("POST http://h/ HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  Filebuf body;
  body.Add("0123456789", 10);
  ASSERT_EQ(processors.Add(shorten_body, STAGE_REQMOD), 1);
  EXPECT_EQ(process_request(conn_, &body), 1);
  processors.Remove(shorten_body);
  EXPECT_NE(conn_->header->flags & HEADER_FLAG_LENGTH, 0u);
  // The client announced 10 bytes and the processor left 6. Forwarding the old length would keep
  // the server waiting for four bytes that never come.
  EXPECT_EQ(conn_->header->content_length, 6u);
}

TEST_F(Processing, UserIsCountedAndNamed) {
  request("GET http://h/ HTTP/1.1\r\n\r\n");
  conn_->user = xstrdup("alice");
  Filebuf body;
  EXPECT_EQ(process_request(conn_, &body), 1);
  // Nothing in the test fills these two fields; process_request copies the user name into both.
  EXPECT_EQ(conn_->variables["USERNAME"], "alice");
  EXPECT_EQ(conn_->logentry.username, "alice");
}

TEST_F(Processing, ProcessorAnswerIsSentWithTheBodyAsPage) {
  request("GET http://h/ HTTP/1.1\r\n\r\n");
  Filebuf body;
  ASSERT_EQ(processors.Add(answer_request, STAGE_AUTH), 1);
  ASSERT_EQ(processors.Add(never_called, STAGE_REQMOD), 1);
  // STAGE_AUTH runs before STAGE_REQMOD, and the 1 from answer_request ends the chain, so
  // never_called is not reached. The 0 tells the caller that the client has been answered and
  // nothing is left to forward.
  EXPECT_EQ(process_request(conn_, &body), 0);
  processors.Remove(answer_request);
  processors.Remove(never_called);
  // The header that answer_request installed is gone from the connection once the call returns, so
  // its pointer must not be used afterwards.
  EXPECT_EQ(conn_->rheader, nullptr);
  EXPECT_EQ(conn_->logentry.status, 407);
  std::string out = sent();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(out.rfind("HTTP/1.1 407 ", 0), 0u) << out;
  EXPECT_NE(out.find("Content-Length: 6\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 6), "denied");
}

int blocks(CONNECTION_T*, Filebuf*) {
  return 1;
}

TEST_F(Processing, BlockedResponseIsDenied) {
  Filebuf body;
  // Baseline without a processor: the response passes, so the 0 below is due to `blocks`.
  EXPECT_EQ(process_response(conn_, &body), 1);
  ASSERT_EQ(processors.Add(blocks, STAGE_RESPCHECK), 1);
  EXPECT_EQ(process_response(conn_, &body), 0);
  processors.Remove(blocks);
  EXPECT_EQ(conn_->logentry.cache_code, 9);
}

// ---------------------------------------------------------------------------
// Allowance, buffer wait, codings, scheme handlers

TEST_F(Processing, TransferLimit) {
  request(GET11);
  response("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  conn_->transfer_limit = 100;
  EXPECT_EQ(transfer_limit_check(conn_), 1);  // exactly the allowance
  conn_->transfer_limit = 99;
  EXPECT_EQ(transfer_limit_check(conn_), 0);
  // The allowance is still 99 here, so passing depends on the missing length alone.
  response("HTTP/1.1 200 OK\r\n\r\n");  // no length: nothing to judge
  EXPECT_EQ(transfer_limit_check(conn_), 1);
}

TEST_F(Processing, NoAllowanceSetPassesBodiesPastFourGigabytes) {
  request(GET11);
  // 5368709120 is 5 * 2^30. Cut to 32 bits it would become 1073741824 and slip under the
  // 0xffffffff allowance below, so the final 0 also shows that the length is compared in full
  // width.
  response("HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n");
  conn_->transfer_limit = TRANSFER_UNLIMITED;
  EXPECT_EQ(transfer_limit_check(conn_), 1);
  conn_->transfer_limit = 0xffffffffu;  // a 32-bit allowance no longer means "none"
  EXPECT_EQ(transfer_limit_check(conn_), 0);
}

TEST_F(Processing, BufferWaitOfZeroNeverDetaches) {
  EXPECT_EQ(buffertimeout_set(conn_), 0);
  // These are the flags under which the next test does lose its client; here only the unset
  // deadline prevents it.
  conn_->flags |= CONN_BUFFERING | CONN_CACHING;
  buffertimeout_check(conn_);
  EXPECT_NE(conn_->client, nullptr);
  EXPECT_EQ(conn_->flags & CONN_NOCLIENT, 0u);
}

TEST_F(Processing, BufferWaitPassedDetachesTheClient) {
  conn_->flags |= CONN_BUFFERING | CONN_CACHING;
  conn_->keepalive_client = 1;
  // The deadline is an absolute time, so one second in the past counts as expired without any
  // sleeping.
  conn_->buffer_timeout = time(nullptr) - 1;
  buffertimeout_check(conn_);
  // Detaching changes three things together: the client pointer, CONN_NOCLIENT and the client's
  // keep-alive. Code that runs after this check has to expect a null client.
  EXPECT_EQ(conn_->client, nullptr);
  EXPECT_NE(conn_->flags & CONN_NOCLIENT, 0u);
  EXPECT_EQ(conn_->keepalive_client, 0);
}

TEST_F(Processing, DecodeByContentEncoding) {
  request(GET11);
  response("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n");
  Filebuf body;
  body.Add("hello, hello, hello", 19);
  ASSERT_EQ(body.Compress(1), 1);
  EXPECT_EQ(body.Decode(conn_), 1);
  EXPECT_EQ(std::string(body.data, body.size), "hello, hello, hello");
  EXPECT_STREQ(conn_->rheader->content_encoding, "gzip");  // the caller removes it
  response("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n");
  // Decode chooses by the response's Content-Encoding, not by looking at the bytes, and reports 0
  // for br.
  EXPECT_EQ(body.Decode(conn_), 0);
}

TEST_F(Processing, EncodeNeedsTheGeneralSetting) {
  request(GET11_GZIP);
  response("HTTP/1.1 200 OK\r\n\r\n");
  Filebuf body;
  body.Add("text", 4);
  EXPECT_EQ(body.Encode(conn_), 0);  // compression not configured
  // A refused Encode must not name a coding, or the client would try to unpack plain text.
  EXPECT_EQ(conn_->rheader->content_encoding, nullptr);
}

// The two handlers return different numbers so that Execute's result shows which one ran; both
// ignore the connection, which is why the test can pass nullptr.
int handler_a(CONNECTION_T*) {
  return 7;
}
int handler_b(CONNECTION_T*) {
  return 8;
}

// Entries are unique by handler, not by name: handler_a is refused a second time even under
// "wais", while "gopher" may have two handlers. Execute takes the earliest match and gives -1 when
// no name fits, so removing handler_a uncovers handler_b and the result goes from 7 to 8.
TEST(ProtocolsRegistry, AddRemoveExecute) {
  Protocols registry;
  EXPECT_EQ(registry.Execute("gopher", nullptr), -1);
  EXPECT_EQ(registry.Add(handler_a, "gopher"), 1);
  EXPECT_EQ(registry.Add(handler_a, "wais"), 0);  // listed already
  EXPECT_EQ(registry.Add(handler_b, "gopher"), 1);
  EXPECT_EQ(registry.Execute("gopher", nullptr), 7);  // first entry of that name
  EXPECT_EQ(registry.Execute("Gopher", nullptr), -1);  // exact
  EXPECT_EQ(registry.Remove(handler_a), 1);
  EXPECT_EQ(registry.Remove(handler_a), 0);
  EXPECT_EQ(registry.Execute("gopher", nullptr), 8);
}

}  // namespace
