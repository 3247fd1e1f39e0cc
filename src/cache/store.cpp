#include "cache/cache.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "engine/http/header.h"
#include "runtime/compat.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/perflog.h"
#include "runtime/syscalls.h"

namespace {

enum StoreField : int {
  S_ENABLED = 0,
  S_COMMENT = 1,
  S_PROFILES = 2,
  S_PATH = 3,
  S_SIZE = 4,
  S_FREEEXTRA = 5,
  S_MD5 = 6,
};

enum RefreshField : int {
  R_ENABLED = 0,
  R_COMMENT = 1,
  R_PROFILES = 2,
  R_CACHE = 3,
  R_MINAGE = 4,
  R_MAXAGE = 5,
  R_VALIDATEAGE = 6,
  R_LMFACTOR = 7,
};

enum Subsections : size_t { SUB_STORES = 0, SUB_REFRESHES = 1 };

// Nothing in a store is readable by other users: the objects are responses
// fetched for clients, and the journal lists every URL they asked for.
constexpr mode_t STORE_DIR_MODE = 0700;
constexpr mode_t STORE_FILE_MODE = 0600;

constexpr size_t PATH_BUFFER = 1024;
// A journal line, newline included, never exceeds this; the reader skips
// anything longer rather than reading it in pieces that could pass for
// lines of their own.
constexpr size_t JOURNAL_LINE_MAX = 8191;
constexpr uint64_t JOURNAL_THRESHOLD_DEFAULT = 128000;
constexpr time_t JOURNAL_REWRITE_HOLD = 30;
constexpr size_t MD5_HEX_DIGITS = 32;
constexpr int STORE_BUCKETS = 256;
constexpr int JOURNAL_COLUMNS = 10;
constexpr int JOURNAL_COLUMNS_MIN = 5;
constexpr int JOURNAL_COLUMNS_FRESHNESS = 9;
constexpr long UNLINK_PAUSE_NS = 10 * 1000 * 1000;

// Bits a replay never takes over from a line: they describe a run's
// transient state (waiters, a client's buffering, the last freshness test).
constexpr unsigned REPLAY_CLEARED = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED |
                                    CACHE_VIOLATION | CACHE_MEM | CACHE_CONDVAR | CACHE_BUFFERWAIT;
// Of these, a complete object kept on disk has exactly CACHE_DISK.
constexpr unsigned REPLAY_STATE = CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD;

// A key the journal can hold: one column, so no tab, and no control
// character, which no request can put into a URL and which would let a line
// read back as something else.
bool key_journalable(const char* key) {
  if (key == nullptr || *key == '\0')
    return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != '\0'; p++)
    if (*p < 0x20 || *p == 0x7f)
      return false;
  return true;
}

// The widest text of a line's other columns: flags, size, two times, four
// ages, the sum, nine tabs and the newline.
constexpr size_t JOURNAL_COLUMNS_WIDEST = 11 + 20 + 20 + 20 + 4 * 10 + 32 + 9 + 1;

// A key whose every line fits the journal, whatever its object's state.
bool key_fits_journal(const char* key) {
  return key_journalable(key) && strlen(key) <= JOURNAL_LINE_MAX - JOURNAL_COLUMNS_WIDEST;
}

bool md5_text_valid(const std::string& text) {
  if (text == "0")
    return true;
  if (text.size() != MD5_HEX_DIGITS)
    return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Leading decimal digits, saturating at limit; anything else reads as 0.
uint64_t decimal_prefix(std::string_view s, uint64_t limit) {
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      break;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (limit - digit) / 10)
      return limit;
    value = value * 10 + digit;
  }
  return value;
}

int signed_decimal_prefix(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+'))
    s.remove_prefix(1);
  if (negative)
    return static_cast<int>(-static_cast<int64_t>(decimal_prefix(s, uint64_t{INT_MAX} + 1)));
  return static_cast<int>(decimal_prefix(s, INT_MAX));
}

time_t time_column(std::string_view s) {
  return static_cast<time_t>(decimal_prefix(s, std::numeric_limits<time_t>::max()));
}

unsigned unsigned_column(std::string_view s) {
  return static_cast<unsigned>(decimal_prefix(s, UINT_MAX));
}

unsigned long time_text(time_t t) {
  return t > 0 ? static_cast<unsigned long>(t) : 0;
}

void md5_hex(const char* data, uint64_t len, char out[MD5_HEX_DIGITS + 1]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  static const char hex[] = "0123456789abcdef";
  if (EVP_Digest(data, len, digest, &digest_len, EVP_md5(), nullptr) != 1 ||
      digest_len * 2 != MD5_HEX_DIGITS)
    FATAL();
  for (unsigned i = 0; i < digest_len; i++) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0xf];
  }
  out[MD5_HEX_DIGITS] = '\0';
}

