/*
 * Exercises the Internet Cache Protocol from both ends: the packet functions, the query exchange
 * that ranks neighbour caches, and the answers given to others' queries. In the exchange tests,
 * rules point at UDP sockets on the loopback address, and a ScriptedPeers thread takes the queries
 * and sends the answers in a fixed order. An answer is tied to its peer by request number and
 * source, which gives the candidate its priority. A peer that does not answer gets a nonzero
 * status and is left out for a while. The last part hands ready-made packets to icp_answer, which
 * turns them into their answers in place, with no socket involved.
 */
#include "forward_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cache/icp.h"

namespace {

// ---------------------------------------------------------------------------
// Packets

std::string raw_packet(int opcode, uint16_t length_field, uint32_t reqnum, size_t size) {
  // length_field is written as given, whatever the real size, so that a test can make the two
  // disagree. Length and request number go in network byte order, as they travel.
  std::string p(size, '\0');
  p[0] = static_cast<char>(opcode);
  p[1] = ICP_VERSION;
  const uint16_t len = htons(length_field);
  const uint32_t num = htonl(reqnum);
  // The two fields fill bytes 2 to 7, so a packet shorter than 8 has no room for them.
  if (size >= 8) {
    memcpy(&p[2], &len, 2);
    memcpy(&p[4], &num, 4);
  }
  return p;
}

// expect is the return value of the decoder: -1 for a bad packet, otherwise the number of bytes
// received and not the length field, as the case with 40 and 30 shows.
struct DecodeCase {
  size_t received;
  uint16_t length_field;
  ssize_t expect;
};

class IcpDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(IcpDecode, ChecksTheLength) {
  const DecodeCase& c = GetParam();
  auto packet = std::make_unique<icp_packet>();
  const std::string raw = raw_packet(ICP_OP_HIT, c.length_field, 0x01020304, c.received);
  memcpy(packet.get(), raw.data(), raw.size());
  EXPECT_EQ(icp_packet_decode(packet.get(), static_cast<ssize_t>(c.received)), c.expect);
  if (c.expect > 0) {
    // The raw packet was in network order, so equal values here prove that decoding turned both
    // fields into host order.
    EXPECT_EQ(packet->length, c.length_field);
    EXPECT_EQ(packet->reqnum, 0x01020304u);
  }
}

// The header takes 20 bytes, so neither the datagram nor its length field may be smaller. The
// length field may fall short of what was received, but it must not go beyond it.
INSTANTIATE_TEST_SUITE_P(Cases, IcpDecode,
                         ::testing::Values(DecodeCase{0, 0, -1}, DecodeCase{12, 12, -1},
                                           DecodeCase{19, 19, -1},  // too short
                                           DecodeCase{20, 19, -1},  // length field too short
                                           DecodeCase{20, 21, -1},  // longer than received
                                           DecodeCase{20, 20, 20},
                                           DecodeCase{40, 30, 40}));  // trailing bytes kept

// Code 5 lies in a gap between known codes, while 255 and -1 lie outside them. All three must give
// the fallback name, so the code cannot be used unchecked as an index.
TEST(IcpOpcodeName, Names) {
  const std::vector<std::pair<int, const char*>> names = {
      {0, "ICP_OP_INVALID"},   {1, "ICP_OP_QUERY"},         {2, "ICP_OP_HIT"},
      {3, "ICP_OP_MISS"},      {4, "ICP_OP_ERR"},           {10, "ICP_OP_SECHO"},
      {11, "ICP_OP_DECHO"},    {21, "ICP_OP_MISS_NOFETCH"}, {22, "ICP_OP_DENIED"},
      {23, "ICP_OP_HIT_OBJ"},  {5, "ICP_OP_UNKNOWN"},       {255, "ICP_OP_UNKNOWN"},
      {-1, "ICP_OP_UNKNOWN"}};
  for (const auto& [code, name] : names)
    EXPECT_STREQ(icp_opcode_name(code), name) << code;
}

// A UDP socket on 127.0.0.1 with a free port.
struct UdpPeer {
  UdpPeer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, which lets the kernel pick a free port. getsockname then
    // reads back which one it was, so tests can run side by side.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
  ~UdpPeer() { close(fd); }
  // The destructor closes the socket. A copy would close the same descriptor a second time, so
  // peers are passed around by pointer or reference.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int port() const { return ntohs(address.sin_port); }
  // The next datagram within five seconds, with its source; "" for none.
  std::string receive(sockaddr_in* from = nullptr, int wait_ms = 5000) {
    // Waiting in poll with a limit lets a test fail on a missing datagram, where a plain recvfrom
    // would hang.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1)
      return "";
    // A UDP datagram cannot exceed 65535 bytes, so nothing received here is cut short.
    char buf[70000];
    sockaddr_in source{};
    socklen_t n = sizeof source;
    ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&source), &n);
    if (from != nullptr)
      *from = source;
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
  }
  // A query that has already arrived, without waiting.
  std::string waiting() { return receive(nullptr, 0); }

  int fd;
  sockaddr_in address{};
};

