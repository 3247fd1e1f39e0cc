/*
 * Feeds DNS answers built byte by byte to mx_answer_walk and checks which MX records come out,
 * then checks which records are kept for delivery and how their names are joined. Packet appends
 * the parts of a message in the order they are called, and walk turns the result into pairs of
 * name and score. Packet does not compare its header counts with what follows, so a test can also
 * build messages that contradict themselves. In a broken message the walk is expected to stop at
 * the fault and keep the records before it.
 */
#include "policy/mxwalk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Records = std::vector<std::pair<std::string, int>>;

// On the wire "example" takes 8 bytes and "test" 5, so "categories" starts 13 bytes into the name.
// The compressed case points there.
const char QUERY[] = "example.test.categories.kestrune.invalid";
constexpr unsigned TYPE_A = 1, TYPE_CNAME = 5, TYPE_MX = 15, TYPE_TXT = 16;
constexpr unsigned QUESTION_NAME_AT = 12;  // where the question's name starts

// Builds a DNS message the way a server writes one.
class Packet {
 public:
  // The id, the flags and the counts are six 16-bit values, 12 bytes in all, which is why the
  // question's name starts at 12.
  Packet(unsigned questions, unsigned answers, unsigned authority, unsigned additional) {
    put16(0x1234);
    put16(0x8180);  // a response, recursion desired and available, no error
    for (unsigned count : {questions, answers, authority, additional})
      put16(count);
  }