void memory_line(const CacheSection& cache) {
  putlog(LOG_ERROR,
         "cache: memory: %d objects, %" PRIu64 " bytes, Memory cache size: %" PRIu64
         " bytes, Memory free extra: %" PRIu64 " bytes",
         cache.memobjects, cache.membytes, *cache.memsize, *cache.memextra);
}

[[noreturn]] void mmap_failed(const CacheSection& cache, int error) {
  putlog(LOG_ERROR, "[system: mmap:%d:%s], in %s, cache: unable to create memory map", error,
         strerror(error), "file_map");
  putlog(LOG_ADVICE, "mmap error: %d [%s] Please check system memory configuration", error,
         strerror(error));
  memory_line(cache);
  FATAL();
}

// Length of the file at fd; 0 when it cannot be told.
uint64_t file_length(int fd, const char* path, struct stat* st) {
  if (fstat(fd, st) != 0) {
    int error = errno;
    putlog(LOG_ERROR, "[system: fstat:%d:%s], in %s, unable to return information about %s", error,
           strerror(error), "file_map", path);
    return 0;
  }
  return st->st_size > 0 ? static_cast<uint64_t>(st->st_size) : 0;
}

// A line appended after a crash must not run on from a last line that was
// cut short, or the two would read back as one line with wrong columns.
void journal_line_end(int fd) {
  struct stat st;
  char last = '\n';
  if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
      last != '\n') {
    if (write(fd, "\n", 1) != 1) {
      // The next append tries again through a fresh open.
    }
  }
}

void store_bytes_sub(Store* store, uint64_t n) {
  store->bytes -= std::min(store->bytes, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules

Store::Store(const Item& item)
    : enabled(item.fields.at(S_ENABLED).value),
      comment(item.fields.at(S_COMMENT).text),
      profiles(item.fields.at(S_PROFILES).list),
      path(item.fields.at(S_PATH).text),
      size(item.fields.at(S_SIZE).lvalue),
      freeextra(item.fields.at(S_FREEEXTRA).uvalue),
      md5(item.fields.at(S_MD5).value) {}

Refresh::Refresh(const Item& item)
    : enabled(item.fields.at(R_ENABLED).value),
      comment(item.fields.at(R_COMMENT).text),
      profiles(item.fields.at(R_PROFILES).list),
      cache(item.fields.at(R_CACHE).value),
      minage(static_cast<unsigned>(item.fields.at(R_MINAGE).uvalue)),
      maxage(static_cast<unsigned>(item.fields.at(R_MAXAGE).uvalue)),
      validateage(static_cast<unsigned>(item.fields.at(R_VALIDATEAGE).uvalue)),
      lmfactor(static_cast<unsigned>(item.fields.at(R_LMFACTOR).uvalue)) {}

// ---------------------------------------------------------------------------
// Journal lines

std::string journal_line_format(const CACHEMAP* obj) {
  if (!key_journalable(obj->key))
    return std::string();
  const char* md5 = obj->md5[0] != '\0' ? obj->md5 : "0";
  char line[JOURNAL_LINE_MAX + 1];
  int n = snprintf(line, sizeof line, "%d\t%s\t%" PRIu64 "\t%lu\t%lu\t%u\t%u\t%u\t%u\t%s\n",
                   static_cast<int>(obj->flags), obj->key, obj->size, time_text(obj->mtime),
                   time_text(obj->atime), obj->minage, obj->maxage, obj->validateage, obj->lmfactor,
                   md5);
  // A line cut to fit would read back with a wrong key or size.
  if (n < 0 || static_cast<size_t>(n) >= sizeof line)
    return std::string();
  return std::string(line, static_cast<size_t>(n));
}

bool journal_line_parse(std::string_view line, JournalLine* out) {
  // No writer puts a control character but the tab into a line: such a
  // line is damaged (a block of zeros after a crash, say) and its columns
  // cannot be trusted.
  for (char c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
      return false;
  std::string_view columns[JOURNAL_COLUMNS];
  int count = 0;
  size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == '\t') {
      pos++;
      continue;
    }
    size_t end = line.find('\t', pos);
    if (end == std::string_view::npos)
      end = line.size();
    if (count < JOURNAL_COLUMNS)
      columns[count] = line.substr(pos, end - pos);
    count++;
    pos = end;
  }
  if (count < JOURNAL_COLUMNS_MIN)
    return false;
  *out = JournalLine();
  out->columns = count;
  out->flags = signed_decimal_prefix(columns[0]);
  out->key = std::string(columns[1]);
  out->size = decimal_prefix(columns[2], UINT64_MAX);
  out->mtime = time_column(columns[3]);
  out->atime = time_column(columns[4]);
  if (count >= JOURNAL_COLUMNS_FRESHNESS) {
    out->minage = unsigned_column(columns[5]);
    out->maxage = unsigned_column(columns[6]);
    out->validateage = unsigned_column(columns[7]);
    out->lmfactor = unsigned_column(columns[8]);
  }
  if (count >= JOURNAL_COLUMNS)
    out->md5 = std::string(columns[9]);
  return true;
}

// ---------------------------------------------------------------------------
// Object files

namespace {

// obj->filepart, made when first asked for: the file name is a sum over
// the key, and files are named again at every mapping and access batch.
const char* object_file_part(const CACHEMAP* obj) {
  if (obj->filepart[0] == '\0') {
    char sum[MD5_HEX_DIGITS + 1];
    md5_string(obj->key, sum);
    snprintf(obj->filepart, sizeof obj->filepart, "%.2x/%s", hash_key(STORE_BUCKETS, obj->key),
             sum);
  }
  return obj->filepart;
}

}  // namespace

int CacheSection::filename(const CACHEMAP* obj, char* out, size_t size) {
  if (obj->store == nullptr || obj->key == nullptr)
    return -1;
  const char* part = object_file_part(obj);
  errno = 0;
  int n = snprintf(out, size, "%s/%s", obj->store->path.c_str(), part);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    int error = errno != 0 ? errno : ENAMETOOLONG;
    putlog(LOG_ERROR, "[system: snprintf:%d:%s], in %s, cache: unable to set the filename", error,
           strerror(error), __func__);
    return -1;
  }
  return hash_key(STORE_BUCKETS, obj->key);
}

