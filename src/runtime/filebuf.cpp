#include "runtime/filebuf.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"
#include "runtime/syscalls.h"

// The default -b receive buffer (8191) plus one.
int BLOCKSIZE = 8192;

namespace {

constexpr size_t STEP = 65536;
constexpr size_t ADDF_WORK = 8192;
constexpr size_t CODING_STEP = 8192;

// No flags, modification time 0, no extra flags, operating system Unix.
constexpr unsigned char GZIP_HEADER[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
constexpr size_t GZIP_HEADER_SIZE = sizeof GZIP_HEADER;
constexpr size_t GZIP_TRAILER_SIZE = 8;

// Not a zlib result: the decoded output grew past the caller's limit.
constexpr int STREAM_OVER_LIMIT = INT_MIN;

// The content codings, in order of preference.
struct Coding {
  const char* name;
  int gzip;
  const char* decoded;
  const char* decode_failed;
  const char* encoded;
  const char* encode_failed;
};

constexpr Coding CODINGS[] = {
    {"gzip", 1, "decompressed gzip encoded file", "failed to decompress gzip encoded content",
     "gzip encoded file", "failed to gzip encoded file"},
    {"deflate", 0, "decompressed deflate encoded file", "failed to decompress deflate encoded content",
     "deflate encoded file", "failed to deflate encoded file"},
};

// The first coding named in a header value, or null.
const Coding* coding_named_in(const char* value) {
  for (const Coding& coding : CODINGS)
    if (s_strcasestr(value, coding.name) != nullptr)
      return &coding;
  return nullptr;
}

// Coding output grows by doubling, never past `limit` plus one step:
// growing a body of many megabytes in 64 KiB steps would copy it again at
// every step wherever realloc cannot move pages instead of bytes.
void make_room(Filebuf& out, size_t room, size_t limit) {
  size_t needed = out.size + room;
  if (needed <= out.capacity)
    return;
  size_t ceiling = limit > SIZE_MAX - room ? SIZE_MAX : limit + room;
  size_t doubled = out.capacity > SIZE_MAX / 2 ? SIZE_MAX : out.capacity * 2;
  size_t grown = std::max(needed, std::min(doubled, ceiling));
  auto* block = static_cast<char*>(xrealloc(out.data, grown));
  if (block == nullptr)
    FATAL_ALLOC(grown);
  out.data = block;
  out.capacity = grown;
}

// Runs a deflate or inflate stream over `len` bytes at `in`, appending its
// output to `out` in 8 KiB steps. zlib counts input in 32-bit units, so
// larger bodies are fed in pieces. With `finish` the input ends the stream
// (deflate); otherwise the stream must end by itself before the input runs
// out (inflate), and a missing end leaves the last zlib result, Z_OK.
// Returns Z_STREAM_END, a zlib error, or STREAM_OVER_LIMIT.
template <typename Step>
int run_stream(z_stream& zs, const char* in, size_t len, Filebuf& out, size_t limit, bool finish,
               Step step) {
  size_t unfed = len;
  bool output_pending = false;
  int result = Z_OK;
  while (result == Z_OK) {
    if (zs.avail_in == 0 && unfed > 0) {
      size_t piece = std::min<size_t>(unfed, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in + (len - unfed)));
      zs.avail_in = static_cast<uInt>(piece);
      unfed -= piece;
    }
    bool last = unfed == 0;
    if (!finish && last && zs.avail_in == 0 && !output_pending)
      break;
    make_room(out, CODING_STEP, limit);
    zs.next_out = reinterpret_cast<Bytef*>(out.data + out.size);
    zs.avail_out = CODING_STEP;
    result = step(&zs, finish && last ? Z_FINISH : Z_NO_FLUSH);
    out.size += CODING_STEP - zs.avail_out;
    output_pending = zs.avail_out == 0;
    if (out.size > limit)
      return STREAM_OVER_LIMIT;
  }
  // Gives back what doubling left unused beyond the usual slack.
  out.Resize(out.size);
  return result;
}

void put_le32(Filebuf& out, uint32_t value) {
  char bytes[4];
  for (int i = 0; i < 4; i++)
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.Add(bytes, sizeof bytes);
}

}  // namespace