  Packet& question(const std::string& name, unsigned type = TYPE_MX) {
    put_name(name);
    put16(type);
    put16(1);
    return *this;
  }
  // An MX record owned by the question's name (a compression pointer).
  Packet& mx(int preference, const std::string& exchange) {
    // The data of an MX record is the 2-byte preference followed by the encoded exchange: 2 + 6 =
    // 8 for "news".
    record_head(TYPE_MX, static_cast<unsigned>(2 + encoded_size(exchange)));
    put16(static_cast<unsigned>(preference));
    put_name(exchange);
    return *this;
  }
  // An MX record whose exchange is "label" followed by a pointer.
  Packet& mx_pointing(int preference, const std::string& label, unsigned target) {
    // 2 bytes of preference, 1 for the label's length, the label itself and 2 for the pointer. No
    // zero byte follows, since a pointer ends the name.
    record_head(TYPE_MX, static_cast<unsigned>(2 + 1 + label.size() + 2));
    put16(static_cast<unsigned>(preference));
    put_label(label);
    put_pointer(target);
    return *this;
  }
  Packet& other(unsigned type, const Bytes& data) {
    record_head(type, static_cast<unsigned>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  Packet& raw(const Bytes& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  size_t size() const { return bytes.size(); }

  // DNS numbers go high byte first.
  void put16(unsigned v) {
    bytes.push_back(static_cast<unsigned char>(v >> 8));
    bytes.push_back(static_cast<unsigned char>(v & 0xff));
  }
  void put_label(const std::string& label) {
    bytes.push_back(static_cast<unsigned char>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
  }
  // The two top bits mark a pointer and the other 14 hold an offset from the start of the message,
  // so the target must be below 0x4000.
  void put_pointer(unsigned target) { put16(0xc000 | target); }
  void put_name(const std::string& name) {
    size_t start = 0;
    // An empty name skips the loop and becomes the single zero byte of the root.
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos)
        dot = name.size();
      put_label(name.substr(start, dot - start));
      start = dot + 1;
    }
    bytes.push_back(0);
  }
  // Must agree with put_name. Each dot turns into a length byte, and the first length byte and the
  // closing zero add 2: "news" takes 6 bytes. The name must not end in a dot.
  static size_t encoded_size(const std::string& name) {
    return name.empty() ? 1 : name.size() + 2;
  }
  // Writes 12 bytes: the owner pointer, the type, class 1, a lifetime of 60 in two halves, and the
  // data length. The record's data therefore starts 12 bytes after the record does.
  void record_head(unsigned type, unsigned data_length) {
    put_pointer(QUESTION_NAME_AT);
    put16(type);
    put16(1);
    put16(0);
    put16(60);
    put16(data_length);
  }

  Bytes bytes;
};

Records walk(const Bytes& bytes, size_t length) {
  Records found;
  for (const MxRecord& r : mx_answer_walk(bytes.data(), length))
    found.emplace_back(r.exchange, r.preference);
  return found;
}
Records walk(const Bytes& bytes) {
  return walk(bytes, bytes.size());
}

Bytes good_answer() {
  return Packet(1, 3, 0, 0).question(QUERY).mx(10, "news").mx(70, "sports").mx(0, "adult").bytes;
}

// ---------------------------------------------------------------------------
// Answers that parse

TEST(MxWalk, AnswersGiveTheirCategoriesAndScoresInOrder) {
  // The walk goes by the bytes that are there and not by the counts, so records in the additional
  // section, or with all record counts at 0, are found as well. The compressed exchange is
  // "travel" followed by a pointer to 12 + 13 = 25, where "categories.kestrune.invalid" begins.
  const struct {
    const char* name;
    Bytes packet;
    Records expect;
  } cases[] = {
      {"several categories", good_answer(), {{"news", 10}, {"sports", 70}, {"adult", 0}}},
      {"highest score", Packet(1, 1, 0, 0).question(QUERY).mx(65535, "shop").bytes,
       {{"shop", 65535}}},
      {"qualified exchange",
       Packet(1, 1, 0, 0).question(QUERY).mx(5, "news.kestrune.invalid").bytes,
       {{"news.kestrune.invalid", 5}}},
      {"other types passed over",
       Packet(1, 4, 0, 0)
           .question(QUERY)
           .other(TYPE_CNAME, {4, 'a', 'l', 'i', 'a', 0})
           .mx(20, "games")
           .other(TYPE_A, {127, 0, 0, 1})
           .mx(30, "chat")
           .bytes,
       {{"games", 20}, {"chat", 30}}},
      {"only in the additional section",
       Packet(1, 0, 0, 2).question(QUERY).mx(40, "news").mx(50, "blogs").bytes,
       {{"news", 40}, {"blogs", 50}}},
      {"counts not trusted", Packet(1, 0, 0, 0).question(QUERY).mx(1, "news").bytes,
       {{"news", 1}}},
      {"compressed exchange",
       Packet(1, 1, 0, 0).question(QUERY).mx_pointing(7, "travel", QUESTION_NAME_AT + 13).bytes,
       {{"travel.categories.kestrune.invalid", 7}}},
      {"no record", Packet(1, 0, 0, 0).question(QUERY).bytes, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.packet), c.expect);
  }
}

TEST(MxWalk, AnswerWithoutQuestionStillWalksItsRecords) {
  Packet p(0, 1, 0, 0);
  // The owner name is written out, because record_head points at a question's name and this
  // message has no question.
  p.put_name("x.test");
  p.put16(TYPE_MX);
  p.put16(1);
  p.put16(0);
  p.put16(60);
  p.put16(2 + 6);
  p.put16(9);
  p.put_name("news");
  EXPECT_EQ(walk(p.bytes), (Records{{"news", 9}}));
}

TEST(MxWalk, MoreThanThirtyTwoRecordsYieldTheFirstThirtyTwo) {
  Packet p(1, 40, 0, 0);
  p.question(QUERY);
  Records expect;
  for (int i = 0; i < 40; ++i) {
    p.mx(i, "c" + std::to_string(i));
    if (i < 32)
      expect.emplace_back("c" + std::to_string(i), i);
  }
  // The whole packet fits the answer size, so it is the record limit that ends the walk and not
  // the end of the buffer.
  ASSERT_LE(p.size(), MX_ANSWER_SIZE);
  EXPECT_EQ(walk(p.bytes), expect);
}

TEST(MxWalk, NothingBeyondTheAnswerBufferIsRead) {
  Packet p(1, 0, 0, 0);
  p.question(QUERY);
  const std::string padding(200, 'p');
  // TXT records fill the buffer up to a few bytes before its end; the MX
  // record behind them starts inside and ends outside it.
  while (p.size() + 220 < MX_ANSWER_SIZE)
    p.other(TYPE_TXT, Bytes(padding.begin(), padding.end()));
  p.mx(3, "inside");
  // A filler record, so that the next one starts 4 bytes before the end.
  const size_t filler = MX_ANSWER_SIZE - 4 - p.size() - 12;
  // The 12-byte head and this data together end exactly 4 bytes before the limit.
  p.other(TYPE_TXT, Bytes(filler, 'q'));
  ASSERT_EQ(p.size(), MX_ANSWER_SIZE - 4);
  // Only the owner pointer and the type of this record lie before the limit. The packet is passed
  // with its full length, so the walk has to stop at MX_ANSWER_SIZE by itself.
  p.mx(4, "outside");
  EXPECT_EQ(walk(p.bytes), (Records{{"inside", 3}}));
}

// ---------------------------------------------------------------------------
// Answers that do not parse

TEST(MxWalk, TruncatedAnswersGiveTheRecordsBeforeTheCut) {
  const Bytes full = good_answer();
  const Records all = walk(full);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The cut copy lives on the heap alone, so the sanitized build catches
    // any read past it.
    const Bytes piece(full.begin(), full.begin() + static_cast<long>(cut));
    const Records found = walk(piece);
    // Even the longest cut lacks the last byte of the last record, so at least one record must be
    // missing. It is an assertion because std::equal below would read past the end of all if found
    // were longer.
    ASSERT_LT(found.size(), all.size());
    EXPECT_TRUE(std::equal(found.begin(), found.end(), all.begin()));
  }
}