int CacheSection::file_create(CACHEMAP* obj) {
  Store* store = obj->store;
  char path[PATH_BUFFER];
  // A file no journal line could list would never be found again nor
  // removed: such an object stays in memory.
  if (!key_fits_journal(obj->key) || filename(obj, path, sizeof path) < 0) {
    obj->store = nullptr;
    return 1;
  }
  char dir[PATH_BUFFER];
  snprintf(dir, sizeof dir, "%s/%.2x", store->path.c_str(), hash_key(STORE_BUCKETS, obj->key));
  if (mkdir(dir, STORE_DIR_MODE) != 0) {
    if (errno == ENOSPC) {
      putlog(LOG_ERROR, "cache: disk is full for store: %s", store->path.c_str());
      store->diskfull = true;
    } else if (errno != EEXIST) {
      putlog(LOG_ERROR, "cache: failed to create cache directory structure in store: %s",
             store->path.c_str());
    }
  }
  unlink_list_zap(path);
  int fd = s_open(path, O_RDWR | O_CREAT, STORE_FILE_MODE);
  if (fd < 0) {
    int error = errno;
    if (error == ENOSPC) {
      putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", error, strerror(error),
             store->path.c_str());
      store->diskfull = true;
      return -1;
    }
    putlog(LOG_ERROR, "cache: [%d:%s] failed to create object in %s", error, strerror(error),
           store->path.c_str());
    obj->store = nullptr;
    return 1;
  }
  obj->fd = fd;
  store->entries++;
  obj->flags |= CACHE_DISK;
  journal_add(obj);
  return 0;
}

