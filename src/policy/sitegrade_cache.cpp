/*
 * Keeps category scores in a hash table in memory and appends learnt ones to a text file, so that
 * they survive a restart. sitegrade_init feeds the table from the hint files and then from the
 * cache file, and only then opens that file for writing; after that, sitegrade_dnstofile_insert
 * adds one encoded line per call. Loaded records go through update_sitegrade_cache, where the
 * first score of a key wins, so the order of reading matters. The table and the file have separate
 * locks, and no method holds both at once.
 */
#include "policy/sitegrade_cache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <strings.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/syscalls.h"

const char SITEGRADE_CACHE_FILE[] = "sitegrade.cache";
const char SITEGRADE_HINT_SUFFIX[] = "sitegrade";

namespace {

// Without world access: the file tells which sites the clients visited.
constexpr mode_t CACHE_FILE_MODE = 0640;

const char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of an alphabet character, or -1.
int base64_value(unsigned char c) {
  // strchr also finds the terminating zero of the alphabet, so without this test a zero byte would
  // get the value 64.
  const char* at = c != '\0' ? strchr(BASE64_ALPHABET, c) : nullptr;
  return at != nullptr ? static_cast<int>(at - BASE64_ALPHABET) : -1;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct ArrayFree {
  void operator()(char** a) const { array_free(a); }
};

// "dir/name" when it fits in `room` characters; false otherwise, with
// errno set as open would set it.
bool path_join(const std::string& dir, const char* name, size_t room, std::string& path) {
  // The path is filled in even when it is too long, because the callers name it in their error
  // messages.
  path = dir + "/" + name;
  if (path.size() <= room)
    return true;
  errno = ENAMETOOLONG;
  return false;
}

// Only the part after the last dot counts: "a.b.sitegrade" is a hint file, a plain "sitegrade" is
// not, and neither is "sitegrade.cache".
bool is_hint_file(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot != nullptr && strcmp(dot + 1, SITEGRADE_HINT_SUFFIX) == 0;
}

int score_read(const char* text) {
  // A text without a leading number gives 0. A long can be wider than an int, so values out of
  // range are held at INT_MIN or INT_MAX instead of being cut.
  long value = strtol(text, nullptr, 10);
  return static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}

// Calls fn on every line of f as a line of at most SITEGRADE_LINE_ROOM
// characters is read.
template <typename Fn>
void lines_read(FILE* f, Fn fn) {
  char line[SITEGRADE_LINE_ROOM + 1];
  while (fgets(line, sizeof line, f) != nullptr)
    fn(line);
}

// A piece of a line would join the next record appended after the file is
// opened again, and the two would decode as one wrong record: the piece is
// cut off. Should that fail too, the piece decodes as a broken line, which
// reading logs and skips.
void partial_line_cut(int fd, off_t start) {
  if (ftruncate(fd, start) != 0)
    return;
}

// The line as it is logged: without its line end.
std::string line_shown(const char* line) {
  return std::string(line, strcspn(line, "\r\n"));
}

}  // namespace

// Sums in unsigned arithmetic, where overflow wraps by definition, and takes the remainder, so the
// result lies in 0 to size - 1. With size 8111, "a" (97) gives 1940 + 24 + 6 + 8111 = 10081,
// bucket 1970, while "A" (65) gives 1300 + 16 + 4 + 8111 = 9431, bucket 1320. size must be
// positive, which the table's constructor sees to.
int sitegrade_cache_key(int size, const char* key) {
  uint32_t sum = 0;
  for (const char* p = key; *p != '\0'; ++p) {
    // Plain char is signed on some platforms and unsigned on others; the cast gives bytes above
    // 127 the same bucket on both.
    const int c = static_cast<signed char>(*p);
    sum += static_cast<uint32_t>(20 * c) + static_cast<uint32_t>(c >> 2) +
           static_cast<uint32_t>(c >> 4) + static_cast<uint32_t>(size);
  }
  return static_cast<int>(sum % static_cast<uint32_t>(size));
}

// ---------------------------------------------------------------------------
// SITEGRADE_CACHE_TABLE

SITEGRADE_CACHE_TABLE::SITEGRADE_CACHE_TABLE(int size_) : size(size_) {
  // calloc: a zeroed array whose pages the system hands out as they are
  // first used.
  void* block = size_ > 0 ? calloc(static_cast<size_t>(size_), sizeof(SITEGRADE_CACHE_NODE*))
                          : nullptr;
  // A size of zero or less ends here too, so the caller handles it like a lack of memory.
  if (block == nullptr)
    throw std::bad_alloc();
  buckets_.reset(static_cast<SITEGRADE_CACHE_NODE**>(block));
}

// Deletes only the nodes; the array goes afterwards with buckets_, whose deleter calls free to
// match calloc.
SITEGRADE_CACHE_TABLE::~SITEGRADE_CACHE_TABLE() {
  for (int i = 0; i < size; ++i) {
    SITEGRADE_CACHE_NODE* node = buckets_[i];
    while (node != nullptr) {
      SITEGRADE_CACHE_NODE* next = node->next;
      delete node;
      node = next;
    }
  }
}

const SITEGRADE_CACHE_NODE* SITEGRADE_CACHE_TABLE::find(const char* key) const {
  for (const SITEGRADE_CACHE_NODE* node = buckets_[sitegrade_cache_key(size, key)];
       node != nullptr; node = node->next)
    if (strcasecmp(node->key.c_str(), key) == 0)
      return node;
  return nullptr;
}

bool SITEGRADE_CACHE_TABLE::insert(const char* key, int score) {
  // link is the address of the pointer to follow: first the bucket head, then a node's next. The
  // walk ends on the null pointer that closes the chain, so storing the new node there works alike
  // for an empty bucket and a filled one.
  SITEGRADE_CACHE_NODE** link = &buckets_[sitegrade_cache_key(size, key)];
  for (; *link != nullptr; link = &(*link)->next)
    if (strcasecmp((*link)->key.c_str(), key) == 0)
      return false;
  *link = new SITEGRADE_CACHE_NODE{nullptr, key, score};
  return true;
}

// ---------------------------------------------------------------------------
// Line formats

void encodeblock(const unsigned char* in, char* out, int len) {
  // Splits 24 bits into four groups of six. "a", tab and "5" are the bytes 97, 9 and 53, which
  // give the values 24, 16, 36 and 53, written "YQk1". Bytes past len are not read and count as
  // zero.
  const unsigned b0 = in[0];
  const unsigned b1 = len > 1 ? in[1] : 0;
  const unsigned b2 = len > 2 ? in[2] : 0;
  out[0] = BASE64_ALPHABET[b0 >> 2];
  out[1] = BASE64_ALPHABET[((b0 & 0x03) << 4) | (b1 >> 4)];
  out[2] = len > 1 ? BASE64_ALPHABET[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
  out[3] = len > 2 ? BASE64_ALPHABET[b2 & 0x3f] : '=';
}

void decodeblock(const unsigned char* in, unsigned char* out) {
  // The inputs are alphabet values from 0 to 63, not characters. The cast drops bits that the byte
  // before has already used: from 24, 16, 36, 53 the second byte is 256 | 9, cut to 9.
  out[0] = static_cast<unsigned char>(in[0] << 2 | in[1] >> 4);
  out[1] = static_cast<unsigned char>(in[1] << 4 | in[2] >> 2);
  out[2] = static_cast<unsigned char>(((in[2] << 6) & 0xc0) | in[3]);
}

int decode64(const char* text, std::string& out) {
  out.clear();
  unsigned char group[4] = {};
  unsigned char bytes[3];
  int have = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const int value = base64_value(static_cast<unsigned char>(*p));
    // A skipped character takes no place in the group, so padding merely leaves the last group
    // short.
    if (value < 0)
      continue;
    group[have++] = static_cast<unsigned char>(value);
    if (have < 4)
      continue;
    decodeblock(group, bytes);
    out.append(reinterpret_cast<char*>(bytes), 3);
    have = 0;
  }
  // A last group of two or three characters carries one or two bytes.
  if (have > 1) {
    // The group still holds values of the one before, so the unused places are zeroed. A single
    // character left over carries only six bits and is dropped.
    for (int i = have; i < 4; ++i)
      group[i] = 0;
    decodeblock(group, bytes);
    out.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(have - 1));
  }
  out.resize(strnlen(out.c_str(), out.size()));
  return static_cast<int>(out.size());
}