TEST(MxWalk, BrokenAnswersEndTheWalk) {
  const auto loop_at_owner = [] {
    Packet p(1, 1, 0, 0);
    p.question(QUERY);
    // The next bytes written start here, so a pointer to this offset leads to itself.
    const unsigned at = static_cast<unsigned>(p.size());
    p.put_pointer(at);  // the owner name points at itself
    p.put16(TYPE_MX);
    // The rest of the record is well formed: class, lifetime, 4 bytes of data, preference 10 and a
    // pointer to the question's name. The loop is the only fault.
    return p.raw({0, 1, 0, 0, 0, 60, 0, 4, 0, 10, 0xc0, 12}).bytes;
  }();
  const auto loop_in_exchange = [] {
    Packet p(1, 2, 0, 0);
    p.question(QUERY).mx(10, "news");
    // The second record's exchange follows its 12-byte head and 2-byte preference, hence the 14.
    const unsigned at = static_cast<unsigned>(p.size()) + 14;  // the second exchange
    p.record_head(TYPE_MX, 6);
    p.put16(20);
    p.put_label("x");
    p.put_pointer(at);  // "x" then back to "x" again
    return p.bytes;
  }();
  const auto two_pointers = [] {
    Packet p(1, 1, 0, 0);
    p.question(QUERY);
    const unsigned at = static_cast<unsigned>(p.size());
    p.put_pointer(at + 2);
    p.put_pointer(at);  // each points at the other
    return p.bytes;
  }();
  const auto data_too_long = [] {
    Packet p(1, 2, 0, 0);
    p.question(QUERY).mx(10, "news");
    // The head announces 50 bytes of data, but just 4 follow.
    p.record_head(TYPE_A, 50);
    return p.raw({127, 0, 0, 1}).bytes;
  }();
  // A fault ends the walk for good: "news" is kept when it comes before the fault, and is lost
  // when it follows the MX record with one byte of data. In the label case the length byte 0x40 is
  // 64, one more than a label may have.
  const struct {
    const char* name;
    Bytes packet;
    Records expect;
  } cases[] = {
      {"pointer loop at the owner", loop_at_owner, {}},
      {"pointer loop in an exchange", loop_in_exchange, {{"news", 10}}},
      {"two pointers at each other", two_pointers, {}},
      {"pointer past the end",
       Packet(1, 1, 0, 0).question(QUERY).mx_pointing(5, "a", 0x3fff).bytes, {}},
      {"more questions than there are",
       Packet(5, 1, 0, 0).question(QUERY).mx(10, "news").bytes, {}},
      {"question without type and class", Packet(1, 0, 0, 0).raw({3, 'a', 'b', 'c', 0, 0}).bytes,
       {}},
      {"data longer than the answer", data_too_long, {{"news", 10}}},
      {"MX data without a preference",
       Packet(1, 2, 0, 0).question(QUERY).other(TYPE_MX, {7}).mx(10, "news").bytes, {}},
      {"label longer than 63 bytes",
       Packet(1, 1, 0, 0).question(QUERY).raw({0xc0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 4, 0, 1,
                                              0x40, 'a'}).bytes,
       {}},
      {"header only", Packet(1, 1, 0, 0).bytes, {}},
      {"shorter than a header", Bytes{0x12, 0x34, 0x81, 0x80}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.packet), c.expect);
  }
}