namespace {

// What opening, mapping and reading a stored file found; made without the
// cache mutex, from copies of what the object told under it.
struct StoredFile {
  bool opened = false;  // open, with a length that fstat could tell
  struct stat st {};
  uint64_t length = 0;
  char* map = nullptr;
  int mmap_error = 0;     // mmap failed with this
  int madvise_error = 0;  // the advice failed with this
  // The header block at the start of the file, parsed once for the
  // length check and for the object; offset 0 when there is no block.
  uint64_t offset = 0;
  HEADER* header = nullptr;
  StoredFacts facts;
};

// Largest file whose pages the mapping reads in at once.
constexpr uint64_t POPULATE_MAX = 1024 * 1024;

void stored_file_read(const char* path, StoredFile* file) {
  Descriptor fd(s_open(path, O_RDONLY, 0));
  if (fd.get() < 0)
    return;
  file->length = file_length(fd.get(), path, &file->st);
  if (file->length == 0)
    return;
  file->opened = true;
  // A small object is populated at once: every page is read when it is
  // sent, and faulting them in one by one costs more than the mapping
  // itself. A large one is left to fault in as it goes out, or its first
  // byte would wait for the whole file to be read.
  const int populate = file->length <= POPULATE_MAX ? MAP_POPULATE : 0;
  void* map = mmap(nullptr, file->length, PROT_READ, MAP_SHARED | populate, fd.get(), 0);
  if (map == MAP_FAILED) {
    file->mmap_error = errno;
    return;
  }
  file->map = static_cast<char*>(map);
  if (madvise(map, file->length, MADV_WILLNEED) != 0)
    file->madvise_error = errno;
  // A block longer than a header may be is not parsed anyway: the body
  // need not be searched for its end (the reader's open tells such a file
  // corrupt by itself).
  file->offset =
      stored_header_length(file->map, std::min<uint64_t>(file->length, HEADER_BLOCK_MAX + 1));
  if (file->offset == 0)
    return;
  file->header =
      http_header_parse_response(std::string_view(file->map, static_cast<size_t>(file->offset)));
  file->facts = stored_facts_read(file->header);
}

// Whether the stored header announces a body length that the file does
// not hold. The engine answers a complete object with the length it holds,
// so a file cut short (or grown) behind the journal's back would otherwise
// go out as a whole response. A block that cannot be found or parsed is
// left to the opener's own corruption test.
bool body_length_disagrees(const StoredFile& file) {
  const HEADER* h = file.header;
  return h != nullptr && (h->flags & HEADER_FLAG_LENGTH) && !h->chunked &&
         h->content_length != file.length - file.offset;
}

// Gives up what the file's reading made but the object does not take.
void stored_file_drop(StoredFile* file) {
  if (file->map != nullptr)
    unmap_later(file->map, file->length);
  file->map = nullptr;
  http_header_free(file->header);
  file->header = nullptr;
}

}  // namespace

FileMap CacheSection::file_map(CACHEMAP* obj) {
  char path[PATH_BUFFER];
  if (filename(obj, path, sizeof path) < 0)
    return FileMap::FAILED;
  // The reference and the mark keep the object as it is: the sweep and
  // the journal's replay pass over objects in use, writers do not replace
  // them, and other readers wait for the mark to go.
  obj->mapping = true;
  StoredFile file;
  unlock();
  stored_file_read(path, &file);
  mutex_lock();
  obj->mapping = false;
  pthread_cond_broadcast(&mapped);
  if (file.mmap_error != 0)
    mmap_failed(*this, file.mmap_error);
  // Invalidated meanwhile, or let go by its store in an update.
  if ((obj->flags & CACHE_INVALID) || !(obj->flags & CACHE_DISK) || obj->store == nullptr) {
    stored_file_drop(&file);
    return FileMap::LOST;
  }
  if (!file.opened)
    return FileMap::FAILED;
  Store* store = obj->store;
  obj->mtime = file.st.st_mtime + gmtoffset;
  obj->atime = file.st.st_atime + gmtoffset;
  if (file.length != obj->size) {
    putlog(LOG_ERROR, "cache: file meta information didn't match journaled data");
    bool cut_short = file.length < obj->size;
    if (cut_short)
      store_bytes_sub(store, obj->size - file.length);
    else
      store->bytes += file.length - obj->size;
    obj->size = file.length;
    journal_add(obj);
    // Every kept line was written after the writer completed the object,
    // so a shorter file lost part of its body.
    if (cut_short) {
      stored_file_drop(&file);
      return FileMap::FAILED;
    }
  }
  if (body_length_disagrees(file)) {
    putlog(LOG_ERROR, "cache: stored body does not have its announced length: %s", obj->key);
    stored_file_drop(&file);
    return FileMap::FAILED;
  }
  obj->map = file.map;
  obj->size = file.length;
  obj->maplen = file.length;
  obj->flags |= CACHE_MEM;
  membytes += file.length;
  memobjects++;
  performance_log.set_cache_mmaps_created(1);
  if (file.madvise_error != 0) {
    putlog(LOG_ERROR, "[system: madvise:%d:%s], in %s, cache: unable to create memory map",
           file.madvise_error, strerror(file.madvise_error), "file_map");
    memory_line(*this);
  }
  // The header the reader's open would parse; a complete object's tells
  // the length it holds.
  obj->offset = file.offset;
  http_header_free(obj->header);
  obj->header = file.header;
  obj->facts = std::move(file.facts);
  if (obj->header != nullptr) {
    obj->header->content_length = obj->size - obj->offset;
    obj->header->flags |= HEADER_FLAG_LENGTH;
  }
  return FileMap::MAPPED;
}

// ---------------------------------------------------------------------------
// A stored header replaced after a 304