TEST(IcpPacket, SendAndReceiveOneDatagram) {
  UdpPeer a, b;
  auto out = std::make_unique<icp_packet>();
  out->opcode = ICP_OP_MISS;
  out->version = ICP_VERSION;
  // 20 bytes of header plus "abcd" and its NUL make 25.
  out->length = 25;
  out->reqnum = 0xdeadbeef;
  out->options = out->option_data = out->sender = 0;
  memcpy(out->payload, "abcd", 5);
  ASSERT_EQ(icp_packet_send(a.fd, &b.address, out.get()), 25);
  pollfd p{b.fd, POLLIN, 0};
  // icp_packet_receive does not wait for a datagram, so the test first makes sure that one is
  // there.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  auto in = std::make_unique<icp_packet>();
  sockaddr_in from{};
  ASSERT_EQ(icp_packet_receive(b.fd, &from, in.get()), 25);
  EXPECT_EQ(in->opcode, ICP_OP_MISS);
  EXPECT_EQ(in->length, 25);
  EXPECT_EQ(in->reqnum, 0xdeadbeefu);
  EXPECT_STREQ(reinterpret_cast<char*>(in->payload), "abcd");
  EXPECT_EQ(ntohs(from.sin_port), a.port());
  // The sender's copy keeps host order.
  EXPECT_EQ(out->reqnum, 0xdeadbeefu);
  // Nothing waiting: -1 at once.
  EXPECT_EQ(icp_packet_receive(b.fd, &from, in.get()), -1);
}

// ---------------------------------------------------------------------------
// The query exchange

struct Query {
  int opcode = -1;
  int version = -1;
  unsigned length = 0;
  uint32_t reqnum = 0;
  uint32_t sender = 0;
  uint32_t requester = 0;
  std::string url;
};

Query query_read(const std::string& raw) {
  Query q;
  // A query has 20 bytes of header and 4 of requester address before its URL. With fewer, the
  // fixed offsets below would read past the end.
  if (raw.size() < 24)
    return q;
  q.opcode = static_cast<unsigned char>(raw[0]);
  q.version = static_cast<unsigned char>(raw[1]);
  uint16_t len;
  memcpy(&len, &raw[2], 2);
  q.length = ntohs(len);
  memcpy(&q.reqnum, &raw[4], 4);
  q.reqnum = ntohl(q.reqnum);
  // Both addresses stay in network order, the form in which inet_addr returns them for the
  // comparison.
  memcpy(&q.sender, &raw[16], 4);
  memcpy(&q.requester, &raw[20], 4);
  // The URL is read up to its NUL. c_str() adds one at the end, so a packet without its own does
  // not run on.
  q.url = std::string(raw.c_str() + 24);
  return q;
}

// The answer of a peer to `query`: the query's request number plus `shift`.
std::string answer_to(const std::string& query, int opcode, uint32_t shift = 0) {
  const Query q = query_read(query);
  std::string a = raw_packet(opcode, static_cast<uint16_t>(20 + q.url.size() + 1),
                             q.reqnum + shift, 20);
  return a + q.url + std::string(1, '\0');
}

