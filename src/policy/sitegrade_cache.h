// The category scores of the site-category lookup: a memory cache from
// cache key ("host.category.zone") to score, the cache file that keeps
// every score learnt from the DNS across restarts, and the hint files with
// which an administrator seeds scores of his own. Both kinds of file lie
// in the section's hints directory:
//
//   sitegrade.cache   one line per learnt score, base64 of "key\tscore",
//                     appended in the order learnt;
//   *.sitegrade       plain "key<tabs>score" lines.
//
// A key keeps the first score it gets: hint files are read before the
// cache file, so they win over it.
//
// Lock order: the section's own lock first, then either the cache lock or
// the file lock, never one inside the other.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>

constexpr int SITEGRADE_CACHE_BUCKETS = 8111;
// Room for the text of one line of a file (a longer one reads as several).
constexpr size_t SITEGRADE_LINE_ROOM = 1023;
// Room for the path of the cache file and of a hint file.
constexpr size_t SITEGRADE_CACHE_PATH_ROOM = 255;
constexpr size_t SITEGRADE_HINT_PATH_ROOM = 511;

extern const char SITEGRADE_CACHE_FILE[];   // "sitegrade.cache"
extern const char SITEGRADE_HINT_SUFFIX[];  // "sitegrade", after the name's last "."

// The bucket of a key: computed from the bytes as they are, each taken as
// a signed byte, so "a" and "A" normally land in different buckets even
// though keys in a chain compare without regard to case.
int sitegrade_cache_key(int size, const char* key);

struct SITEGRADE_CACHE_NODE {
  SITEGRADE_CACHE_NODE* next;
  std::string key;
  int score;
};

// Buckets of singly linked chains in insertion order. Nodes are never
// removed nor changed while the table lives, so a node found under the
// read lock may be read after it is released.
class SITEGRADE_CACHE_TABLE {
 public:
  // Throws std::bad_alloc when the bucket array cannot be had.
  explicit SITEGRADE_CACHE_TABLE(int size);
  ~SITEGRADE_CACHE_TABLE();
  SITEGRADE_CACHE_TABLE(const SITEGRADE_CACHE_TABLE&) = delete;
  SITEGRADE_CACHE_TABLE& operator=(const SITEGRADE_CACHE_TABLE&) = delete;

  const SITEGRADE_CACHE_NODE* find(const char* key) const;
  // Appends key at the end of its chain unless it is there already.
  bool insert(const char* key, int score);

  const int size;

 private:
  struct FreeDeleter {
    void operator()(SITEGRADE_CACHE_NODE** p) const { free(p); }
  };
  std::unique_ptr<SITEGRADE_CACHE_NODE*[], FreeDeleter> buckets_;
};

// ---------------------------------------------------------------------------
// Line formats

// Base64 steps: up to three bytes (len 1-3) to four characters, "="
// padded; four alphabet characters to three bytes.
void encodeblock(const unsigned char* in, char* out, int len);
void decodeblock(const unsigned char* in, unsigned char* out);
// Decodes one line of the cache file, four characters at a time, skipping
// every character outside the alphabet ("=" and the line end among them).
// The bytes are taken as text, so the result ends at its first zero byte.
// Returns the length of out.
int decode64(const char* text, std::string& out);

// The cache-file line of a score: base64 of "key\tscore", then "\n".
std::string sitegrade_record_encode(const char* key, int score);
// A record is a text of exactly two fields between runs of tabs: the key
// (cut to SITEGRADE_LINE_ROOM characters) and the score, read as strtol
// reads it (the line end after it is ignored). False for any other shape.
bool sitegrade_record_parse(const char* text, std::string& key, int& score);

// ---------------------------------------------------------------------------
// The scores of the one site-category section

class SitegradeCache {
 public:
  // `hintsdir` is the section's option holding the hints directory; it
  // must outlive this object.
  explicit SitegradeCache(const std::string* hintsdir);
  ~SitegradeCache();
  SitegradeCache(const SitegradeCache&) = delete;
  SitegradeCache& operator=(const SitegradeCache&) = delete;

  // Makes the memory cache of SITEGRADE_CACHE_BUCKETS buckets and logs it;
  // 1, or 0 when it cannot be had.
  int cache_init();
  // 1, or -1 (logged) leaving no memory cache. Takes the cache write lock.
  int sitegrade_cache_create(int size);
  // The node of key (compared without regard to case within its bucket),
  // or null, also without a memory cache. Takes the cache read lock.
  const SITEGRADE_CACHE_NODE* sitegrade_cache_search(const char* key) const;
  // Stores a new key: 1; a key already cached keeps its score: 0 (also
  // without a memory cache). Takes the cache write lock.
  int update_sitegrade_cache(const char* key, int score);
  // Appends the score's line to the cache file while it is usable; a
  // failed write closes the file until the next sitegrade_init.
  void sitegrade_dnstofile_insert(const char* key, int score);

  // Loads the hint files and the cache file and opens the cache file,
  // unless it is open already or there is no hints directory. Runs under
  // the section's write lock, so no lookup runs meanwhile.
  void sitegrade_init();
  // Its two steps.
  void sitegrade_filetocache_insert();
  void sitegrade_cache_file_setup();

  bool file_usable() const;

  // The reading of one hint file and of the cache file from a stream
  // already open (and left open): the scores go into the memory cache.
  // The number of records read.
  int hint_stream_load(FILE* f);
  int cache_stream_load(FILE* f);

 private:
  // Reads one hint file into the memory cache.
  void hint_file_load(const std::string& path);
  void cache_file_load(const std::string& path);
  std::string hintsdir_get() const;

  const std::string* hintsdir_;
  std::unique_ptr<SITEGRADE_CACHE_TABLE> table_;
  mutable std::shared_mutex cache_lock_;  // guards table_ and its nodes
  mutable std::shared_mutex file_lock_;   // guards cfd and usable_
  int cfd = -1;
  bool usable_ = false;  // open, and may be written
};