Filebuf::~Filebuf() {
  free(data);
  free(mime);
}

void Filebuf::Resize(size_t n) {
  bool needed = n > capacity || capacity - n > STEP || data == nullptr;
  if (needed && n > 0) {
    if (n > SIZE_MAX - (STEP - 1))
      FATAL_ALLOC(n);
    size_t rounded = (n + STEP - 1) / STEP * STEP;
    auto* grown = static_cast<char*>(xrealloc(data, rounded));
    if (grown == nullptr)
      FATAL_ALLOC(rounded);
    data = grown;
    capacity = rounded;
  }
  size = n;
}

void Filebuf::Add(const char* src, size_t len) {
  size_t end = size;
  if (len > SIZE_MAX - end)
    FATAL_ALLOC(len);
  Resize(end + len);
  if (len > 0)
    memcpy(data + end, src, len);
}

void Filebuf::Addf(const char* format, ...) {
  char work[ADDF_WORK];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(work, sizeof work, format, args);
  va_end(args);
  if (n > 0)
    Add(work, std::min<size_t>(static_cast<size_t>(n), sizeof work - 1));
}

void Filebuf::Trim(size_t n) {
  ASSERT(n <= size);
  if (n > 0)
    memmove(data, data + n, size - n);
  Resize(size - n);
}

void Filebuf::Swap(Filebuf* other) {
  // Taking one's own bytes after freeing them would leave a dangling pointer.
  if (other == this)
    return;
  free(data);
  data = nullptr;
  size = capacity = 0;
  if (other == nullptr)
    return;
  data = other->data;
  size = other->size;
  capacity = other->capacity;
  other->data = nullptr;
  other->size = other->capacity = 0;
}

Filebuf* Filebuf::Dup() const {
  auto* copy = new Filebuf;
  if (size == 0)
    return copy;
  copy->data = static_cast<char*>(xrealloc(nullptr, size));
  if (copy->data == nullptr)
    FATAL_ALLOC(size);
  memcpy(copy->data, data, size);
  copy->size = copy->capacity = size;
  return copy;
}

void Filebuf::Shorten() {
  // A block of zero bytes cannot be allocated; an emptied buffer keeps its
  // allocation as Resize(0) does.
  if (capacity <= size || size == 0)
    return;
  auto* shrunk = static_cast<char*>(xrealloc(data, size));
  if (shrunk == nullptr)
    FATAL_ALLOC(size);
  data = shrunk;
  capacity = size;
}

ssize_t Filebuf::Save(int fd) const { return write(fd, data, size); }

ssize_t Filebuf::Read(const char* path) {
  int fd = s_open(path, O_RDONLY, 0);
  if (fd == -1)
    return -1;
  const size_t block = static_cast<size_t>(BLOCKSIZE);
  size_t start = size;
  for (;;) {
    size_t end = size;
    Resize(end + block);
    ssize_t got = read(fd, data + end, block);
    Resize(end + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0)
      break;
  }
  close(fd);
  return static_cast<ssize_t>(size - start);
}

namespace {

STACK_T* stack_node_new(const char* text, size_t len, STACK_T* prev) {
  auto* node = static_cast<STACK_T*>(xmalloc(sizeof(STACK_T)));
  if (node == nullptr)
    FATAL_ALLOC(sizeof(STACK_T));
  node->text = static_cast<char*>(xmalloc(len + 1));
  if (node->text == nullptr)
    FATAL_ALLOC(len + 1);
  if (len > 0)
    memcpy(node->text, text, len);
  node->prev = prev;
  if (prev != nullptr)
    prev->next = node;
  return node;
}

}  // namespace

STACK_T* Filebuf::to_stack() const {
  if (data == nullptr)
    return nullptr;
  STACK_T* head = nullptr;
  STACK_T* tail = nullptr;
  size_t start = 0;
  for (;;) {
    const void* newline = memchr(data + start, '\n', size - start);
    size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) : size;
    tail = stack_node_new(data + start, end - start, tail);
    if (head == nullptr)
      head = tail;
    // A final newline ends the last line; it does not start an empty one.
    if (newline == nullptr || end + 1 == size)
      break;
    start = end + 1;
  }
  return head;
}