namespace {

// Writes header and body into a new file beside the object's and puts it
// in the old one's place, so that a crash leaves one whole object or the
// other. The new file, read-only mapped, or null.
char* file_rewrite(const char* path, const std::string& header, const char* body,
                   uint64_t body_len) {
  const std::string fresh = std::string(path) + ".new";
  Descriptor fd(s_open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC, STORE_FILE_MODE));
  if (fd.get() < 0)
    return nullptr;
  const uint64_t length = header.size() + body_len;
  if (!write_all(fd.get(), header.data(), header.size()) ||
      !write_all(fd.get(), body, body_len) || rename(fresh.c_str(), path) != 0) {
    int error = errno;
    putlog(LOG_ERROR, "cache: [%d:%s] failed to rewrite %s", error, strerror(error), path);
    unlink(fresh.c_str());
    return nullptr;
  }
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
  return map == MAP_FAILED ? nullptr : static_cast<char*>(map);
}

char* memory_rewrite(const std::string& header, const char* body, uint64_t body_len) {
  const uint64_t length = header.size() + body_len;
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED)
    return nullptr;
  char* bytes = static_cast<char*>(map);
  memcpy(bytes, header.data(), header.size());
  memcpy(bytes + header.size(), body, body_len);
  return bytes;
}

}  // namespace

bool CacheSection::header_replace(CACHEMAP* obj, const std::string& text) {
  CacheGuard guard(*this);
  if (obj->refcount != 1 || (obj->flags & (CACHE_WRITING | CACHE_INVALID)) ||
      obj->map == nullptr || obj->offset == 0 || obj->offset > obj->size)
    return false;
  const uint64_t body_len = obj->size - obj->offset;
  const char* body = obj->map + obj->offset;
  const bool on_disk = (obj->flags & CACHE_DISK) && obj->store != nullptr;
  char path[PATH_BUFFER];
  if (on_disk && filename(obj, path, sizeof path) < 0)
    return false;
  char* map = on_disk ? file_rewrite(path, text, body, body_len)
                      : memory_rewrite(text, body, body_len);
  if (map == nullptr)
    return false;
  const uint64_t length = text.size() + body_len;
  unmap_later(obj->map, obj->maplen);
  membytes = membytes - std::min(membytes, obj->size) + length;
  if (on_disk) {
    store_bytes_sub(obj->store, obj->size);
    obj->store->bytes += length;
  }
  obj->map = map;
  obj->size = length;
  obj->maplen = length;
  obj->offset = text.size();
  header_set(obj, map, obj->offset);
  if (obj->header != nullptr) {
    obj->header->content_length = body_len;
    obj->header->flags |= HEADER_FLAG_LENGTH;
  }
  md5_compute(obj);
  return true;
}

// ---------------------------------------------------------------------------
// MD5 sums

void CacheSection::md5_compute(CACHEMAP* obj) {
  if (obj->store == nullptr || obj->store->md5 != 1) {
    strcpy(obj->md5, "0");
    return;
  }
  md5_hex(obj->map, obj->map != nullptr ? obj->size : 0, obj->md5);
}