void send_to(int fd, const sockaddr_in& to, const std::string& data) {
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Peers that each take one query and then answer in a given order from a
// thread of their own, while the exchange waits. The thread does not log.
class ScriptedPeers {
 public:
  // One step of the script. A nonzero shift falsifies the request number, sender falsifies the
  // source, and times repeats the same datagram.
  struct Script {
    UdpPeer* peer;
    int opcode;
    uint32_t shift = 0;
    UdpPeer* sender = nullptr;  // answers from another socket when set
    int times = 1;              // copies of the answer
  };

  explicit ScriptedPeers(std::vector<Script> order) : order_(std::move(order)) {
    // The thread is started in the constructor's body, when all members exist; run() reads order_
    // and fills queries.
    thread_ = std::thread([this] { run(); });
  }
  // Joining here means that the end of a test's inner block waits for the last answer to go out.
  // The peers, declared outside that block, still have their sockets open until then.
  ~ScriptedPeers() { thread_.join(); }

  std::vector<std::string> queries;

 private:
  // All queries are collected before the first answer leaves. The answers therefore go out in the
  // order of the script, whatever order the queries were sent in.
  void run() {
    std::vector<sockaddr_in> from(order_.size());
    for (size_t k = 0; k < order_.size(); k++)
      queries.push_back(order_[k].peer->receive(&from[k]));
    for (size_t k = 0; k < order_.size(); k++) {
      const Script& s = order_[k];
      UdpPeer* out = s.sender != nullptr ? s.sender : s.peer;
      for (int n = 0; n < s.times; n++)
        send_to(out->fd, from[k], answer_to(queries[k], s.opcode, s.shift));
    }
  }

  std::vector<Script> order_;
  std::thread thread_;
};

class IcpExchangeTest : public ForwardFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because timeout_set goes through its cache_. Five
    // seconds leave a slow thread enough time; tests with silent peers shorten this.
    ForwardFixture::SetUp();
    timeout_set("5000");
  }
  // The waiting time for answers is global 8 of the cache section, in milliseconds.
  void timeout_set(const char* ms) { cache_->globals.at(8).load_text(ms); }
  // The peer's UDP port serves as the proxy port too. Nothing connects to it, but proxy_port then
  // tells which peer was chosen.
  void icp_rule(const UdpPeer& peer, const char* mode) {
    rule_add({{RULE_HOST, "127.0.0.1"}, {RULE_ICPMODE, mode},
              {RULE_ICPPORT, std::to_string(peer.port())}, {RULE_PORT, std::to_string(peer.port())}});
  }
  // Runs the exchange over every rule; the candidates with their ranks.
  proxy_candidates exchange() {
    // Candidates point into forward_->forwards and stand in rule order, so candidate k belongs to
    // rule(k).
    proxy_candidates candidates;
    for (Forward& f : forward_->forwards)
      candidates.emplace_back(&f);
    // The guard lives until the function returns and so covers the whole exchange.
    SectionReadGuard guard(*forward_);
    forward_->peer_select_icp(conn_, candidates);
    return candidates;
  }
};

TEST_F(IcpExchangeTest, ReversedAnswersAreCreditedToTheirPeers) {
  UdpPeer a, b;
  icp_rule(a, "parent");
  icp_rule(b, "parent");
  proxy_candidates c;
  {
    // b's miss arrives before a's hit.
    ScriptedPeers peers({{&b, ICP_OP_MISS}, {&a, ICP_OP_HIT}});
    c = exchange();
  }
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].priority, PRIORITY_PARENT_HIT);
  EXPECT_EQ(c[1].priority, PRIORITY_PARENT_MISS);
  // Each candidate keeps the opcode of its own peer's answer, though the miss came in first. The
  // two request numbers must differ, since they are what tells the answers apart.
  EXPECT_EQ(c[0].reply_opcode(), ICP_OP_HIT);
  EXPECT_NE(c[0].reqnum, c[1].reqnum);
  // Status 0 means that the peer counts as alive; one that stayed silent would have a nonzero
  // stamp here.
  EXPECT_EQ(forward_->get_status(rule(0)), 0);
  EXPECT_EQ(forward_->get_status(rule(1)), 0);
}

struct RankCase {
  const char* name;
  const char* mode_a;
  int answer_a;
  const char* mode_b;
  int answer_b;
  int expect;  // index of the chosen peer, -1 direct
  const char* peercode;
};

class IcpRanking : public IcpExchangeTest, public ::testing::WithParamInterface<RankCase> {};