void stack_free(STACK_T* node) {
  if (node == nullptr)
    return;
  while (node->prev != nullptr)
    node = node->prev;
  while (node != nullptr) {
    ASSERT(node->text != nullptr);
    STACK_T* next = node->next;
    free(node->text);
    free(node);
    node = next;
  }
}

int Filebuf::Compress(int gzip) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return 0;
  Filebuf out;
  if (gzip == 1)
    out.Add(reinterpret_cast<const char*>(GZIP_HEADER), GZIP_HEADER_SIZE);
  int result = run_stream(zs, data, size, out, SIZE_MAX, true, deflate);
  deflateEnd(&zs);
  if (result != Z_STREAM_END) {
    zlib_error(result);
    return 0;
  }
  if (gzip == 1) {
    uLong crc = crc32_z(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), size);
    // The gzip length field holds the size modulo 2^32.
    put_le32(out, static_cast<uint32_t>(crc));
    put_le32(out, static_cast<uint32_t>(size));
  }
  Swap(&out);
  return 1;
}

int Filebuf::Uncompress(int gzip, size_t limit) {
  if (limit == 0)
    limit = UNCOMPRESS_LIMIT_DEFAULT;
  const char* in = data;
  size_t len = size;
  // The header is taken as the fixed ten bytes we write ourselves; optional
  // header fields are not supported, and the trailer is not checked.
  if (gzip == 1) {
    if (size < GZIP_HEADER_SIZE + GZIP_TRAILER_SIZE)
      return 0;
    in += GZIP_HEADER_SIZE;
    len -= GZIP_HEADER_SIZE + GZIP_TRAILER_SIZE;
  }
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
    return 0;
  Filebuf out;
  int result = run_stream(zs, in, len, out, limit, false, inflate);
  inflateEnd(&zs);
  if (result == STREAM_OVER_LIMIT)
    return 0;
  if (result != Z_STREAM_END) {
    zlib_error(result);
    return 0;
  }
  Swap(&out);
  return 1;
}

int Filebuf::DecodeContent(const char* content_encoding, size_t limit) {
  if (content_encoding == nullptr)
    return 0;
  // Codings applied one over the other would need undoing in turn; undoing
  // only one and dropping the header would hand out still-coded bytes as
  // plain ones, so such a body is passed as received.
  const bool stacked = strchr(content_encoding, ',') != nullptr;
  const Coding* coding = stacked ? nullptr : coding_named_in(content_encoding);
  if (coding == nullptr) {
    putlog(LOG_WARNING, "unhandled content encoding: %s", content_encoding);
    return 0;
  }
  if (!Uncompress(coding->gzip, limit)) {
    putlog(LOG_ERROR, "%s", coding->decode_failed);
    return 0;
  }
  putlog(LOG_DEBUG, "%s", coding->decoded);
  return 1;
}

const char* Filebuf::EncodeContent(const char* accept_encoding) {
  if (accept_encoding == nullptr)
    return nullptr;
  const Coding* coding = coding_named_in(accept_encoding);
  if (coding == nullptr)
    return nullptr;
  if (!Compress(coding->gzip)) {
    putlog(LOG_ERROR, "%s", coding->encode_failed);
    return nullptr;
  }
  putlog(LOG_DEBUG, "%s", coding->encoded);
  return coding->name;
}

void zlib_error(int code) {
  static constexpr struct {
    int code;
    const char* text;
  } TEXTS[] = {
      {Z_NEED_DICT, "zlib: dictionary error"}, {Z_STREAM_ERROR, "zlib: stream error"},
      {Z_DATA_ERROR, "zlib: data error"},      {Z_MEM_ERROR, "zlib: memory error"},
      {Z_BUF_ERROR, "zlib: buffer error"},
  };
  for (const auto& entry : TEXTS)
    if (entry.code == code) {
      putlog(LOG_ERROR, "%s", entry.text);
      return;
    }
  putlog(LOG_ERROR, "zlib: unknown error %d", code);
}