int CacheSection::md5_check(CACHEMAP* obj) {
  if (obj->store == nullptr || obj->store->md5 != 1) {
    strcpy(obj->md5, "0");
    return 1;
  }
  char sum[MD5_HEX_DIGITS + 1];
  md5_hex(obj->map, obj->map != nullptr ? obj->size : 0, sum);
  if (strcmp(obj->md5, "0") == 0) {
    memcpy(obj->md5, sum, sizeof sum);
    return 1;
  }
  if (strcmp(obj->md5, sum) != 0) {
    putlog(LOG_ERROR, "cache: md5 mismatch, expected: %s got: %s", obj->md5, sum);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Touching and the journal

namespace {

// Sets the file's times from the object's (the file keeps system time).
void file_times_set(CacheSection& cache, const CACHEMAP* obj) {
  char path[PATH_BUFFER];
  if (obj->store == nullptr || !(obj->flags & CACHE_DISK) ||
      cache.filename(obj, path, sizeof path) < 0)
    return;
  struct timeval times[2] = {};
  times[0].tv_sec = obj->atime - gmtoffset;
  times[1].tv_sec = obj->mtime - gmtoffset;
  // The times only order the files for an administrator; the journal
  // carries them for the cache itself.
  utimes(path, times);
}

// Opens the store's journal for appending when it is not open; false when
// it cannot be opened.
bool journal_open(Store* store) {
  if (store->journalfd >= 0)
    return true;
  std::string journal = store->path + "/journal";
  int fd = s_open(journal.c_str(), O_RDWR | O_CREAT | O_APPEND, STORE_FILE_MODE);
  if (fd < 0)
    return false;
  putlog(LOG_CACHE, "opened new %s/journal [%d]", store->path.c_str(), fd);
  store->journalfd = fd;
  store->journallines = 0;
  journal_line_end(fd);
  return true;
}

// Lines accesses wait in a batch at most: a bound on the batch's memory and
// on the lines a crash can take with it.
constexpr size_t TOUCH_BATCH = 1024;

}  // namespace

void CacheSection::touch_unlocked(CACHEMAP* obj, int stored) {
  time_t now = cache_now();
  obj->atime = now;
  // A stored time is data the freshness test and the next mapping of the
  // file read back: it is written at once.
  if (stored == 1 || obj->store == nullptr) {
    if (stored == 1)
      obj->mtime = now;
    file_times_set(*this, obj);
    journal_add(obj);
    return;
  }
  if (obj->touchslot < 0) {
    if (touched.empty())
      touchedsince = now;
    obj->touchslot = static_cast<int>(touched.size());
    touched.push_back(obj);
  }
  if (touched.size() >= TOUCH_BATCH || now != touchedsince)
    touches_flush();
}

void CacheSection::touches_flush() {
  std::vector<CACHEMAP*> batch;
  batch.swap(touched);
  for (CACHEMAP* obj : batch)
    obj->touchslot = -1;
  // One write per store: lines of the same store follow each other.
  std::stable_sort(batch.begin(), batch.end(), [](const CACHEMAP* a, const CACHEMAP* b) {
    return std::less<const Store*>()(a->store, b->store);
  });
  std::string lines;
  size_t count = 0;
  for (size_t i = 0; i < batch.size(); i++) {
    CACHEMAP* obj = batch[i];
    char path[PATH_BUFFER];
    if (obj->store != nullptr && (obj->flags & CACHE_DISK) && filename(obj, path, sizeof path) >= 0)
      file_atime_later(path, obj->atime);
    std::string line = journal_line_format(obj);
    if (!line.empty()) {
      lines += line;
      count++;
    }
    bool last_of_store = i + 1 == batch.size() || batch[i + 1]->store != obj->store;
    if (last_of_store && count > 0) {
      journal_append(obj->store, lines, count);
      lines.clear();
      count = 0;
    }
  }
}

void CacheSection::touches_save() {
  CacheGuard guard(*this);
  touches_flush();
}

void CacheSection::touch_forget(CACHEMAP* obj) {
  if (obj->touchslot < 0)
    return;
  CACHEMAP* last = touched.back();
  touched[static_cast<size_t>(obj->touchslot)] = last;
  last->touchslot = obj->touchslot;
  touched.pop_back();
  obj->touchslot = -1;
}

int CacheSection::journal_add(CACHEMAP* obj) {
  Store* store = obj->store;
  if (store == nullptr || store->path.empty())
    return 1;
  if (!journal_open(store))
    return -1;
  std::string line = journal_line_format(obj);
  if (line.empty())
    return 1;
  journal_append(store, line, 1);
  return 1;
}

void CacheSection::journal_append(Store* store, const std::string& lines, size_t count) {
  if (store == nullptr || store->path.empty() || !journal_open(store))
    return;
  ssize_t written = write(store->journalfd, lines.data(), lines.size());
  if (written != static_cast<ssize_t>(lines.size())) {
    int error = written < 0 ? errno : ENOSPC;
    putlog(LOG_ERROR, "[system: write:%d:%s], in %s, cache: failed to write to [%d] %s/journal",
           error, strerror(error), "journal_add", store->journalfd, store->path.c_str());
    // A line written in part is ended by the next open, before anything
    // is appended to it.
    if (written > 0) {
      close(store->journalfd);
      store->journalfd = -1;
    }
  }
  store->journallines += static_cast<unsigned>(count);
  uint64_t threshold = *journallines != 0 ? *journallines : JOURNAL_THRESHOLD_DEFAULT;
  if (store->journallines >= threshold)
    journal_write(store);
}

void CacheSection::journal_write(Store* store) {
  time_t now = cache_now();
  if (store->journaltime != 0 && now < store->journaltime + JOURNAL_REWRITE_HOLD)
    return;
  if (store->path.empty())
    return;
  std::string journal = store->path + "/journal";
  std::string fresh = store->path + "/journal.new";
  int fd = s_open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC, STORE_FILE_MODE);
  if (fd < 0)
    return;
  fchmod(fd, STORE_FILE_MODE);
  FILE* out = fdopen(fd, "w+");
  if (out == nullptr) {
    close(fd);
    return;
  }
  putlog(LOG_CACHE, "writing journal for %s", store->path.c_str());
  for_each_object([&](CACHEMAP* obj) {
    if (obj->store != store)
      return;
    std::string line = journal_line_format(obj);
    if (!line.empty())
      fwrite(line.data(), 1, line.size(), out);
  });
  bool complete = fflush(out) == 0 && !ferror(out) && fsync(fileno(out)) == 0;
  int error = errno;
  fclose(out);
  // Only a complete new journal may replace the old one, which, with the
  // lines appended to it, still describes every object.
  store->journaltime = now;
  if (!complete) {
    putlog(LOG_ERROR, "[system: write:%d:%s], in %s, cache: failed to write to %s", error,
           strerror(error), __func__, fresh.c_str());
    unlink(fresh.c_str());
    return;
  }
  if (store->journalfd >= 0) {
    fsync(store->journalfd);
    close(store->journalfd);
    store->journalfd = -1;
  }
  store->journallines = 0;
  // rename replaces the journal in one step; removing it first would lose
  // it altogether when the rename then fails.
  if (rename(fresh.c_str(), journal.c_str()) != 0) {
    error = errno;
    putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, cache: unable to rename journal for %s",
           error, strerror(error), __func__, store->path.c_str());
    return;
  }
  Descriptor dir(s_open(store->path.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (dir.get() >= 0)
    fsync(dir.get());
}

namespace {

// Reads one line without its newline, keeping at most JOURNAL_LINE_MAX + 1
// bytes of it, so that an overlong line shows as such however long it is.
// False at the end of the file.
bool journal_getline(FILE* in, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = getc_unlocked(in)) != EOF) {
    any = true;
    if (c == '\n')
      return true;
    if (line->size() <= JOURNAL_LINE_MAX)
      line->push_back(static_cast<char>(c));
  }
  return any;
}

void replay_line(CacheSection& cache, Store* store, const JournalLine& line) {
  CACHEMAP* obj = cache.find_unlocked(line.key.c_str());
  if (obj != nullptr) {
    if (obj->refcount > 0)
      return;
    // A mapping holds the object's own bytes; a line of another size
    // describes some other object of that key, and taking its size would
    // serve past the mapping's end.
    if (obj->map != nullptr && obj->size != line.size)
      return;
    if (obj->store != nullptr && obj->store != store) {
      if (line.mtime < obj->mtime)
        return;
      // The store replayed before counted the object when it settled.
      if (obj->flags & CACHE_DISK) {
        obj->store->entries = std::max(0, obj->store->entries - 1);
        store_bytes_sub(obj->store, obj->size);
      }
    }
  } else {
    obj = cache.cachemap_new(false);
    obj->key = xstrdup(line.key.c_str());
    obj->store = store;
    cache.index_add(obj);
  }
  obj->store = store;
  obj->size = line.size;
  obj->flags = static_cast<unsigned>(line.flags);
  obj->atime = line.atime;
  obj->mtime = line.mtime;
  if (line.columns < JOURNAL_COLUMNS_FRESHNESS) {
    obj->minage = obj->maxage = obj->validateage = obj->lmfactor = 0;
    cache.select_refresh(nullptr, obj);
  } else {
    obj->minage = line.minage;
    obj->maxage = line.maxage;
    obj->validateage = line.validateage;
    obj->lmfactor = line.lmfactor;
  }
  if (line.columns < JOURNAL_COLUMNS) {
    strcpy(obj->md5, "0");
  } else if (md5_text_valid(line.md5)) {
    s_strncpy(obj->md5, line.md5.c_str(), sizeof obj->md5);
  } else {
    // A damaged sum cannot vouch for the file, and taking it as "none"
    // would serve the file unchecked: the object is dropped.
    strcpy(obj->md5, "0");
    obj->flags |= CACHE_INVALID;
  }
}

void journal_settle(CacheSection& cache, Store* store) {
  cache.for_each_object([&](CACHEMAP* obj) {
    if (obj->store != store || obj->refcount > 0)
      return;
    obj->flags &= ~REPLAY_CLEARED;
    if (obj->map != nullptr)
      obj->flags |= CACHE_MEM;
    if ((obj->flags & REPLAY_STATE) == CACHE_DISK) {
      store->entries++;
      store->bytes += obj->size;
      return;
    }
    putlog(LOG_DEBUG, "cache: object %s final state was invalid: %d", obj->key,
           static_cast<int>(obj->flags));
    if (obj->map != nullptr)
      cache.mem_delete(obj);
    if (obj->flags & CACHE_DISK) {
      // Counted here so that the deletion's discount leaves the store's
      // totals as they were.
      store->entries++;
      store->bytes += obj->size;
      cache.disk_delete(obj);
    }
    cache.cachemap_free(obj);
  });
}

}  // namespace