TEST_P(IcpRanking, ChoosesTheBestAnswer) {
  const RankCase& r = GetParam();
  UdpPeer a, b;
  icp_rule(a, r.mode_a);
  icp_rule(b, r.mode_b);
  {
    ScriptedPeers peers({{&a, r.answer_a}, {&b, r.answer_b}});
    forward_->forward_do(conn_);
  }
  // With no ranked answer the request goes direct, so there is no proxy port or peer code to
  // compare.
  if (r.expect < 0) {
    EXPECT_EQ(conn_->proxy_type, PROXY_TYPE_DIRECT);
    return;
  }
  const UdpPeer& want = r.expect == 0 ? a : b;
  EXPECT_EQ(conn_->proxy_type, PROXY_TYPE_HTTP);
  EXPECT_EQ(conn_->proxy_port, want.port());
  EXPECT_EQ(conn_->logentry.peercode(), r.peercode);
}

// The expected order is sibling hit, parent hit, parent miss, sibling miss. In the three cases
// with a winner it is the second rule and also answers second, so neither rule order nor speed can
// explain the choice.
INSTANTIATE_TEST_SUITE_P(
    Cases, IcpRanking,
    ::testing::Values(
        RankCase{"sibling_hit_beats_parent_hit", "parent", ICP_OP_HIT, "sibling", ICP_OP_HIT, 1,
                 "SIBLING_HIT"},
        RankCase{"parent_hit_beats_parent_miss", "parent", ICP_OP_MISS, "parent", ICP_OP_HIT, 1,
                 "PARENT_HIT"},
        RankCase{"parent_miss_beats_sibling_miss", "sibling", ICP_OP_MISS, "parent",
                 ICP_OP_MISS, 1, "FIRST_PARENT_MISS"},
        RankCase{"other_answers_rank_nothing", "parent", ICP_OP_DENIED, "sibling", ICP_OP_ERR,
                 -1, ""}),
    [](const ::testing::TestParamInfo<RankCase>& info) { return info.param.name; });

// A denial is an answer, but it earns no priority. The choice falls to the plain parent, which
// takes part without being queried.
TEST_F(IcpExchangeTest, DefaultParentBeatsAnIcpParentThatIsDenied) {
  UdpPeer a;
  icp_rule(a, "parent");
  rule_add({{RULE_HOST, "10.0.0.9"}});
  {
    ScriptedPeers peers({{&a, ICP_OP_DENIED}});
    EXPECT_EQ(chosen(), "10.0.0.9");
  }
  EXPECT_EQ(conn_->logentry.peercode(), "DEFAULT_PARENT");
}

TEST_F(IcpExchangeTest, QueryLayout) {
  UdpPeer a;
  icp_rule(a, "parent");
  // Nobody answers in this test, so the exchange should not wait. The queries are sent all the
  // same.
  timeout_set("0");
  conn_->ip = xstrdup("127.0.0.5");
  conn_->interface = xstrdup("127.0.0.7");
  struct {
    const char* request;
    const char* url;
  } cases[] = {
      {"GET http://a.test/x?q HTTP/1.0", "http://a.test/x?q"},  // default port left out
      {"GET http://a.test:80/x HTTP/1.0", "http://a.test/x"},
      {"GET http://a.test:8080/x HTTP/1.0", "http://a.test:8080/x"},
      {"GET ftp://f.test/pub/y HTTP/1.0", "ftp://f.test/pub/y"},
  };
  for (const auto& c : cases) {
    request(c.request);
    // The unanswered query of the previous round marked the peer as silent. Without clearing that,
    // it would not be asked again.
    forward_->set_status(rule(0), 0);
    proxy_candidates cands = exchange();
    const std::string raw = a.waiting();
    const Query q = query_read(raw);
    SCOPED_TRACE(c.request);
    EXPECT_EQ(q.opcode, ICP_OP_QUERY);
    EXPECT_EQ(q.version, 3);
    EXPECT_EQ(q.length, 24 + strlen(c.url) + 1);
    EXPECT_EQ(raw.size(), q.length);
    EXPECT_EQ(q.url, c.url);
    EXPECT_EQ(q.reqnum, static_cast<uint32_t>(cands[0].reqnum));
    EXPECT_EQ(q.sender, inet_addr("127.0.0.7"));
    EXPECT_EQ(q.requester, inet_addr("127.0.0.5"));
    EXPECT_EQ(raw.substr(8, 8), std::string(8, '\0'));  // options, option data
  }
}