TEST(MxWalk, GarbageNeverReadsPastTheAnswer) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(4108);
  for (int round = 0; round < 2000; ++round) {
    Bytes garbage(random() % 600);
    for (unsigned char& b : garbage)
      b = static_cast<unsigned char>(random());
    // Mostly garbage behind a plausible header and question, so that the
    // walk gets past the start.
    if (round % 2 == 0) {
      // The header and question go in front of the garbage, so these rounds reach the record
      // parsing.
      Bytes head = Packet(1, 3, 0, 0).question(QUERY).bytes;
      garbage.insert(garbage.begin(), head.begin(), head.end());
    }
    for (const MxRecord& r : mx_answer_walk(garbage.data(), garbage.size())) {
      // The preference is a 16-bit field, so whatever the garbage holds it must lie between 0 and
      // 65535.
      EXPECT_GE(r.preference, 0);
      EXPECT_LE(r.preference, 65535);
    }
  }
}

// ---------------------------------------------------------------------------
// Delivery

std::vector<MxRecord> records(const Records& list) {
  std::vector<MxRecord> out;
  for (const auto& [name, score] : list)
    out.push_back({name, score});
  return out;
}

// Gives the deliverable records as plain pairs; names_size is the room for the joined names.
Records delivered(const Records& list, size_t names_size) {
  Records out;
  for (const MxRecord& r : mx_deliverable(records(list), names_size))
    out.emplace_back(r.exchange, r.preference);
  return out;
}

TEST(MxWalk, DeliverySkipsEmptyAndCommaNamesAndStopsWhenNamesAreFull) {
  // The names are joined with commas, so "a,b" would read as two names and shift the scores that
  // follow it.
  EXPECT_EQ(delivered({{"news", 1}, {"", 2}, {"a,b", 3}, {"shop", 4}}, MX_NAMES_SIZE),
            (Records{{"news", 1}, {"shop", 4}}));
  // "news," then "sports": 5 + 6 stays below 12 but not below 11.
  EXPECT_EQ(delivered({{"news", 1}, {"sports", 2}, {"x", 3}}, 12),
            (Records{{"news", 1}, {"sports", 2}}));
  // "x" would still fit after "news,", but delivery stops at the first name that does not, so it
  // is left out too.
  EXPECT_EQ(delivered({{"news", 1}, {"sports", 2}, {"x", 3}}, 11), (Records{{"news", 1}}));
  // A name's length must stay below the size: 4 is not below 4.
  EXPECT_EQ(delivered({{"news", 1}}, 4), Records{});
}

TEST(MxWalk, NamesJoinPairsEachNameWithItsScore) {
  char names[MX_NAMES_SIZE + 1];
  int preferences[MX_RECORDS_MAX];
  // Returns the number of names; the score at an index belongs to the name at the same place in
  // the joined text.
  EXPECT_EQ(mx_names_join(records({{"news", 10}, {"sports", 70}}), names, preferences), 2);
  EXPECT_STREQ(names, "news,sports");
  EXPECT_EQ(preferences[0], 10);
  EXPECT_EQ(preferences[1], 70);
  // An empty list still ends the text, so the names of the call before do not remain in the
  // buffer.
  EXPECT_EQ(mx_names_join({}, names, preferences), 0);
  EXPECT_STREQ(names, "");
}

}  // namespace
