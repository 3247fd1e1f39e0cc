/*
 * Exercises the life of cached objects through the cache section's own calls: open a key for
 * writing with a response head, add the body, close or invalidate, then open the key again to
 * read. The fixtures build on each other: the base one supplies a new section and connection, and
 * the derived ones add disk stores in a temporary directory or a freshness rule. The pause clock
 * next_cache lies outside the section, so fixtures save it and put it back. Objects are aged by
 * rewriting mtime under the section's lock instead of waiting, and threads appear where a reader
 * must run alongside a writer.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../shipped_definition.h"
#include "cache/cache.h"
#include "engine/core/connection.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "engine/net/socket.h"
#include "runtime/filebuf.h"
#include "runtime/hash.h"

namespace {

const char KEY[] = "http://example.test:80/object";

// Each header line passed in must bring its own CRLF; the CRLF added at the end is the blank line
// that closes the block. With an empty argument the head is 45 bytes long and announces no length.
std::string response_head(const std::string& lines) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + lines + "\r\n";
}

std::string with_length(uint64_t n) {
  return response_head("Content-Length: " + std::to_string(n) + "\r\n");
}

// Bytes that show where each one came from, so that a lost or repeated
// piece cannot go unnoticed.
std::string body_of(size_t n) {
  std::string body(n, '\0');
  // The factor 7 visits 26 different letters before repeating, and i / 251 shifts the sequence by
  // one letter every 251 bytes. Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where the plain
  // sequence would give 'p'.
  for (size_t i = 0; i < n; i++)
    body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

// The mapping holds the head and the body back to back: offset is where the body starts, and size
// counts both. It is read without the lock, so use this on objects that nobody is adding to.
std::string stored_body(const CACHEMAP* obj) {
  return std::string(obj->map + obj->offset, obj->size - obj->offset);
}

// Reads exactly n bytes from fd, or fewer when the peer stops sending for
// a long time (the test then fails on the comparison, not by hanging).
std::string read_exactly(int fd, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0)
      break;
    // The read is capped at what is still wanted, so that bytes of the next piece stay in the
    // socket for the next call.
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0)
      break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

class CacheObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is shared by the whole process, so a test that moves it would otherwise change
    // what later tests can cache.
    saved_next_cache_ = next_cache_get();
    // Past the start pause, so that everything cacheable is cached.
    next_cache_set(cache_now() - 1000);
    cache_.globals.at(2).load_text("64M");
    conn_ = connection_new();
  }

  void TearDown() override {
    connection_free(conn_);
    next_cache_set(saved_next_cache_);
  }

  // Options are addressed by their position in the definition. The tests use 0 for caching on or
  // off, 2 and 3 for the memory size and the free extra, 4 and 5 for the minimum and maximum
  // object size, and 9 for the store policy. Reordering the definition would aim these calls at
  // other options.
  void set_option(int index, const std::string& text) { cache_.globals.at(index).load_text(text); }

  // Opens key for writing with head and adds body in pieces of `piece`.
  CACHEMAP* write_open(const char* key, const std::string& head, const std::string& body,
                       size_t piece, unsigned flags = CACHE_WRITING) {
    CACHEMAP* obj = cache_.cache_open(conn_, key, head.c_str(), flags);
    if (obj == nullptr)
      return nullptr;
    for (size_t at = 0; at < body.size(); at += piece) {
      const size_t n = std::min(piece, body.size() - at);
      EXPECT_EQ(cache_.add(obj, body.data() + at, n), static_cast<int64_t>(n));
    }
    // The object is still open for writing. The caller has to end that with cache_close or
    // invalidate; until then another writer of the key is refused.
    return obj;
  }

  // The writer's reference is already given up when this returns. The pointer is usable because
  // the section keeps the object stored, so do not rely on it after the object was dropped or
  // replaced.
  CACHEMAP* store_complete(const char* key, const std::string& head, const std::string& body,
                           unsigned flags = CACHE_WRITING) {
    CACHEMAP* obj = write_open(key, head, body, 4096, flags);
    if (obj != nullptr)
      cache_.cache_close(obj, true);
    return obj;
  }

  // Declared before cache_, so it is constructed first and outlives the section.
  ShippedDefinition definition_;
  CacheSection cache_;
  CONNECTION_T* conn_ = nullptr;
  time_t saved_next_cache_ = 0;
};

// --- cacheable and cacheable2 ------------------------------------------------

struct CacheableCase {
  const char* name;
  const char* block;
  // Chooses the parser for the block: true for a request, false for a response.
  bool request;
  bool cacheable;
};

// The Cache-Control rows pin down how directives are matched: case and surrounding spaces do not
// matter, an argument as in private="Set-Cookie" is accepted, and names compare whole, so
// x-private-thing is not private. A no-cache response may be stored; the plain GET table further
// down shows that it is not served from there without asking.
const CacheableCase CACHEABLE_CASES[] = {
    {"plain GET", "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n", true, true},
    {"get in lower case", "get http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n", true, true},
    {"POST", "POST http://h.test/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false},
    {"HEAD", "HEAD http://h.test/ HTTP/1.1\r\n\r\n", true, false},
    {"origin form", "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", true, false},
    {"Authorization", "GET http://h.test/ HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n", true,
     false},
    {"Range", "GET http://h.test/ HTTP/1.1\r\nRange: bytes=0-10\r\n\r\n", true, false},
    {"user anonymous", "GET ftp://anonymous@h.test/f HTTP/1.1\r\n\r\n", true, true},
    {"user ANONYMOUS", "GET ftp://ANONYMOUS:me@h.test/f HTTP/1.1\r\n\r\n", true, true},
    {"other user", "GET ftp://bob:pw@h.test/f HTTP/1.1\r\n\r\n", true, false},
    {"200", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, true},
    {"404", "HTTP/1.1 404 Not Found\r\n\r\n", false, false},
    {"206", "HTTP/1.1 206 Partial Content\r\n\r\n", false, false},
    {"private", "HTTP/1.1 200 OK\r\nCache-Control: private\r\n\r\n", false, false},
    {"Private among others", "HTTP/1.1 200 OK\r\nCache-Control: max-age=60,  Private \r\n\r\n",
     false, false},
    {"private with fields", "HTTP/1.1 200 OK\r\nCache-Control: private=\"Set-Cookie\"\r\n\r\n",
     false, false},
    {"no-store", "HTTP/1.1 200 OK\r\nCache-Control: public, no-store\r\n\r\n", false, false},
    {"no-cache keeps", "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n\r\n", false, true},
    {"public", "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=3600\r\n\r\n", false, true},
    {"a longer name", "HTTP/1.1 200 OK\r\nCache-Control: x-private-thing\r\n\r\n", false, true},
};

class CacheCacheable : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = next_cache_get(); }
  void TearDown() override { next_cache_set(saved_); }
  time_t saved_ = 0;
};

TEST_F(CacheCacheable, Table) {
  // The pause ended at now - 1000 + 120, so cacheable has no refusal of its own to add and must
  // agree with cacheable2 on each row.
  next_cache_set(cache_now() - 1000);
  for (const CacheableCase& c : CACHEABLE_CASES) {
    HEADER* h = c.request ? http_header_parse_request(c.block) : http_header_parse_response(c.block);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(cacheable2(h), c.cacheable) << c.name;
    EXPECT_EQ(cacheable(h), c.cacheable) << c.name;
    http_header_free(h);
  }
  EXPECT_FALSE(cacheable(nullptr));
  EXPECT_FALSE(cacheable2(nullptr));
}

TEST_F(CacheCacheable, NothingDuringThePause) {
  HEADER* h = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_NE(h, nullptr);
  // Refused while the clock is before next_cache + 120.
  next_cache_set(cache_now() - 60);
  EXPECT_FALSE(cacheable(h));
  // cacheable2 judges the header alone and does not look at the clock. With next_cache at now - 60
  // the pause lasts until now + 60, which stops cacheable but not this call.
  EXPECT_TRUE(cacheable2(h));
  next_cache_set(cache_now() + 1000);
  EXPECT_FALSE(cacheable(h));
  // The pause now ended at now - 200 + 120 = now - 80, so the same header is accepted again.
  next_cache_set(cache_now() - 200);
  EXPECT_TRUE(cacheable(h));
  EXPECT_EQ(next_cache, next_cache_get());
  http_header_free(h);
}

// --- Writing and reading back ------------------------------------------------

TEST_F(CacheObjects, RoundTripAcrossMappingSteps) {
  // Larger than the 65536 bytes that an object of unknown length is mapped with at first, so that
  // mapping has to grow during the writes, while the object with a length is mapped in full from
  // the start.
  const std::string body = body_of(150000);
  struct {
    const char* key;
    std::string head;
  } cases[] = {
      {"http://example.test:80/with-length", with_length(body.size())},
      {"http://example.test:80/without-length", response_head("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CACHEMAP* w = cache_.cache_open(conn_, c.key, c.head.c_str(), CACHE_WRITING);
    ASSERT_NE(w, nullptr);
    // Opening for writing has already stored the head: offset marks its end, and size starts there
    // because no body byte has arrived.
    EXPECT_EQ(w->offset, c.head.size());
    EXPECT_EQ(w->size, c.head.size());
    EXPECT_TRUE(w->flags & CACHE_WRITING);
    EXPECT_TRUE(w->flags & CACHE_MEM);
    if (w->header->flags & HEADER_FLAG_LENGTH)
      EXPECT_EQ(w->maplen, c.head.size() + body.size());  // mapped at once
    else
      EXPECT_EQ(w->maplen, 65536u);
    // Pieces of 10000 do not line up with the mapping. Without a length the head takes 45 bytes,
    // so the seventh piece covers bytes 60045 to 70045 and straddles the end of the first 65536.
    for (size_t at = 0; at < body.size(); at += 10000) {
      const size_t n = std::min<size_t>(10000, body.size() - at);
      ASSERT_EQ(cache_.add(w, body.data() + at, n), static_cast<int64_t>(n));
    }
    EXPECT_EQ(w->size, c.head.size() + body.size());
    cache_.cache_close(w, true);
    EXPECT_FALSE(w->flags & CACHE_WRITING);
    EXPECT_EQ(w->maplen, w->size);  // shrunk to the object
    EXPECT_EQ(w->refcount, 0);

    CACHEMAP* r = cache_.cache_open(nullptr, c.key, nullptr, 0);
    // The reader is given the very object that was written, not a copy, and holds one reference to
    // it.
    ASSERT_EQ(r, w);
    EXPECT_EQ(r->refcount, 1);
    EXPECT_EQ(r->offset, c.head.size());
    EXPECT_EQ(std::string(r->map, r->offset), c.head);
    EXPECT_EQ(stored_body(r), body);
    // This holds for the object stored without a Content-Length too: once it is complete, its
    // header carries the size of the body.
    EXPECT_EQ(r->header->content_length, body.size());
    // The caller owns what both read calls return: the Filebuf is released with delete, the header
    // text with free.
    Filebuf* fb = cache_.read_filebuf(r);
    EXPECT_EQ(std::string(fb->data, fb->size), body);
    delete fb;
    char* text = cache_.header_text(r);
    EXPECT_EQ(std::string(text), c.head);
    free(text);
    cache_.cache_close(r, false);
    EXPECT_TRUE(cache_.exists(c.key));
  }
  EXPECT_EQ(cache_.memobjects, 2);
  // The memory count covers whole objects, heads included, and adds up over both keys.
  EXPECT_EQ(cache_.membytes, 2 * body.size() + cases[0].head.size() + cases[1].head.size());
}

TEST_F(CacheObjects, ReaderFindsAHeaderItMustParseItself) {
  // As after the stored header was released: the reader finds the block's
  // end in the mapping and parses it again.
  const std::string head = with_length(5);
  CACHEMAP* w = store_complete(KEY, head, "hello");
  ASSERT_NE(w, nullptr);
  {
    // Fields of a stored object are changed under the section's lock. The header pointer must
    // become null together with the free, or the next open would use released memory.
    SectionMutexGuard guard(cache_);
    http_header_free(w->header);
    w->header = nullptr;
    w->offset = 0;
  }
  CACHEMAP* r = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->offset, head.size());
  EXPECT_EQ(stored_body(r), "hello");
  cache_.cache_close(r, false);
}

TEST_F(CacheObjects, RefusedOpens) {
  const std::string head = with_length(3);
  // Caching off.
  set_option(0, "false");
  EXPECT_EQ(cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING), nullptr);
  // Each condition is put back before the next one is tried, so that a refusal can have one cause.
  set_option(0, "true");
  // A writer whose request goes to a CARP parent.
  conn_->flags |= CONN_CARP;
  EXPECT_EQ(cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING), nullptr);
  conn_->flags &= ~CONN_CARP;
  // A reader of a key nobody stored.
  EXPECT_EQ(cache_.cache_open(nullptr, KEY, nullptr, 0), nullptr);
  // A response that a shared cache must not keep.
  const std::string priv = response_head("Cache-Control: private\r\n");
  EXPECT_EQ(cache_.cache_open(conn_, KEY, priv.c_str(), CACHE_WRITING), nullptr);
  EXPECT_EQ(cache_.cache_open(conn_, KEY, "HTTP/1.1 404 Not Found\r\n\r\n", CACHE_WRITING),
            nullptr);
  // A refused open must leave nothing behind, neither an entry for the key nor a counted object.
  EXPECT_FALSE(cache_.exists(KEY));
  EXPECT_EQ(cache_.memobjects, 0);
}

TEST_F(CacheObjects, SecondWriterGetsNothingWhileTheFirstHoldsIt) {
  const std::string head = with_length(4);
  CACHEMAP* first = cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(first, nullptr);
  // The second writer is turned away at once and does not wait for the first one to finish.
  EXPECT_EQ(cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING), nullptr);
  ASSERT_EQ(cache_.add(first, "abcd", 4), 4);
  cache_.cache_close(first, true);
  // Idle and not prefetched: a new writer replaces it.
  CACHEMAP* second = cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->flags & CACHE_WRITING);
  // The size is that of the head alone: the four bytes of the replaced object are gone, and the
  // new body starts from nothing.
  EXPECT_EQ(second->size, head.size());
  EXPECT_EQ(cache_.memobjects, 1);
  // Invalidating gives up the caller's reference as a close does, so no cache_close follows it.
  cache_.invalidate(second);
  EXPECT_FALSE(cache_.exists(KEY));
  EXPECT_EQ(cache_.memobjects, 0);
  EXPECT_EQ(cache_.membytes, 0u);
}

TEST_F(CacheObjects, PrefetchedObjectIsKeptForTheWindow) {
  const std::string head = with_length(2);
  CACHEMAP* obj = store_complete(KEY, head, "ok", CACHE_WRITING | CACHE_PREFETCHED);
  ASSERT_NE(obj, nullptr);
  // Nobody holds the object any more, and a plain one would be replaced here; the prefetched flag
  // together with its young age protects it.
  EXPECT_EQ(cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING), nullptr);
  EXPECT_TRUE(cache_.exists(KEY));
  {
    SectionMutexGuard guard(cache_);
    obj->mtime = cache_now() - 61;  // the window is 60 seconds
  }
  CACHEMAP* again = cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(again, nullptr);
  // The replacement starts with its own flags and does not inherit the protection of the object it
  // replaced.
  EXPECT_FALSE(again->flags & CACHE_PREFETCHED);
  cache_.cache_close(again, true);
}

TEST_F(CacheObjects, MaximumSize) {
  set_option(5, "1000");
  const std::string big = with_length(5000);
  // Announced too large: not cached.
  EXPECT_EQ(cache_.cache_open(conn_, KEY, big.c_str(), CACHE_WRITING), nullptr);
  EXPECT_FALSE(cache_.exists(KEY));

  // Unless forced.
  const std::string body = body_of(5000);
  CACHEMAP* forced = write_open(KEY, big, body, 1000, CACHE_WRITING | CACHE_FORCE);
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(forced->size, big.size() + body.size());
  cache_.cache_close(forced, true);
  EXPECT_TRUE(cache_.exists(KEY));
  // The open is there to obtain the reference that invalidate gives up; it clears the key for the
  // next part.
  cache_.invalidate(cache_.cache_open(nullptr, KEY, nullptr, 0));

  // Without a length: dropped as soon as the size passes the maximum.
  const std::string head = response_head("");
  CACHEMAP* w = cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(w, nullptr);
  const std::string piece(300, 'x');
  int64_t r = 0;
  int adds = 0;
  // The 45-byte head and three pieces make 945 bytes, and a fourth piece would make 1245, so at
  // most three adds can succeed under the maximum of 1000.
  while ((r = cache_.add(w, piece.data(), piece.size())) > 0)
    adds++;
  EXPECT_EQ(r, -1);
  EXPECT_EQ(static_cast<uint64_t>(head.size() + adds * piece.size()) <= 1000, true);
  EXPECT_TRUE(w->flags & CACHE_INVALID);
  EXPECT_FALSE(w->flags & CACHE_WRITING);
  // The object stays dropped, and nobody else gets it meanwhile.
  EXPECT_EQ(cache_.add(w, piece.data(), piece.size()), -1);
  EXPECT_EQ(cache_.cache_open(nullptr, KEY, nullptr, 0), nullptr);
  // A failed add does not release the writer's reference. The writer still has to close, and that
  // close removes the object even though it reports a complete transfer.
  EXPECT_EQ(w->refcount, 1);
  cache_.cache_close(w, true);
  EXPECT_FALSE(cache_.exists(KEY));
  EXPECT_EQ(cache_.membytes, 0u);
}

TEST_F(CacheObjects, MinimumSizeIsTestedAtTheWritersClose) {
  set_option(4, "1000");
  const std::string head = response_head("");
  struct {
    const char* key;
    size_t body;
    bool kept;
  } cases[] = {
      {"http://example.test:80/small", 10, false},
      {"http://example.test:80/large", 2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Pieces far below the minimum are taken while the body arrives.
    CACHEMAP* w = write_open(c.key, head, body_of(c.body), 5);
    ASSERT_NE(w, nullptr);
    // While it is being written even the small object exists, since its final size is unknown. At
    // the close it has 45 + 10 = 55 bytes, below the minimum of 1000, and is dropped; the large
    // one has 2045 and stays.
    EXPECT_TRUE(cache_.exists(c.key));
    cache_.cache_close(w, true);
    EXPECT_EQ(cache_.exists(c.key), c.kept);
  }
}

TEST_F(CacheObjects, RefcountOfALoneAskerMarksTheObjectInvalid) {
  const std::string head = with_length(3);
  CACHEMAP* w = cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(w, nullptr);
  CACHEMAP* r = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_EQ(r, w);
  // The writer and the reader each hold a reference. With two holders, asking for the count
  // changes nothing.
  EXPECT_EQ(cache_.refcount(w), 2);
  EXPECT_FALSE(cache_.flag_get(w) & CACHE_INVALID);
  cache_.cache_close(r, false);
  // The question itself has the side effect: when the asker is the one holder left, refcount sets
  // CACHE_INVALID, as the next check sees. Do not call it just to look at the number.
  EXPECT_EQ(cache_.refcount(w), 1);
  EXPECT_TRUE(cache_.flag_get(w) & CACHE_INVALID);
  // The mark outweighs the success reported here, so the object is dropped and not kept.
  cache_.cache_close(w, true);
  EXPECT_FALSE(cache_.exists(KEY));
}

TEST_F(CacheObjects, DiscardObjectIsNotServedAfterSixtySeconds) {
  const std::string head = response_head("");
  const unsigned flags = CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE;
  CACHEMAP* obj = store_complete(KEY, head, "buffered", flags);
  ASSERT_NE(obj, nullptr);
  CACHEMAP* young = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_EQ(young, obj);
  cache_.cache_close(young, false);
  {
    SectionMutexGuard guard(cache_);
    obj->mtime = cache_now() - 61;
  }
  // The reading open that refuses the aged object also removes it, since nobody holds it any more.
  EXPECT_EQ(cache_.cache_open(nullptr, KEY, nullptr, 0), nullptr);
  EXPECT_FALSE(cache_.exists(KEY));
}

// Names come out in a fixed order whatever the order in which the flags were combined, and
// CACHE_CONDVAR has no name, so that flag on its own gives an empty text.
TEST_F(CacheObjects, FlagString) {
  struct {
    unsigned flags;
    const char* text;
  } cases[] = {
      {0, ""},
      {CACHE_CONDVAR, ""},
      {CACHE_WRITING, "CACHE_WRITING"},
      {CACHE_MEM | CACHE_WRITING | CACHE_CONDVAR, "CACHE_WRITING, CACHE_MEM"},
      {CACHE_FORCE | CACHE_DISCARD | CACHE_DISK | CACHE_EXPIRED,
       "CACHE_EXPIRED, CACHE_DISK, CACHE_DISCARD, CACHE_FORCE"},
      {0x3fff,
       "CACHE_WRITING, CACHE_INVALID, CACHE_EXPIRED, CACHE_VALIDATE, CACHE_PREFETCHED, "
       "CACHE_VIOLATION, CACHE_OFFLINE, CACHE_DISK, CACHE_MEM, CACHE_CLEAN, CACHE_BUFFERWAIT, "
       "CACHE_DISCARD, CACHE_FORCE"},
  };
  for (const auto& c : cases) {
    CACHEMAP obj;
    obj.flags = c.flags;
    // The text is allocated for the caller, who must free it.
    char* text = cache_.flag_string(&obj);
    EXPECT_STREQ(text, c.text);
    free(text);
  }
}

TEST_F(CacheObjects, FlagsSetAndUnset) {
  CACHEMAP* w = cache_.cache_open(conn_, KEY, with_length(1).c_str(), CACHE_WRITING);
  ASSERT_NE(w, nullptr);
  const unsigned before = cache_.flag_get(w);
  // Both calls return the flags as they are after the change, not before it.
  EXPECT_EQ(cache_.flag_set(w, CACHE_CLEAN), before | CACHE_CLEAN);
  EXPECT_EQ(cache_.flag_unset(w, CACHE_CLEAN), before);
  EXPECT_EQ(cache_.mtime_get(w), w->mtime);
  cache_.invalidate(w);
}

TEST_F(CacheObjects, ReaderWaitsForTheWriterAndGetsEveryByte) {
  const std::string head = response_head("");
  const std::string body = body_of(300000);
  // The reader will start with 1000 of the 300000 bytes present, so it has to wait for the rest,
  // and the mapping grows beyond its first 65536 bytes in the meantime.
  CACHEMAP* w = write_open(KEY, head, body.substr(0, 1000), 1000);
  ASSERT_NE(w, nullptr);
  CACHEMAP* r = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_EQ(r, w);
  std::string got;
  std::thread reader([&] {
    Filebuf* fb = cache_.read_filebuf(r);
    // A std::string must not be assigned from a null pointer, so a Filebuf without data is read as
    // empty text.
    got.assign(fb->data != nullptr ? fb->data : "", fb->size);
    delete fb;
    cache_.cache_close(r, false);
  });
  for (size_t at = 1000; at < body.size(); at += 7000) {
    const size_t n = std::min<size_t>(7000, body.size() - at);
    ASSERT_EQ(cache_.add(w, body.data() + at, n), static_cast<int64_t>(n));
  }
  // The close must come before the join: the reader returns once the writer has ended, so joining
  // first would wait forever.
  cache_.cache_close(w, true);
  reader.join();
  EXPECT_EQ(got.size(), body.size());
  // Compared through EXPECT_TRUE so that a mismatch does not print two texts of 300000 bytes.
  EXPECT_TRUE(got == body);
}

TEST_F(CacheObjects, WaitingReaderIsReleasedWhenTheWriterFails) {
  const std::string head = response_head("");
  CACHEMAP* w = write_open(KEY, head, "part", 4);
  ASSERT_NE(w, nullptr);
  CACHEMAP* r = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_EQ(r, w);
  std::string got;
  std::thread reader([&] {
    Filebuf* fb = cache_.read_filebuf(r);
    got.assign(fb->data != nullptr ? fb->data : "", fb->size);
    delete fb;
    cache_.cache_close(r, false);
  });
  // A failed transfer: the engine invalidates instead of closing.
  cache_.invalidate(w);
  reader.join();
  // The reader is handed what had arrived before the failure. Its own close then gives up the last
  // reference, which is what removes the object.
  EXPECT_EQ(got, "part");
  EXPECT_FALSE(cache_.exists(KEY));
  EXPECT_EQ(cache_.memobjects, 0);
}

TEST_F(CacheObjects, SendStreamsAnObjectBeingWritten) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The connection sends to one end of the socket pair, and the test reads the other end as the
  // client would.
  conn_->client = new Socket(sv[0]);
  const std::string head = response_head("");
  const std::string body = body_of(200000);
  const size_t piece = 20000;
  CACHEMAP* w = write_open(KEY, head, body.substr(0, piece), piece);
  ASSERT_NE(w, nullptr);
  CACHEMAP* r = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_EQ(r, w);
  // Written by the sending threads and read after each join, which puts the accesses in order.
  int64_t sent = 0;
  std::thread sender([&] { sent = cache_.send(r, conn_, 0); });
  // Each piece is added only after the previous one came out of the
  // socket: the reader streams while the object is still being written.
  std::string got = read_exactly(sv[1], piece);
  for (size_t at = piece; at < body.size(); at += piece) {
    ASSERT_EQ(cache_.add(w, body.data() + at, piece), static_cast<int64_t>(piece));
    got += read_exactly(sv[1], piece);
  }
  // The sender keeps waiting for more of the body until the writer closes, so this has to precede
  // the join.
  cache_.cache_close(w, true);
  sender.join();
  // The result counts body bytes. The stored head is not sent, as the comparison of the received
  // text confirms.
  EXPECT_EQ(sent, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(got == body);

  // A complete object goes out in one piece.
  std::thread complete([&] { sent = cache_.send(r, conn_, 0); });
  // The sending runs in a thread of its own because 200000 bytes need not fit into the socket's
  // buffer; sending and reading in one thread could block for good.
  EXPECT_TRUE(read_exactly(sv[1], body.size()) == body);
  complete.join();
  EXPECT_EQ(sent, static_cast<int64_t>(body.size()));
  // The server side is not connected.
  EXPECT_EQ(cache_.send(r, conn_, 1), -1);
  cache_.cache_close(r, false);
  delete conn_->client;
  // The connection is freed later in TearDown and must not be left pointing at the deleted socket.
  conn_->client = nullptr;
  close(sv[1]);
}

TEST_F(CacheObjects, InvalidatedWhileReadersHoldIt) {
  const std::string head = with_length(6);
  ASSERT_NE(store_complete(KEY, head, "stored"), nullptr);
  CACHEMAP* a = cache_.cache_open(nullptr, KEY, nullptr, 0);
  CACHEMAP* b = cache_.cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a, b);
  // Both opens returned the same object, so two references are held on it.
  EXPECT_EQ(a->refcount, 2);
  cache_.invalidate(a);
  // Still there for the remaining reader, but for nobody new.
  EXPECT_TRUE(cache_.exists(KEY));
  EXPECT_EQ(b->refcount, 1);
  EXPECT_TRUE(b->flags & CACHE_INVALID);
  // The mapping stays readable for the remaining holder; the object's memory goes with the last
  // close.
  EXPECT_EQ(stored_body(b), "stored");
  EXPECT_EQ(cache_.cache_open(nullptr, KEY, nullptr, 0), nullptr);
  // A new writer cannot take over the key either while the invalid object is still held.
  EXPECT_EQ(cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING), nullptr);
  cache_.cache_close(b, false);
  EXPECT_FALSE(cache_.exists(KEY));
  EXPECT_EQ(cache_.memobjects, 0);
  EXPECT_EQ(cache_.membytes, 0u);
  // Now the key is free for a new object.
  CACHEMAP* again = cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(again, nullptr);
  cache_.invalidate(again);
}

TEST_F(CacheObjects, SendStatusSetsTheDownloadVariables) {
  const std::string head = with_length(100000);
  CACHEMAP* w = write_open(KEY, head, body_of(1234), 1234);
  ASSERT_NE(w, nullptr);
  cache_.send_status(conn_, w);
  // TRANSFERRED counts the body bytes received so far, without the head. SIZE below comes from the
  // announced Content-Length, not from what has arrived.
  EXPECT_EQ(conn_->variables["TRANSFERRED"], "1234");
  EXPECT_EQ(conn_->variables["SIZE"], "100000");
  EXPECT_EQ(conn_->variables["MTIME"], std::to_string(w->mtime));
  cache_.invalidate(w);
}

TEST_F(CacheObjects, ShortMemorySuspendsCachingSoonAfterASweep) {
  // Free extra above the memory size leaves no headroom at all; it must not
  // wrap into a huge one.
  set_option(2, "1M");
  set_option(3, "2M");
  EXPECT_EQ(cache_.cleanstate, 0);
  // The open finds memory in use within the interval after the last sweep
  // (the section's construction): caching pauses until a sweep may run.
  CACHEMAP* w = cache_.cache_open(conn_, KEY, with_length(10).c_str(), CACHE_WRITING);
  // The open that notices the shortage still succeeds; the pause applies to what comes after it.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(cache_.cleanstate, 3);
  // The pause is counted from the last sweep and not from now, so the expected value does not
  // depend on how long the test takes. With an overload_factor of 1 it would be lastclean + 210.
  EXPECT_EQ(next_cache_get(), cache_.lastclean + 30 + 120 + 60 * overload_factor);
  cache_.invalidate(w);
}

TEST_F(CacheObjects, FreshnessRuleThatKeepsNothing) {
  // Subsection 1 describes a freshness rule, and its fields are addressed by position like the
  // options.
  Item rule(cache_.subsections.at(1), nullptr);
  rule.fields.at(3).load_text("false");  // cache
  rule.fields.at(5).load_text("777");    // maxage
  cache_.refreshes.emplace_back(rule);
  const std::string head = with_length(2);
  // The response itself may be cached; the rule alone refuses it.
  EXPECT_EQ(cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING), nullptr);
  EXPECT_FALSE(cache_.exists(KEY));
  // A forced buffer is kept whatever the rule says, and takes its ages.
  CACHEMAP* forced = cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING | CACHE_FORCE);
  ASSERT_NE(forced, nullptr);
  EXPECT_FALSE(forced->flags & CACHE_INVALID);
  EXPECT_EQ(forced->maxage, 777u);
  cache_.invalidate(forced);
}

TEST_F(CacheObjects, IndexChainsKeepEveryKey) {
  // Four keys of one bucket, the first four found among numbered ones:
  // removing the head, a middle and the tail of the chain must leave the
  // others reachable.
  std::map<int, std::vector<std::string>> by_bucket;
  std::vector<std::string> keys;
  // The loop is sure to end: once each bucket holds three keys, the next key makes a fourth
  // somewhere.
  for (int n = 0; keys.empty(); n++) {
    std::string key = "http://h.test:80/" + std::to_string(n);
    std::vector<std::string>& same = by_bucket[CacheSection::bucket(key.c_str())];
    same.push_back(key);
    if (same.size() == 4)
      keys = same;
  }
  const int bucket = CacheSection::bucket(keys[0].c_str());
  const std::string head = with_length(1);
  std::vector<CACHEMAP*> objs;
  for (const std::string& key : keys) {
    CACHEMAP* obj = store_complete(key.c_str(), head, "x");
    ASSERT_NE(obj, nullptr);
    objs.push_back(obj);
  }
  // Chain order is insertion order.
  CacheNode* n = cache_.cachemaplist[bucket];
  for (CACHEMAP* obj : objs) {
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->obj, obj);
    n = n->next;
  }
  // From the chain 0, 1, 2, 3 this takes the head, leaving 1, 2, 3; then the middle, leaving 1, 3;
  // then the tail, leaving 1. invalidate_unlocked expects the caller to hold the section's lock,
  // hence the guard.
  for (int i : {0, 2, 3}) {
    SectionMutexGuard guard(cache_);
    cache_.invalidate_unlocked(objs[i]);
  }
  for (size_t i = 0; i < keys.size(); i++)
    EXPECT_EQ(cache_.exists(keys[i].c_str()), i == 1) << keys[i];
  std::string upper = keys[1];
  upper.replace(0, 4, "HTTP");
  EXPECT_FALSE(cache_.exists(upper.c_str()));  // keys compare exactly
  // The surviving node is head and tail at once, so a link left over from a removed neighbour
  // would show here.
  ASSERT_NE(cache_.cachemaplist[bucket], nullptr);
  EXPECT_EQ(cache_.cachemaplist[bucket]->prev, nullptr);
  EXPECT_EQ(cache_.cachemaplist[bucket]->next, nullptr);
}


// --- Disk stores -------------------------------------------------------------

class CacheStores : public CacheObjects {
 protected:
  void SetUp() override {
    CacheObjects::SetUp();
    // A writable array, because mkdtemp puts the name it chose over the X characters in place.
    char templ[] = "/tmp/kestrune-objects-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
  }

  void TearDown() override {
    CacheObjects::TearDown();
    std::filesystem::remove_all(root_);
  }

  // A store rule with run-time figures set as a test wants them.
  Store& store_add(const std::string& name, uint64_t size, uint64_t bytes,
                   const std::string& profiles = "", bool enabled = true) {
    // Subsection 0 describes a store; the fields set are, by position, 0 enabled, 2 the profiles,
    // 3 the directory and 4 the size.
    Item item(cache_.subsections.at(0), nullptr);
    item.fields.at(0).load_text(enabled ? "true" : "false");
    item.fields.at(2).load_text(profiles);
    item.fields.at(3).load_text(root_ + "/" + name);
    item.fields.at(4).load_text(std::to_string(size));
    cache_.stores.emplace_back(item);
    std::filesystem::create_directories(root_ + "/" + name);
    // Callers keep this reference across further calls, which relies on cache_.stores not moving
    // its elements as it grows. The byte count is a running figure and not a setting, so it is
    // written to the store and not to the item.
    Store& store = cache_.stores.back();
    store.bytes = bytes;
    return store;
  }

  std::string root_;
};

TEST_F(CacheStores, StoreChoiceByPolicy) {
  Store& a = store_add("a", 1000, 100);  // 10 % used
  Store& b = store_add("b", 100, 50);    // fewest bytes, 50 % used
  // This store and the next have 0 bytes and would win under either measuring policy if they were
  // eligible. One is disabled, the other belongs to a profile the connection does not have.
  store_add("off", 1000, 0, "", false);
  store_add("elsewhere", 1000, 0, "other");
  Store& full = store_add("full", 1000, 2000);
  struct {
    const char* policy;
    const Store* pick;
  } cases[] = {{"fewest-bytes", &b}, {"lowest-percentage", &a}, {"memory-only", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    set_option(9, c.policy);
    // Cleared for each policy, so that each choice has to mark the store again with its 2000 bytes
    // against a size of 1000.
    full.diskfull = false;
    CACHEMAP obj;
    {
      SectionMutexGuard guard(cache_);
      cache_.select_store(conn_, &obj);
    }
    EXPECT_EQ(obj.store, c.pick);
    // Over its size: marked full, whichever store was chosen.
    EXPECT_TRUE(full.diskfull);
  }
  // Equal figures: the earlier store.
  set_option(9, "fewest-bytes");
  // Both candidates now hold 100 bytes, so the order in which they were added decides.
  b.bytes = 100;
  CACHEMAP obj;
  {
    SectionMutexGuard guard(cache_);
    cache_.select_store(conn_, &obj);
  }
  EXPECT_EQ(obj.store, &a);
}

TEST_F(CacheStores, ObjectIsDroppedWhenTheFileCannotGrow) {
  set_option(9, "fewest-bytes");
  store_add("s", 1u << 30, 0);
  // The file may not grow past 100000 bytes: the reservation ahead of the
  // mapping fails, and the object must be dropped instead of the process
  // dying on a page the disk cannot back.
  struct sigaction ignore {}, saved_action {};
  // Writing past the file size limit raises SIGXFSZ, whose default action ends the process; when
  // it is ignored, the call fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved_action);
  rlimit saved_limit {};
  getrlimit(RLIMIT_FSIZE, &saved_limit);
  rlimit limit = saved_limit;
  // Lowering the soft limit alone lets the process raise it again afterwards without privileges.
  limit.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &limit);

  const std::string head = response_head("");
  CACHEMAP* w = cache_.cache_open(conn_, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->flags & CACHE_DISK);
  const std::string piece(10000, 'd');
  int64_t r = 0;
  uint64_t added = head.size();
  // Nine pieces and the 45-byte head make 90045 bytes, and a tenth would reach 100045, so nine is
  // the most that can succeed. Fewer may, since space is reserved ahead of the data.
  while ((r = cache_.add(w, piece.data(), piece.size())) > 0)
    added += piece.size();
  // The limit and the signal action hold for the whole process, so they are put back before the
  // checks and before anything else is written.
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  sigaction(SIGXFSZ, &saved_action, nullptr);

  EXPECT_EQ(r, -1);
  EXPECT_LE(added, 100000u);
  EXPECT_TRUE(w->flags & CACHE_INVALID);
  cache_.cache_close(w, true);
  EXPECT_FALSE(cache_.exists(KEY));
  EXPECT_EQ(cache_.stores.front().bytes, 0u);
  EXPECT_EQ(cache_.unlink_list.size(), 1u);  // its file waits for deletion

  // Room again: the same key is stored, on disk, whole.
  const std::string body = body_of(150000);
  CACHEMAP* again = store_complete(KEY, head, body);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->flags & CACHE_DISK);
  // Storing the key again takes its old file off the deletion list; left there, the entry could
  // cost the new object its file.
  EXPECT_TRUE(cache_.unlink_list.empty());
  struct stat st {};
  char path[1024];
  {
    SectionMutexGuard guard(cache_);
    ASSERT_GE(cache_.filename(again, path, sizeof path), 0);
  }
  ASSERT_EQ(stat(path, &st), 0);
  // The file has exactly the size of the object, with nothing left of the space reserved ahead
  // during the writes.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), head.size() + body.size());
  EXPECT_EQ(again->fd, -1);
}

}  // namespace

// --- what a plain GET would be served (the ICP responder's answer) -----------

struct PlainGetCase {
  const char* name;
  const char* lines;  // header lines of the stored response
  // False leaves the writer's reference open while the question is asked.
  bool complete;
  unsigned flags;  // set on the object after it was stored
  bool served;
};

// The fixture's rule allows a day, so the no-cache row is refused for its directive and not for
// its age. The last two rows show flags overriding the header in both directions: CACHE_VALIDATE
// blocks a fresh object, and CACHE_PREFETCHED lets a stale one through.
const PlainGetCase PLAIN_GET_CASES[] = {
    {"fresh", "Cache-Control: max-age=3600\r\n", true, 0, true},
    {"stale", "Expires: Thu, 01 Jan 1970 00:00:01 GMT\r\n", true, 0, false},
    {"kept against no-cache", "Cache-Control: no-cache\r\n", true, 0, false},
    {"being written", "Cache-Control: max-age=3600\r\n", false, 0, false},
    {"marked for revalidation", "Cache-Control: max-age=3600\r\n", true, CACHE_VALIDATE, false},
    {"prefetched though stale", "Expires: Thu, 01 Jan 1970 00:00:01 GMT\r\n", true,
     CACHE_PREFETCHED, true},
};

// Objects are kept for a day unless their own header says otherwise.
class CacheServes : public CacheObjects {
 protected:
  void SetUp() override {
    CacheObjects::SetUp();
    Item rule(cache_.subsections.at(1), nullptr);
    rule.fields.at(0).load_text("true");   // enabled
    rule.fields.at(3).load_text("true");   // cache
    rule.fields.at(5).load_text("86400");  // maxage
    rule.fields.at(6).load_text("86400");  // validateage
    cache_.refreshes.emplace_back(rule);
  }
};

class CachePlainGet : public CacheServes, public ::testing::WithParamInterface<PlainGetCase> {};

TEST_P(CachePlainGet, AsTheRequestDriverWould) {
  const PlainGetCase& c = GetParam();
  const std::string head = response_head(std::string(c.lines) + "Content-Length: 3\r\n");
  // The body is whole in each row, so the row being written differs from the fresh one just by the
  // missing close.
  CACHEMAP* obj = write_open(KEY, head, "abc", 3);
  ASSERT_NE(obj, nullptr);
  if (c.complete)
    cache_.cache_close(obj, true);
  // Set after the store, because the flags stand for what happened to the object later; a row with
  // 0 changes nothing.
  cache_.flag_set(obj, c.flags);
  EXPECT_EQ(cache_.serves_plain_get(KEY), c.served);
  EXPECT_FALSE(cache_.serves_plain_get("http://example.test:80/elsewhere"));
  if (!c.complete)
    cache_.cache_close(obj, true);
}

INSTANTIATE_TEST_SUITE_P(Table, CachePlainGet, ::testing::ValuesIn(PLAIN_GET_CASES),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // Test names may hold letters, digits and underscores, so "marked for
                           // revalidation" becomes "marked_for_revalidation". The cast keeps
                           // isalnum from being given a negative value.
                           for (char& ch : name)
                             ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST_F(CacheServes, PlainGetIsNotServedDuringThePauseNorWithTheCacheOff) {
  ASSERT_NE(store_complete(KEY, response_head("Cache-Control: max-age=3600\r\n"), "abc"), nullptr);
  // Shows that the object is served to begin with, so that each refusal below has a single cause.
  EXPECT_TRUE(cache_.serves_plain_get(KEY));
  set_option(0, "false");
  EXPECT_FALSE(cache_.serves_plain_get(KEY));
  set_option(0, "true");
  // Starts a pause that lasts until now + 120. The stored object is untouched, yet it is not
  // served meanwhile.
  next_cache_set(cache_now());
  EXPECT_FALSE(cache_.serves_plain_get(KEY));
}