void CacheSection::journal_read(Store* store) {
  std::string journal = store->path + "/journal";
  FILE* in = s_fopen(journal.c_str(), "r");
  if (in == nullptr)
    in = s_fopen((journal + ".new").c_str(), "r");
  if (in == nullptr) {
    putlog(LOG_WARNING,
           "cache: journal is missing for store: %s, all cached objects have been lost",
           store->path.c_str());
    return;
  }
  putlog(LOG_DEBUG, "cache: reading journal for store: %s", store->path.c_str());
  std::string text;
  while (journal_getline(in, &text)) {
    if (!text.empty() && text.back() == '\r')
      text.pop_back();
    JournalLine line;
    if (text.size() > JOURNAL_LINE_MAX || !journal_line_parse(text, &line))
      continue;
    replay_line(*this, store, line);
  }
  fclose(in);
  journal_settle(*this, store);
}

// ---------------------------------------------------------------------------
// Deleting files

void CacheSection::disk_delete(CACHEMAP* obj) {
  if (!(obj->flags & CACHE_DISK) || obj->map != nullptr || obj->store == nullptr)
    FATAL();
  Store* store = obj->store;
  char path[PATH_BUFFER];
  if (!store->path.empty() && filename(obj, path, sizeof path) >= 0)
    unlink_list_add(path);
  store_bytes_sub(store, obj->size);
  store->entries = std::max(0, store->entries - 1);
  obj->flags &= ~CACHE_DISK;
}