std::string sitegrade_record_encode(const char* key, int score) {
  const std::string text = std::string(key) + "\t" + std::to_string(score);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::string line;
  char block[4];
  for (size_t i = 0; i < text.size(); i += 3) {
    // The last block is shorter when the text length is no multiple of three; encodeblock then
    // pads it to four characters.
    encodeblock(in + i, block, static_cast<int>(std::min<size_t>(3, text.size() - i)));
    line.append(block, 4);
  }
  line += '\n';
  return line;
}

bool sitegrade_record_parse(const char* text, std::string& key, int& score) {
  // The array is freed on either return. key and score are written only once two fields are there,
  // so a false result leaves the caller's values untouched.
  std::unique_ptr<char*, ArrayFree> fields(string_break(text, '\t'));
  if (array_length(fields.get()) != 2)
    return false;
  key.assign(fields.get()[0], s_strnlen(fields.get()[0], SITEGRADE_LINE_ROOM));
  score = score_read(fields.get()[1]);
  return true;
}

// ---------------------------------------------------------------------------
// SitegradeCache

SitegradeCache::SitegradeCache(const std::string* hintsdir) : hintsdir_(hintsdir) {}

// Takes no lock, so no other thread may still be using the object.
SitegradeCache::~SitegradeCache() {
  if (cfd != -1)
    close(cfd);
}