TEST_F(IcpExchangeTest, SilentPeerRestsThirtySeconds) {
  UdpPeer a;
  icp_rule(a, "parent");
  rule_add({{RULE_HOST, "10.0.0.9"}});
  // The peer stays silent here, so the timeout runs out in full and is kept short.
  timeout_set("50");
  EXPECT_EQ(chosen(), "10.0.0.9");
  EXPECT_NE(a.waiting(), "");  // asked
  const time_t stamp = forward_->get_status(rule(0));
  EXPECT_NE(stamp, 0);

  // Within the rest: not asked, rank 0, the stamp kept.
  request("GET http://a.test/x HTTP/1.0");
  EXPECT_EQ(chosen(), "10.0.0.9");
  EXPECT_EQ(a.waiting(), "");
  // Passing over a resting peer must not renew the stamp, or its rest would grow longer with each
  // request.
  EXPECT_EQ(forward_->get_status(rule(0)), stamp);

  // After it: asked again; its answer counts.
  rule(0).dead = time(nullptr) - FORWARD_DEAD_SECONDS;
  // This time the peer does answer, from a thread of its own, and 50 ms might be too little for
  // that.
  timeout_set("5000");
  request("GET http://a.test/x HTTP/1.0");
  {
    ScriptedPeers peers({{&a, ICP_OP_MISS}});
    // The miss gives the queried parent a rank above the default parent, and the answer clears its
    // stamp.
    EXPECT_EQ(chosen(), "127.0.0.1");
  }
  EXPECT_EQ(forward_->get_status(rule(0)), 0);
}

// Both queries must be out before the first wait ends. With no time to answer, both peers then
// count as silent and get a stamp.
TEST_F(IcpExchangeTest, TimeoutZeroEndsAtTheFirstWait) {
  UdpPeer a, b;
  icp_rule(a, "parent");
  icp_rule(b, "sibling");
  timeout_set("0");
  proxy_candidates c = exchange();
  EXPECT_NE(a.waiting(), "");
  EXPECT_NE(b.waiting(), "");
  for (size_t k = 0; k < 2; k++) {
    EXPECT_EQ(c[k].priority, 0u);
    EXPECT_NE(forward_->get_status(rule(k)), 0);
  }
}

TEST_F(IcpExchangeTest, AnswersThatDoNotMatchAreNotCredited) {
  UdpPeer a, b, stranger;
  icp_rule(a, "parent");
  icp_rule(b, "parent");
  // No answer counts here, so the exchange waits out the whole timeout, and five seconds would
  // only slow the test.
  timeout_set("300");
  proxy_candidates c;
  {
    // a answers a request number never sent; b's right number comes from
    // somebody else's socket.
    ScriptedPeers peers({{&a, ICP_OP_HIT, 1}, {&b, ICP_OP_HIT, 0, &stranger}});
    c = exchange();
  }
  EXPECT_EQ(c[0].priority, 0u);
  EXPECT_EQ(c[1].priority, 0u);
  EXPECT_NE(forward_->get_status(rule(0)), 0);
  EXPECT_NE(forward_->get_status(rule(1)), 0);
}

TEST_F(IcpExchangeTest, RepeatedAnswerDoesNotStandInForAnotherPeer) {
  UdpPeer a, b;
  icp_rule(a, "parent");
  icp_rule(b, "parent");
  proxy_candidates c;
  {
    // a's answer comes twice before b's: the copy must not end the wait
    // as if b had answered.
    ScriptedPeers peers({{&a, ICP_OP_HIT, 0, nullptr, 2}, {&b, ICP_OP_MISS}});
    c = exchange();
  }
  EXPECT_EQ(c[0].priority, PRIORITY_PARENT_HIT);
  EXPECT_EQ(c[1].priority, PRIORITY_PARENT_MISS);
  // b's answer arrives last. A status of 0 shows that the exchange was still waiting for it after
  // a's second copy.
  EXPECT_EQ(forward_->get_status(rule(1)), 0);
}

TEST_F(IcpExchangeTest, HostThatIsNoAddressCountsAsSilent) {
  rule_add({{RULE_HOST, "peer.test"}, {RULE_ICPMODE, "parent"}, {RULE_ICPPORT, "3130"}});
  proxy_candidates c = exchange();
  EXPECT_EQ(c[0].priority, 0u);
  // A name that is no address cannot be asked, but the rule still gets its stamp, just as if a
  // query had gone unanswered.
  EXPECT_NE(forward_->get_status(rule(0)), 0);
}

