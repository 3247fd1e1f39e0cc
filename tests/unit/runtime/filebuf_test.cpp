/*
 * Checks a growable byte buffer from its allocation steps through appending, trimming, handing
 * over, file I/O and line splitting to gzip and raw deflate coding. Most tests walk a table of
 * cases, load a fresh buffer with fill and read it back with bytes_of. The codings are compared
 * with zlib's own through zlib_deflate and zlib_inflate, so a mistake shared by Compress and
 * Uncompress would still show. Tests that check log output run on a fixture that points the global
 * log settings at a temporary file, and messages() empties that file after reading, so each case
 * sees just its own lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "engine/core/options.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"

namespace {

// Copies by size, so NUL bytes inside the data survive. A buffer that has not allocated has null
// data and reads as an empty string.
std::string bytes_of(const Filebuf& buf) { return std::string(buf.data ? buf.data : "", buf.size); }

// Resize(0) drops the contents but keeps an existing allocation, so filling with no bytes can
// leave a buffer that is allocated yet empty.
void fill(Filebuf& buf, const std::string& bytes) {
  buf.Resize(0);
  buf.Add(bytes.data(), bytes.size());
}

std::string random_bytes(size_t n) {
  // The seed is fixed, so each run gets the same bytes and a failure can be repeated.
  std::mt19937 gen(1234);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(gen() & 0xff);
  return s;
}

// Appends numbered lines until at least n bytes are there, then cuts to exactly n, so the last
// line may be incomplete.
std::string text_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; i++)
    s += "line " + std::to_string(i) + " of a compressible body\n";
  s.resize(n);
  return s;
}

// Reads four bytes from the highest down: 01 02 00 00 gives 0x201, or 513. The unsigned char cast
// stops bytes from 0x80 up from sign-extending over the bits above them. The caller must make sure
// that at + 4 does not pass the end.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// zlib's own coding with the given window bits (31: gzip framing, -15:
// raw deflate, 15: zlib framing); a gzip header record may be attached.
std::string zlib_deflate(const std::string& in, int window_bits, gz_header* header = nullptr,
                         int level = 6) {
  // Zeroing the stream leaves its allocator hooks null, which tells zlib to use its own.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (header) {
    // zlib keeps the pointer instead of copying the record, and takes it only between deflateInit2
    // and the first deflate call.
    EXPECT_EQ(deflateSetHeader(&zs, header), Z_OK);
  }
  // The bound is asked for after the header is set because it counts the header's extra fields.
  // With that much room a single Z_FINISH call can complete the stream, which the check for
  // Z_STREAM_END relies on.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// zlib's own decoding; with window bits 31 it also checks the gzip trailer.
// Returns false unless the stream ends properly.
bool zlib_inflate(const std::string& in, int window_bits, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK)
    return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out->clear();
  int result;
  // Each turn decodes up to 16 KiB. On input that is cut short, inflate returns Z_BUF_ERROR once
  // it can make no more progress, so the loop ends and the function returns false.
  do {
    char step[16384];
    zs.next_out = reinterpret_cast<Bytef*>(step);
    zs.avail_out = sizeof step;
    result = inflate(&zs, Z_NO_FLUSH);
    // Appended before the result is tested, because the call that returns Z_STREAM_END may also
    // have produced the last bytes.
    out->append(step, sizeof step - zs.avail_out);
  } while (result == Z_OK);
  inflateEnd(&zs);
  return result == Z_STREAM_END;
}

// Sends the activity log, debug lines included, to a file of its own.
class FilebufLog : public testing::Test {
 protected:
  // Saves the two globals it overrides so that TearDown can put them back; logfile is not saved
  // and is simply emptied afterwards. mkdtemp rewrites the X's in tmpl, which gives each test its
  // own directory.
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-filebuf-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/activity.log";
    saved_level_ = loglevel;
    saved_daemonize_ = daemonize;
    snprintf(logfile, sizeof logfile, "%s", path_.c_str());
    loglevel = LOG_DEBUG | LOG_ERROR | LOG_WARNING;
    daemonize = 1;
  }
  void TearDown() override {
    if (logfd >= 0)
      close(logfd);
    // The fixture treats a negative logfd as not open. A stale number left here would be truncated
    // or closed again by a later test.
    logfd = -1;
    logfile[0] = '\0';
    loglevel = saved_level_;
    daemonize = saved_daemonize_;
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The messages logged so far, without their time and category prefix,
  // and the log emptied for the next case.
  std::vector<std::string> messages() {
    // If nothing has been logged and the file does not exist, the stream fails to open and the
    // result is an empty list.
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // Looks for the first ": " after the closing bracket of the prefix. A message such as "zlib:
      // data error" has a ": " of its own, which is kept because just the first one is cut at. A
      // line without a bracket is returned whole.
      size_t colon = line.find(": ", line.find(']'));
      lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    if (logfd >= 0) {
      // Truncating through the open descriptor, instead of deleting the file, lets the logger go
      // on writing to the same file.
      EXPECT_EQ(ftruncate(logfd, 0), 0);
    }
    return lines;
  }

  std::string dir_, path_;
  int saved_level_ = 0, saved_daemonize_ = 0;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(Filebuf, NewBufferHasAllFieldsZero) {
  Filebuf buf;
  EXPECT_EQ(buf.size, 0u);
  EXPECT_EQ(buf.capacity, 0u);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.mime, nullptr);
  buf.Resize(0);
  EXPECT_EQ(buf.data, nullptr) << "no block of zero bytes is allocated";
}

// Capacity is the size rounded up to a multiple of 65536: 70000 needs two steps, 131072. Shrinking
// reallocates only when the slack is above 65536, so going from 131072 to 65536 keeps the block,
// while 65535 leaves 65537 spare and drops to one step. Size 0 is the exception and keeps the
// block however large, until the next nonzero Resize.
TEST(Filebuf, ResizeGrowsAndShrinksIn64KiBSteps) {
  struct Case {
    const char* name;
    std::vector<size_t> steps;
    size_t size, capacity;
  } cases[] = {
      {"first byte", {1}, 1, 65536},
      {"exactly one step", {65536}, 65536, 65536},
      {"one past a step", {65537}, 65537, 131072},
      {"70000 on empty", {70000}, 70000, 131072},
      {"then 10 reallocates", {70000, 10}, 10, 65536},
      {"0 keeps the allocation", {70000, 0}, 0, 131072},
      {"64 KiB slack stays", {131072, 65536}, 65536, 131072},
      {"slack past 64 KiB shrinks", {131072, 65535}, 65535, 65536},
      {"growth after shrink", {70000, 10, 200000}, 200000, 262144},
      {"0 then 1 on a big block", {200000, 0, 1}, 1, 65536},
  };
  for (const Case& c : cases) {
    Filebuf buf;
    for (size_t n : c.steps)
      buf.Resize(n);
    EXPECT_EQ(buf.size, c.size) << c.name;
    EXPECT_EQ(buf.capacity, c.capacity) << c.name;
    EXPECT_NE(buf.data, nullptr) << c.name;
  }
}

// The 300 pieces make 300000 bytes, which round up to five steps, 327680. The letter changes from
// piece to piece, so bytes lost or moved by a reallocation show up. Adding a null pointer with
// length 0 must change nothing.
TEST(Filebuf, AddKeepsEarlierBytesAcrossGrowth) {
  Filebuf buf;
  std::string expected;
  for (int i = 0; i < 300; i++) {
    std::string piece(1000, static_cast<char>('a' + i % 26));
    buf.Add(piece.data(), piece.size());
    expected += piece;
  }
  buf.Add(nullptr, 0);
  EXPECT_EQ(bytes_of(buf), expected);
  EXPECT_EQ(buf.capacity, 327680u);
}

// Longer output is cut, not refused: 8192 and 10000 characters both append 8191. The "<" placed
// first proves that Addf writes after the existing bytes and leaves them alone.
TEST(Filebuf, AddfAppendsAtMost8191Characters) {
  struct Case {
    size_t produced, appended;
  } cases[] = {{0, 0}, {5, 5}, {8191, 8191}, {8192, 8191}, {10000, 8191}};
  for (const Case& c : cases) {
    Filebuf buf;
    buf.Add("<", 1);
    buf.Addf("%s", std::string(c.produced, 'x').c_str());
    EXPECT_EQ(buf.size, 1 + c.appended) << c.produced;
    EXPECT_EQ(bytes_of(buf), "<" + std::string(c.appended, 'x')) << c.produced;
  }
  Filebuf formatted;
  formatted.Addf("%s=%d;", "n", 42);
  EXPECT_EQ(bytes_of(formatted), "n=42;") << "no NUL is appended";
}

// The remaining bytes move to the front, and trimming the full size leaves an empty buffer. In the
// big case 200004 bytes occupy 262144; the four that remain leave far more than 64 KiB spare, so
// the block shrinks to one step.
TEST(Filebuf, TrimDropsLeadingBytes) {
  struct Case {
    size_t n;
    const char* rest;
  } cases[] = {{0, "abcdef"}, {2, "cdef"}, {5, "f"}, {6, ""}};
  for (const Case& c : cases) {
    Filebuf buf;
    fill(buf, "abcdef");
    buf.Trim(c.n);
    EXPECT_EQ(bytes_of(buf), c.rest) << c.n;
  }
  Filebuf big;
  fill(big, std::string(200000, 'b') + "tail");
  big.Trim(200000);
  EXPECT_EQ(bytes_of(big), "tail");
  EXPECT_EQ(big.capacity, 65536u) << "trimmed buffers give back their slack";
}

// The statement runs in a child process, so the exit with status 1 does not end the test program.
// The empty pattern accepts whatever is written to stderr.
TEST(Filebuf, TrimBeyondSizeIsFatal) {
  EXPECT_EXIT(
      {
        Filebuf buf;
        fill(buf, "abc");
        buf.Trim(4);
      },
      testing::ExitedWithCode(1), "");
}

// Despite its name this is a one-way move: a takes over b's block, b is left unallocated, and a's
// old bytes do not go to b. Each buffer keeps its own mime. A null argument leaves the buffer
// unallocated, again with its mime kept.
TEST(Filebuf, SwapMovesBytesButNotMime) {
  Filebuf a, b;
  fill(a, "old");
  fill(b, "new bytes");
  a.mime = strdup("text/html");
  b.mime = strdup("text/plain");
  char* b_data = b.data;
  a.Swap(&b);
  EXPECT_EQ(a.data, b_data) << "the allocation itself changes hands";
  EXPECT_EQ(bytes_of(a), "new bytes");
  EXPECT_EQ(a.capacity, 65536u);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_STREQ(a.mime, "text/html");
  EXPECT_STREQ(b.mime, "text/plain");

  a.Swap(&a);
  EXPECT_EQ(bytes_of(a), "new bytes") << "swapping with itself changes nothing";
  a.Swap(nullptr);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(a.capacity, 0u);
  EXPECT_STREQ(a.mime, "text/html");
}

// The copy gets a block of exactly its size, 7 bytes here instead of a 64 KiB step, and no mime.
// It belongs to the caller, who deletes it. An empty source gives an unallocated copy even if the
// source still holds a block, as emptied does.
TEST(Filebuf, DupCopiesBytesToTheirExactSize) {
  Filebuf buf;
  fill(buf, "copy me");
  buf.mime = strdup("text/html");
  Filebuf* copy = buf.Dup();
  EXPECT_EQ(bytes_of(*copy), "copy me");
  EXPECT_EQ(copy->capacity, 7u);
  EXPECT_NE(copy->data, buf.data);
  EXPECT_EQ(copy->mime, nullptr);
  delete copy;

  Filebuf never_allocated, emptied;
  fill(emptied, "gone");
  emptied.Resize(0);
  for (Filebuf* empty : {&never_allocated, &emptied}) {
    Filebuf* dup = empty->Dup();
    EXPECT_EQ(dup->data, nullptr);
    EXPECT_EQ(dup->size, 0u);
    EXPECT_EQ(dup->capacity, 0u);
    delete dup;
  }
}

// Shorten cuts the capacity from 65536 to the size, here 5 because the NUL was added as data. A
// second call has nothing left to do, and a size of 0 leaves the block as it is.
TEST(Filebuf, ShortenFitsTheAllocationToAString) {
  Filebuf buf;
  buf.Add("text", 5);  // with its terminating NUL
  buf.Shorten();
  EXPECT_EQ(buf.capacity, 5u);
  EXPECT_STREQ(buf.data, "text");
  buf.Shorten();
  EXPECT_EQ(buf.capacity, 5u);

  Filebuf emptied;
  fill(emptied, "x");
  emptied.Resize(0);
  emptied.Shorten();
  EXPECT_EQ(emptied.capacity, 65536u) << "no block of zero bytes is asked for";
  EXPECT_NE(emptied.data, nullptr);
}

TEST(Filebuf, SaveWritesAllBytesAndReadAppendsAFile) {
  char path[] = "/tmp/kestrune-filebuf-file-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string body = random_bytes(100000);
  Filebuf out;
  fill(out, body);
  EXPECT_EQ(out.Save(fd), 100000);
  close(fd);

  const int saved_blocksize = BLOCKSIZE;
  // The block sizes cover single bytes, one that does not divide the file (24 blocks of 4097 leave
  // 1672 bytes), the exact file size and one larger than the file. The return value counts just
  // the bytes read, not the "head:" already there.
  for (int blocksize : {1, 4097, 8192, 100000, 1 << 20}) {
    BLOCKSIZE = blocksize;
    Filebuf in;
    fill(in, "head:");
    EXPECT_EQ(in.Read(path), 100000) << blocksize;
    EXPECT_TRUE(bytes_of(in) == "head:" + body) << blocksize;
  }
  // BLOCKSIZE is a global, so later tests would otherwise run with the last value of the loop.
  BLOCKSIZE = saved_blocksize;

  // An existing but empty file returns 0, which callers can tell from the -1 of a file that cannot
  // be opened.
  fd = open(path, O_WRONLY | O_TRUNC);
  close(fd);
  Filebuf empty_file;
  EXPECT_EQ(empty_file.Read(path), 0);
  EXPECT_EQ(empty_file.size, 0u);
  unlink(path);

  Filebuf missing;
  fill(missing, "kept");
  EXPECT_EQ(missing.Read(path), -1);
  EXPECT_EQ(bytes_of(missing), "kept");
}

// A newline ends a line and does not start another, so "a\n" is one line and "\n\n" two empty
// ones. An allocated buffer without bytes still gives one empty line, while an unallocated one
// gives a null list. Carriage returns stay in the text.
TEST(Filebuf, ToStackCutsLines) {
  struct Case {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"", {""}},  // allocated but empty
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"one\r\ntwo", {"one\r", "two"}},
  };
  for (const Case& c : cases) {
    Filebuf buf;
    // Forces an allocation that fill then keeps; without it the "" case would not reach the
    // allocated but empty state.
    buf.Resize(1);
    fill(buf, c.bytes);
    STACK_T* head = buf.to_stack();
    Lines got;
    STACK_T* prev = nullptr;
    for (STACK_T* node = head; node != nullptr; node = node->next) {
      // Both link directions are checked, as stack_free depends on prev. After the loop prev holds
      // the tail.
      EXPECT_EQ(node->prev, prev) << c.bytes;
      got.push_back(node->text);
      prev = node;
    }
    EXPECT_EQ(got, c.lines) << c.bytes;
    stack_free(prev);  // from the tail: it walks back to the head
  }
  Filebuf never_allocated;
  EXPECT_EQ(never_allocated.to_stack(), nullptr);
  stack_free(nullptr);
}

// The walk starts at the tail, whose text has been freed and set to null, so stack_free meets the
// missing text on its first node and exits.
TEST(Filebuf, StackNodeWithoutTextIsFatal) {
  EXPECT_EXIT(
      {
        Filebuf buf;
        fill(buf, "a\nb");
        STACK_T* head = buf.to_stack();
        free(head->next->text);
        head->next->text = nullptr;
        stack_free(head->next);
      },
      testing::ExitedWithCode(1), "");
}

// Compress and Uncompress both replace the contents of the same buffer. The flag selects gzip
// framing with 1 and raw deflate with 0. Random bytes cover the case where the coded form is no
// smaller than the body.
TEST(Filebuf, CodingRoundTrips) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"short", "hello, world"},
      {"one coding step", text_bytes(8192)},
      {"large text", text_bytes(3 << 20)},
      {"incompressible", random_bytes(300000)},
  };
  for (int gzip : {0, 1})
    for (const Case& c : cases) {
      Filebuf buf;
      fill(buf, c.body);
      ASSERT_EQ(buf.Compress(gzip), 1) << c.name << " gzip " << gzip;
      std::string coded = bytes_of(buf);
      if (gzip) {
        // Ten header bytes plus eight of trailer. The assertion also guards the offsets below,
        // which would wrap around on a shorter string.
        ASSERT_GE(coded.size(), 18u);
        // The explicit length is needed because the literal contains NUL bytes, which would
        // otherwise end it early.
        EXPECT_EQ(coded.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)) << c.name;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.body.data()), c.body.size());
        EXPECT_EQ(le32(coded, coded.size() - 8), crc) << c.name;
        EXPECT_EQ(le32(coded, coded.size() - 4), c.body.size()) << c.name;
      }
      ASSERT_EQ(buf.Uncompress(gzip), 1) << c.name << " gzip " << gzip;
      EXPECT_TRUE(bytes_of(buf) == c.body) << c.name << " gzip " << gzip;
    }
}

TEST(Filebuf, CodingInteroperatesWithZlib) {
  std::string bodies[] = {"", "x", text_bytes(200000), random_bytes(70000)};
  // Pairs the buffer's gzip flag with the window bits that give zlib the same framing. Each body
  // is then coded by one side and decoded by the other, in both directions.
  struct Framing {
    int gzip, window_bits;
  } framings[] = {{1, 31}, {0, -15}};
  for (const Framing& f : framings)
    for (const std::string& body : bodies) {
      Filebuf theirs;
      fill(theirs, zlib_deflate(body, f.window_bits));
      ASSERT_EQ(theirs.Uncompress(f.gzip), 1) << "zlib's coding, size " << body.size();
      EXPECT_TRUE(bytes_of(theirs) == body);

      Filebuf ours;
      fill(ours, body);
      ASSERT_EQ(ours.Compress(f.gzip), 1);
      std::string decoded;
      // zlib checks our gzip trailer's CRC-32 and length as well
      EXPECT_TRUE(zlib_inflate(bytes_of(ours), f.window_bits, &decoded)) << body.size();
      EXPECT_TRUE(decoded == body);
    }
}

// A failed Uncompress must return 0 and leave bytes and capacity untouched. Seventeen bytes cannot
// hold a gzip header and trailer, so that case is refused without a log line. Cut streams are
// logged as code 0, since zlib reports no error while it still waits for more input; malformed
// data is logged as a data error.
TEST_F(FilebufLog, UndecodableInputFailsAndLeavesTheBytes) {
  std::string gz = zlib_deflate(text_bytes(50000), 31);
  std::string raw = zlib_deflate(text_bytes(50000), -15);
  gz_header named{};
  named.name = reinterpret_cast<Bytef*>(const_cast<char*>("body.txt"));
  struct Case {
    const char* name;
    int gzip;
    std::string bytes;
    Lines logged;
  } cases[] = {
      {"gzip of 17 bytes", 1, std::string(17, 'x'), {}},
      {"empty raw stream", 0, "", {"zlib: unknown error 0"}},
      {"gzip cut in its deflate data", 1, gz.substr(0, gz.size() / 2 + 8), {"zlib: unknown error 0"}},
      {"raw stream cut short", 0, raw.substr(0, raw.size() - 1), {"zlib: unknown error 0"}},
      {"gzip of header and trailer only", 1, gz.substr(0, 10) + gz.substr(gz.size() - 8),
       {"zlib: unknown error 0"}},
      {"garbage as raw deflate", 0, std::string(100, '\xff'), {"zlib: data error"}},
      {"garbage after a gzip header", 1, gz.substr(0, 10) + std::string(100, '\xff'),
       {"zlib: data error"}},
      {"zlib framing as raw deflate", 0, zlib_deflate("some text", 15), {"zlib: data error"}},
      {"gzip with a file name", 1, zlib_deflate("some text", 31, &named), {"zlib: data error"}},
  };
  for (const Case& c : cases) {
    Filebuf buf;
    fill(buf, c.bytes);
    size_t capacity = buf.capacity;
    EXPECT_EQ(buf.Uncompress(c.gzip), 0) << c.name;
    EXPECT_TRUE(bytes_of(buf) == c.bytes) << c.name;
    EXPECT_EQ(buf.capacity, capacity) << c.name;
    EXPECT_EQ(messages(), c.logged) << c.name;
  }
}

// The limit applies to the decoded size and is inclusive: 1048576 bytes pass with a limit of
// 1048576 and fail with 1048575. A refused buffer keeps its coded bytes.
TEST_F(FilebufLog, DecodingStopsAtTheLimit) {
  const size_t body_size = 1 << 20;
  std::string body(body_size, 'z');
  struct Case {
    int gzip;
    size_t limit;
    int result;
  } cases[] = {
      {1, body_size, 1},     {0, body_size, 1},     {1, body_size - 1, 0},
      {0, body_size - 1, 0}, {1, 100000, 0},        {0, 0, 1},  // 0: the default limit
  };
  for (const Case& c : cases) {
    Filebuf buf;
    fill(buf, body);
    ASSERT_EQ(buf.Compress(c.gzip), 1);
    std::string coded = bytes_of(buf);
    EXPECT_EQ(buf.Uncompress(c.gzip, c.limit), c.result) << c.limit;
    EXPECT_TRUE(bytes_of(buf) == (c.result ? body : coded)) << c.limit;
    EXPECT_EQ(messages(), Lines{}) << "a body over the limit is no zlib error";
  }
}

// One byte above the default is enough to be refused. The unchanged size shows that the coded
// bytes are still in place.
TEST(Filebuf, DefaultDecodingLimitIs64MiB) {
  // Level 1 keeps the set-up quick.
  std::string over = zlib_deflate(std::string(UNCOMPRESS_LIMIT_DEFAULT + 1, '\0'), 31, nullptr, 1);
  Filebuf buf;
  fill(buf, over);
  EXPECT_EQ(buf.Uncompress(1), 0);
  EXPECT_EQ(buf.size, over.size());
}

// Codes 0, 1 and -6 have no text of their own and are logged by number. Code 0 is the one that cut
// streams produce in the decoding tests.
TEST_F(FilebufLog, ZlibErrorNamesTheFailure) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {2, "zlib: dictionary error"}, {-2, "zlib: stream error"}, {-3, "zlib: data error"},
      {-4, "zlib: memory error"},    {-5, "zlib: buffer error"}, {0, "zlib: unknown error 0"},
      {1, "zlib: unknown error 1"},  {-6, "zlib: unknown error -6"},
  };
  for (const Case& c : cases) {
    zlib_error(c.code);
    EXPECT_EQ(messages(), Lines{c.text}) << c.code;
  }
}

// The encoding must match as a whole, ignoring case, so a list is unhandled even if it names gzip
// twice. A failed decode logs two lines, zlib's reason and then the coding that failed, and the
// buffer keeps its coded bytes.
TEST_F(FilebufLog, DecodeContentFollowsTheContentEncoding) {
  std::string body = text_bytes(20000);
  std::string gz = zlib_deflate(body, 31);
  std::string raw = zlib_deflate(body, -15);
  struct Case {
    const char* encoding;
    std::string bytes;
    int result;
    Lines logged;
  } cases[] = {
      {"gzip", gz, 1, {"decompressed gzip encoded file"}},
      {"X-GZIP", gz, 1, {"decompressed gzip encoded file"}},
      {"deflate", raw, 1, {"decompressed deflate encoded file"}},
      {"Deflate", raw, 1, {"decompressed deflate encoded file"}},
      {"deflate, gzip", gz, 0, {"unhandled content encoding: deflate, gzip"}},
      {"gzip, gzip", gz, 0, {"unhandled content encoding: gzip, gzip"}},
      {"br", gz, 0, {"unhandled content encoding: br"}},
      {"gzip", raw, 0, {"zlib: data error", "failed to decompress gzip encoded content"}},
      {"deflate", gz, 0, {"zlib: data error", "failed to decompress deflate encoded content"}},
      {"gzip", gz.substr(0, 200), 0, {"zlib: unknown error 0", "failed to decompress gzip encoded content"}},
  };
  for (const Case& c : cases) {
    Filebuf buf;
    fill(buf, c.bytes);
    EXPECT_EQ(buf.DecodeContent(c.encoding), c.result) << c.encoding;
    EXPECT_TRUE(bytes_of(buf) == (c.result ? body : c.bytes)) << c.encoding;
    EXPECT_EQ(messages(), c.logged) << c.encoding;
  }

  // Over the limit there is no zlib error, so just the second of the two failure lines is logged.
  Filebuf big;
  fill(big, gz);
  EXPECT_EQ(big.DecodeContent("gzip", body.size() - 1), 0);
  EXPECT_EQ(messages(), Lines{"failed to decompress gzip encoded content"});
}

// gzip wins even when deflate is listed first. When neither is named the result is null, the bytes
// stay as they were and nothing is logged.
TEST_F(FilebufLog, EncodeContentPrefersGzip) {
  std::string body = text_bytes(20000);
  struct Case {
    const char* accepted;
    const char* coding;  // null: left as it was
    Lines logged;
  } cases[] = {
      {"gzip", "gzip", {"gzip encoded file"}},
      {"deflate, gzip", "gzip", {"gzip encoded file"}},
      {"GZip;q=0, deflate", "gzip", {"gzip encoded file"}},
      {"deflate", "deflate", {"deflate encoded file"}},
      {"br, identity", nullptr, {}},
      {"", nullptr, {}},
  };
  for (const Case& c : cases) {
    Filebuf buf;
    fill(buf, body);
    const char* coding = buf.EncodeContent(c.accepted);
    EXPECT_EQ(messages(), c.logged) << c.accepted;
    if (c.coding == nullptr) {
      EXPECT_EQ(coding, nullptr) << c.accepted;
      EXPECT_TRUE(bytes_of(buf) == body) << c.accepted;
      continue;
    }
    // Has to stop the test here, because strcmp below must not be given a null pointer.
    ASSERT_NE(coding, nullptr) << c.accepted;
    EXPECT_STREQ(coding, c.coding);
    std::string decoded;
    // The returned name picks the framing to decode with, so a name that does not match the bytes
    // actually written fails here.
    EXPECT_TRUE(zlib_inflate(bytes_of(buf), strcmp(coding, "gzip") == 0 ? 31 : -15, &decoded));
    EXPECT_TRUE(decoded == body) << c.accepted;
  }
}