int SitegradeCache::cache_init() {
  if (sitegrade_cache_create(SITEGRADE_CACHE_BUCKETS) != 1) {
    putlog(LOG_ERROR, "siteGrade: Failed to allocate Memory siteGrade cache");
    return 0;
  }
  putlog(LOG_ADVICE, "siteGrade: cache initialized for %d records and is ready to use",
         SITEGRADE_CACHE_BUCKETS);
  // The figure counts four bytes per bucket head, as this line always has.
  putlog(LOG_DEBUG, "siteGrade: Allocated %d Memory for cached records",
         SITEGRADE_CACHE_BUCKETS * 4);
  return 1;
}

int SitegradeCache::sitegrade_cache_create(int size) {
  std::unique_lock<std::shared_mutex> guard(cache_lock_);
  try {
    // The new table is built before the old one goes. Replacing it deletes the old nodes, so
    // pointers from earlier searches end with them; a failure drops the old table as well.
    table_ = std::make_unique<SITEGRADE_CACHE_TABLE>(size);
    return 1;
  } catch (const std::bad_alloc&) {
    table_.reset();
    putlog(LOG_ADVICE,
           "error: siteGrade: System failed to allocate memory, size: %d is too large for "
           "cache, please reduce it",
           size);
    return -1;
  }
}

const SITEGRADE_CACHE_NODE* SitegradeCache::sitegrade_cache_search(const char* key) const {
  std::shared_lock<std::shared_mutex> guard(cache_lock_);
  return table_ != nullptr ? table_->find(key) : nullptr;
}

int SitegradeCache::update_sitegrade_cache(const char* key, int score) {
  std::unique_lock<std::shared_mutex> guard(cache_lock_);
  return table_ != nullptr && table_->insert(key, score) ? 1 : 0;
}

void SitegradeCache::sitegrade_dnstofile_insert(const char* key, int score) {
  {
    // This look under the shared lock saves the encoding while the file is not usable. The lock is
    // given up in between, so the state is tested again before the write.
    std::shared_lock<std::shared_mutex> guard(file_lock_);
    if (!usable_)
      return;
  }
  const std::string line = sitegrade_record_encode(key, score);
  std::unique_lock<std::shared_mutex> guard(file_lock_);
  if (!usable_ || cfd == -1)
    return;
  // The offset has stood at the end of the written lines since the file was set up, so it marks
  // where this line begins.
  const off_t start = lseek(cfd, 0, SEEK_CUR);
  const ssize_t written = write(cfd, line.data(), line.size());
  if (written == static_cast<ssize_t>(line.size()))
    return;
  // A write that returned -1 left no piece behind, and without a known start there is nowhere to
  // cut back to.
  if (written > 0 && start >= 0)
    partial_line_cut(cfd, start);
  // With usable_ false and cfd at -1, the next sitegrade_init passes its first test and opens the
  // file anew.
  usable_ = false;
  fsync(cfd);
  close(cfd);
  cfd = -1;
}

bool SitegradeCache::file_usable() const {
  std::shared_lock<std::shared_mutex> guard(file_lock_);
  return usable_;
}

std::string SitegradeCache::hintsdir_get() const {
  return hintsdir_ != nullptr ? *hintsdir_ : std::string();
}

void SitegradeCache::sitegrade_init() {
  {
    std::unique_lock<std::shared_mutex> guard(file_lock_);
    if (usable_)
      return;
  }
  const std::string dir = hintsdir_get();
  if (dir.empty())
    return;
  // The file lock is released by now, as it must be: loading takes the cache lock.
  sitegrade_filetocache_insert();
  if (create_recursive_directory(dir.c_str()) != 1) {
    putlog(LOG_ADVICE, "error: sitegrade: failed to create the hints directory");
    return;
  }
  {
    std::unique_lock<std::shared_mutex> guard(file_lock_);
    // Set ahead of the setup, which takes it back when the file cannot be opened or positioned.
    usable_ = true;
  }
  sitegrade_cache_file_setup();
}