TEST_F(IcpExchangeTest, NoIcpCandidateSendsNothing) {
  rule_add({});
  proxy_candidates c = exchange();
  EXPECT_EQ(c[0].priority, 0u);  // proxy_select gives default parents their rank
  // A rule without an ICP mode was not asked, so it must not be marked as silent.
  EXPECT_EQ(forward_->get_status(rule(0)), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// The responder's answers

namespace {

// The key is written with its port, while most queries below leave the default one out. A hit then
// shows that the URL was completed before the look-up.
const char* const CACHED_KEY = "http://example.test:80/cached";

// Takes the place of the cache index. icp_answer gets its look-up as a function, so these tests
// need no cache section.
bool only_cached_key(const char* key) {
  return strcmp(key, CACHED_KEY) == 0;
}

// A packet as icp_packet_receive leaves it: length and request number in
// host order. `payload` is everything after the header.
std::unique_ptr<icp_packet> received_packet(int opcode, const std::string& payload) {
  auto packet = std::make_unique<icp_packet>();
  packet->opcode = static_cast<uint8_t>(opcode);
  packet->version = ICP_VERSION;
  packet->length = static_cast<uint16_t>(ICP_HEADER_SIZE + payload.size());
  packet->reqnum = 77;
  packet->sender = htonl(0x7f000002);
  memcpy(packet->payload, payload.data(), payload.size());
  return packet;
}

// A query payload: the requester's address, the URL and its NUL.
std::string query_payload(const std::string& url) {
  return std::string("\x7f\x00\x00\x01", 4) + url + std::string(1, '\0');
}

// answered is the return value of icp_answer. When it is false, the two fields after it are not
// looked at.
struct AnswerCase {
  const char* what;
  int opcode;
  std::string payload;
  bool answered;
  int answer_opcode;
  std::string answer_payload;  // what follows the header in the answer
};

class IcpAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(IcpAnswer, AnswersFromTheIndex) {
  const AnswerCase& c = GetParam();
  auto packet = received_packet(c.opcode, c.payload);
  ASSERT_EQ(icp_answer(packet.get(), only_cached_key), c.answered) << c.what;
  if (!c.answered)
    return;
  EXPECT_EQ(packet->opcode, c.answer_opcode) << c.what;
  // The length is asserted first, because it decides how much of the payload may be compared in
  // the next step.
  ASSERT_EQ(packet->length, ICP_HEADER_SIZE + c.answer_payload.size()) << c.what;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->payload), c.answer_payload.size()),
            c.answer_payload)
      << c.what;
  // The header goes back as it came.
  EXPECT_EQ(packet->reqnum, 77u);
  EXPECT_EQ(packet->version, ICP_VERSION);
  EXPECT_EQ(packet->sender, htonl(0x7f000002));
}

// In a hit or a miss the requester's 4 bytes are gone and the URL returns as it was sent. A packet
// that cannot be used gets ICP_OP_INVALID with a bare header. That opcode itself gets no answer,
// since two caches could otherwise go on answering each other without end.
INSTANTIATE_TEST_SUITE_P(
    Cases, IcpAnswer,
    ::testing::Values(
        // The default port is written out for the look-up, not in the answer.
        AnswerCase{"hit", ICP_OP_QUERY, query_payload("http://example.test/cached"), true,
                   ICP_OP_HIT, std::string("http://example.test/cached") + '\0'},
        AnswerCase{"hit with port", ICP_OP_QUERY, query_payload("http://example.test:80/cached"),
                   true, ICP_OP_HIT, std::string("http://example.test:80/cached") + '\0'},
        AnswerCase{"miss", ICP_OP_QUERY, query_payload("http://example.test/other"), true,
                   ICP_OP_MISS, std::string("http://example.test/other") + '\0'},
        AnswerCase{"bad URL", ICP_OP_QUERY, query_payload("not a url"), true, ICP_OP_INVALID, ""},
        AnswerCase{"no payload", ICP_OP_QUERY, std::string(4, '\0'), true, ICP_OP_INVALID, ""},
        AnswerCase{"URL without its NUL", ICP_OP_QUERY,
                   std::string("\x7f\x00\x00\x01", 4) + "http://example.test/cached", true,
                   ICP_OP_INVALID, ""},
        AnswerCase{"hit sent to us", ICP_OP_HIT, std::string("http://x.test/") + '\0', true,
                   ICP_OP_INVALID, ""},
        AnswerCase{"invalid is not answered", ICP_OP_INVALID, "", false, 0, ""}));

}  // namespace