void CacheSection::unlink_list_add(const std::string& path) {
  MutexGuard lock(unlink_lock);
  unlinkcount++;
  unlink_list.push_back(path);
  pthread_cond_signal(&unlink_cond);
}

void CacheSection::unlink_list_zap(const std::string& path) {
  MutexGuard lock(unlink_lock);
  // Every waiting entry goes: a path can be queued twice (its object's
  // invalidation, then the replay of the invalid line), and the second
  // would remove the new file.
  size_t before = unlink_list.size();
  unlink_list.remove(path);
  unlinkcount = std::max(0, unlinkcount - static_cast<int>(before - unlink_list.size()));
}

void CacheSection::unlink_thread() {
  pthread_mutex_lock(&unlink_lock);
  for (;;) {
    while (unlink_list.empty())
      pthread_cond_wait(&unlink_cond, &unlink_lock);
    std::string path = unlink_list.front();
    int count = unlinkcount;
    bool failed = unlink(path.c_str()) != 0;
    unlink_list.pop_front();
    unlinkcount = std::max(0, unlinkcount - 1);
    pthread_mutex_unlock(&unlink_lock);
    struct timespec pause = {0, UNLINK_PAUSE_NS};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (failed)
      putlog(LOG_DEBUG, "error: cache: failed to delete file (1 of %d) %s", count, path.c_str());
    pthread_mutex_lock(&unlink_lock);
  }
}

void* unlink_thread(void*) {
  cache_section->unlink_thread();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Rebuilding the stores

namespace {

void stores_detach(CacheSection& cache) {
  cache.for_each_object([&](CACHEMAP* obj) {
    if (obj->map != nullptr || obj->refcount > 0) {
      // Still readable from memory, or still held by a user who must not
      // find it freed under him.
      obj->flags &= ~CACHE_DISK;
      obj->store = nullptr;
      return;
    }
    cache.cachemap_free(obj);
  });
}

}  // namespace

void CacheSection::update() {
  // The waiting lines belong to the stores about to be rebuilt.
  touches_flush();
  for (Store& store : stores) {
    if (store.journalfd >= 0) {
      fsync(store.journalfd);
      close(store.journalfd);
      store.journalfd = -1;
    }
  }
  // Objects let go of the old stores before those are destroyed.
  stores_detach(*this);
  rules_rebuild(stores, SUB_STORES);
  rules_rebuild(refreshes, SUB_REFRESHES);
  for (Store& store : stores) {
    store.journalfd = -1;
    store.journaltime = 0;
    if (store.path.empty())
      continue;
    store.bytes = 0;
    store.entries = 0;
    journal_read(&store);
    journal_write(&store);
  }
  // update runs under the section's own lock, taken by the configuration
  // code rather than a CacheGuard; it is rare enough to do its deferred
  // work in place.
  cache_deferred_release();
}