void SitegradeCache::sitegrade_filetocache_insert() {
  std::string dir;
  DirPtr entries;
  {
    // This lock must end with the block: the loading below reaches update_sitegrade_cache, which
    // locks cache_lock_ itself, and one thread cannot lock a shared_mutex twice.
    std::unique_lock<std::shared_mutex> guard(cache_lock_);
    dir = hintsdir_get();
    if (dir.empty())
      return;
    entries.reset(s_opendir(dir.c_str()));
  }
  if (entries == nullptr) {
    putlog(LOG_ERROR, "siteGrade: hints directory: %s, does not exist", dir.c_str());
    return;
  }
  // readdir promises no order, so if two hint files hold the same key, whichever is read first
  // sets the score.
  while (const dirent* entry = readdir(entries.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
        !is_hint_file(entry->d_name))
      continue;
    std::string path;
    if (path_join(dir, entry->d_name, SITEGRADE_HINT_PATH_ROOM, path))
      hint_file_load(path);
    else
      putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s",
             errno, strerror(errno), "sitegrade_filetocache_insert", path.c_str());
  }
  std::string path;
  if (path_join(dir, SITEGRADE_CACHE_FILE, SITEGRADE_CACHE_PATH_ROOM, path))
    cache_file_load(path);
  else
    putlog(LOG_ERROR, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", errno,
           strerror(errno), "sitegrade_filetocache_insert", path.c_str());
}

void SitegradeCache::hint_file_load(const std::string& path) {
  FilePtr f(s_fopen(path.c_str(), "r"));
  if (f == nullptr) {
    putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s", errno,
           strerror(errno), "sitegrade_filetocache_insert", path.c_str());
    return;
  }
  const int records = hint_stream_load(f.get());
  putlog(LOG_ADVICE, "siteGrade: read from %s, records: %d", path.c_str(), records);
}

int SitegradeCache::hint_stream_load(FILE* f) {
  int records = 0;
  lines_read(f, [&](const char* line) {
    std::string key;
    int score = 0;
    if (!sitegrade_record_parse(line, key, score))
      return;
    ++records;
    // A score of 0 is counted but not loaded.
    if (score != 0)
      update_sitegrade_cache(key.c_str(), score);
  });
  return records;
}

void SitegradeCache::cache_file_load(const std::string& path) {
  FilePtr f(s_fopen(path.c_str(), "r"));
  if (f == nullptr) {
    putlog(LOG_ERROR, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", errno,
           strerror(errno), "sitegrade_filetocache_insert", path.c_str());
    return;
  }
  const int records = cache_stream_load(f.get());
  putlog(LOG_ADVICE, "siteGrade: read from %s, records: %d", path.c_str(), records);
}

int SitegradeCache::cache_stream_load(FILE* f) {
  int records = 0;
  lines_read(f, [&](const char* line) {
    std::string text;
    // A line that yields no text, a blank one included, is logged; one that decodes to the wrong
    // shape is skipped silently.
    if (decode64(line, text) == 0) {
      putlog(LOG_ERROR, "siteGrade: failed to decode: %s", line_shown(line).c_str());
      return;
    }
    std::string key;
    int score = 0;
    if (!sitegrade_record_parse(text.c_str(), key, score))
      return;
    ++records;
    // Unlike in a hint file, a score of 0 is stored. Records whose key was already cached are
    // counted too.
    update_sitegrade_cache(key.c_str(), score);
  });
  return records;
}

void SitegradeCache::sitegrade_cache_file_setup() {
  const std::string dir = hintsdir_get();
  std::string path;
  std::unique_lock<std::shared_mutex> guard(file_lock_);
  if (cfd != -1)
    return;
  if (path_join(dir, SITEGRADE_CACHE_FILE, SITEGRADE_CACHE_PATH_ROOM, path))
    cfd = s_open64(path.c_str(), O_RDWR | O_CREAT, CACHE_FILE_MODE);
  // cfd is also -1 when the path was too long; path_join has set errno then, so one branch reports
  // both failures.
  if (cfd == -1) {
    // Saved at once, because the calls that follow may change errno.
    const int error = errno;
    usable_ = false;
    guard.unlock();
    putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, failed to open file: %s", error,
           strerror(error), "sitegrade_cache_file_setup", path.c_str());
    return;
  }
  // The file is not opened with O_APPEND, so without this move the first write would overwrite the
  // oldest lines.
  if (lseek(cfd, 0, SEEK_END) == static_cast<off_t>(-1))
    usable_ = false;
}
