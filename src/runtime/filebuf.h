// The growable byte buffer behind every body, built page and template, with
// gzip and raw deflate coding of its contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Decoded bodies are held whole in memory, so a few kilobytes of crafted
// deflate data must not be able to expand into gigabytes. Callers pass the
// general section's download-buffer size; 0 stands for this default.
constexpr size_t UNCOMPRESS_LIMIT_DEFAULT = size_t{64} << 20;
// The most of a body held in memory for a configured buffer size: that
// size, or the decoding default when none is set.
inline uint64_t hold_limit(uint64_t configured) {
  return configured > 0 ? configured : UNCOMPRESS_LIMIT_DEFAULT;
}

struct CONNECTION_T;

// The size of one read or write of a body: the receive buffer plus one,
// set by the command line (-b) before any thread starts.
extern int BLOCKSIZE;

// One line of a text cut up by Filebuf::to_stack; released with stack_free.
struct STACK_T {
  STACK_T* next;  // null at the end
  STACK_T* prev;  // null at the head
  char* text;     // owned, without the newline, never null
};

class Filebuf {
 public:
  Filebuf() = default;
  ~Filebuf();
  Filebuf(const Filebuf&) = delete;
  Filebuf& operator=(const Filebuf&) = delete;

  // Sets the size to n. The allocation grows in 64 KiB steps and shrinks
  // only when more than 64 KiB would stay unused; bytes beyond the old size
  // are not cleared.
  void Resize(size_t n);
  void Add(const char* src, size_t len);
  // Appends at most 8191 formatted characters; no NUL is appended.
  void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Drops the first n bytes; n beyond the size is a fatal assertion.
  void Trim(size_t n);
  // Takes other's bytes (dropping its own) and leaves other empty; a null
  // other just empties this buffer. `mime` stays on both sides.
  void Swap(Filebuf* other);
  // A new buffer holding a copy of the bytes, allocated to their exact size.
  Filebuf* Dup() const;
  // Gives back the unused allocation, so that bytes ending in a NUL can be
  // handed out as a string the caller frees.
  void Shorten();
  // One write of all bytes; returns what write returned.
  ssize_t Save(int fd) const;
  // Appends the file's contents; -1 when it cannot be opened, otherwise the
  // number of bytes appended (a read error keeps what was read before it).
  ssize_t Read(const char* path);
  // The bytes as a list of lines; null when nothing was ever allocated.
  STACK_T* to_stack() const;

  // Replace the bytes by their raw deflate coding or decoding, gzip-framed
  // when gzip is 1. 1 on success; 0 on failure with the bytes unchanged.
  // Decoding fails when the output would exceed `limit` bytes (0: the
  // default limit).
  int Compress(int gzip);
  int Uncompress(int gzip, size_t limit = 0);

  // Decodes a response body by its Content-Encoding value ("gzip" or
  // "deflate", any case, anywhere in the value); 1 when decoded.
  int DecodeContent(const char* content_encoding, size_t limit = 0);
  // Encodes a body for a client by its Accept-Encoding value, gzip whenever
  // it is named; returns the coding to announce ("gzip" or "deflate"), or
  // null when nothing was encoded.
  const char* EncodeContent(const char* accept_encoding);
  // The same for a response on its way to a client, reading the codings
  // from the connection's request and response records and the general
  // section's settings (defined with the engine's processing steps).
  int Decode(CONNECTION_T* conn);
  int Encode(CONNECTION_T* conn);

  size_t size = 0;      // bytes in use
  size_t capacity = 0;  // bytes allocated
  char* data = nullptr;  // allocated with xrealloc; not NUL-terminated
  char* mime = nullptr;  // owned content type attached by template code
};

// Releases the whole list that `node` belongs to; null is ignored.
void stack_free(STACK_T* node);

// Logs a failed zlib call by its result code.
void zlib_error(int code);
