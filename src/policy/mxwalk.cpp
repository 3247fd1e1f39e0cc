#include "policy/mxwalk.h"

#include <algorithm>
#include <arpa/nameser.h>
#include <cstring>
#include <netinet/in.h>
#include <resolv.h>

namespace {

constexpr size_t HEADER_SIZE = 12;
constexpr size_t QUESTION_TAIL = 4;  // type and class
constexpr size_t CLASS_AND_TTL = 6;
constexpr size_t PREFERENCE_SIZE = 2;
constexpr int TYPE_MX = 15;
constexpr int NAME_ROOM = 1024;  // dn_expand's room for one name

unsigned read16(const unsigned char* p) {
  return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

// One step of the walk over a bounded message: the place it has reached
// and where the message ends.
class AnswerCursor {
 public:
  AnswerCursor(const unsigned char* msg, size_t length) : msg_(msg), p_(msg), eom_(msg + length) {}

  size_t left() const { return static_cast<size_t>(eom_ - p_); }
  bool skip(size_t n) {
    if (n > left())
      return false;
    p_ += n;
    return true;
  }
  // Moves past a name; false when it runs past the message.
  bool skip_name() {
    int n = dn_skipname(p_, eom_);
    return n >= 0 && skip(static_cast<size_t>(n));
  }
  // Expands the name here (compression pointers may point anywhere in the
  // message; dn_expand refuses loops and pointers out of bounds).
  bool expand_name(char* out) {
    int n = dn_expand(msg_, eom_, p_, out, NAME_ROOM);
    return n >= 0 && skip(static_cast<size_t>(n));
  }
  bool read_u16(unsigned& value) {
    if (left() < 2)
      return false;
    value = read16(p_);
    p_ += 2;
    return true;
  }

 private:
  const unsigned char* msg_;
  const unsigned char* p_;
  const unsigned char* eom_;
};

// Past the header and the questions; false when a question does not fit.
bool questions_skip(AnswerCursor& cursor, const unsigned char* answer) {
  const unsigned questions = read16(answer + 4);
  if (!cursor.skip(HEADER_SIZE))
    return false;
  for (unsigned i = 0; i < questions; ++i)
    if (!cursor.skip_name() || !cursor.skip(QUESTION_TAIL))
      return false;
  return true;
}

// Reads one record; false ends the walk. An MX record is appended to
// `found`.
bool record_read(AnswerCursor& cursor, std::vector<MxRecord>& found) {
  char name[NAME_ROOM + 1];
  unsigned type = 0, data_length = 0;
  // The owner name, class and time to live say nothing about a category.
  if (!cursor.expand_name(name) || !cursor.read_u16(type) || !cursor.skip(CLASS_AND_TTL) ||
      !cursor.read_u16(data_length) || data_length > cursor.left())
    return false;
  if (type != TYPE_MX)
    return cursor.skip(data_length);
  unsigned preference = 0;
  if (data_length < PREFERENCE_SIZE || !cursor.read_u16(preference) ||
      !cursor.expand_name(name))
    return false;
  found.push_back({name, static_cast<int>(preference)});
  return true;
}

}  // namespace

std::vector<MxRecord> mx_answer_walk(const unsigned char* answer, size_t length) {
  std::vector<MxRecord> found;
  length = std::min(length, MX_ANSWER_SIZE);
  if (answer == nullptr || length < HEADER_SIZE)
    return found;
  AnswerCursor cursor(answer, length);
  if (!questions_skip(cursor, answer))
    return found;
  while (found.size() < MX_RECORDS_MAX && record_read(cursor, found)) {
  }
  return found;
}

std::vector<MxRecord> mx_deliverable(const std::vector<MxRecord>& records, size_t names_size) {
  std::vector<MxRecord> delivered;
  size_t joined = 0;  // the names so far, each with its ","
  for (const MxRecord& record : records) {
    if (record.exchange.empty() || record.exchange.find(',') != std::string::npos)
      continue;
    if (joined + record.exchange.size() >= names_size)
      break;
    joined += record.exchange.size() + 1;
    delivered.push_back(record);
  }
  return delivered;
}

std::vector<MxRecord> mx_lookup(const char* query, size_t names_size) {
  unsigned char answer[MX_ANSWER_SIZE];
  // res_query keeps its state per thread: workers may ask at the same time.
  int length = res_query(query, ns_c_in, ns_t_mx, answer, sizeof answer);
  if (length < 0)
    return {};
  return mx_deliverable(mx_answer_walk(answer, static_cast<size_t>(length)), names_size);
}

int mx_names_join(const std::vector<MxRecord>& records, char* names, int* preferences) {
  std::string joined;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0)
      joined += ',';
    joined += records[i].exchange;
    preferences[i] = records[i].preference;
  }
  memcpy(names, joined.c_str(), joined.size() + 1);
  return static_cast<int>(records.size());
}

int getmx(char* names, int* preferences, const char* query, unsigned names_size) {
  return mx_names_join(mx_lookup(query, names_size), names, preferences);
}
