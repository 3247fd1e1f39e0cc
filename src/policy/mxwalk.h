// The MX question of the site-category lookup and the walk over its answer.
// The category zone answers one MX record per category of a host: the
// exchange name is the category, the preference its score.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Room of the resolver's answer buffer: no more of an answer is read.
constexpr size_t MX_ANSWER_SIZE = 1024;
// Records one answer can deliver.
constexpr size_t MX_RECORDS_MAX = 32;
// Room the lookup gives the joined exchange names of one answer.
constexpr size_t MX_NAMES_SIZE = 2047;

struct MxRecord {
  std::string exchange;  // as expanded, without a final dot
  int preference;        // 0-65535
};

// The MX records of a DNS answer, in the order found, at most
// MX_RECORDS_MAX. Looks at no more than `length` bytes (and at most
// MX_ANSWER_SIZE): past the header and the questions it walks every
// resource record, answer, authority and additional sections alike,
// without trusting their counts, and stops at the first name that does not
// expand or the first record that does not fit. A question name that
// cannot be skipped gives no record at all.
std::vector<MxRecord> mx_answer_walk(const unsigned char* answer, size_t length);

// The records getmx delivers: in order, empty exchange names skipped, and
// only while the joined names (each followed by ",") stay within
// `names_size` characters. A name holding "," is skipped too: its pieces
// would pair the names that follow with the wrong scores.
std::vector<MxRecord> mx_deliverable(const std::vector<MxRecord>& records, size_t names_size);

// Asks the resolver for the MX records of `query` (class IN) and delivers
// them as above; empty when the question fails. The resolver's own time
// limits and retries apply.
std::vector<MxRecord> mx_lookup(const char* query, size_t names_size = MX_NAMES_SIZE);

// Writes delivered records as getmx hands them out: the names joined by
// "," into `names`, each score at its name's position in `preferences`.
// Returns the number of records.
int mx_names_join(const std::vector<MxRecord>& records, char* names, int* preferences);

// The lookup as one text: `names` (room for names_size + 1 characters) gets
// the exchange names joined by ",", `preferences` (room for
// MX_RECORDS_MAX) the score of each name at the same position. Returns the
// number of records; 0 leaves `names` empty.
extern "C" int getmx(char* names, int* preferences, const char* query, unsigned names_size);
