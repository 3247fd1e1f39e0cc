// A peer on the far end of a socket pair that sends the fuzz input in
// pieces, each only once the one before it was read, so that the reader
// sees the piece boundaries the input chose rather than whatever the
// kernel coalesced. After the last piece the peer closes its sending side.
#pragma once

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_input.h"

class PiecePeer {
 public:
  // Sends `bytes` on fd in pieces whose sizes cycle through `sizes` (each
  // at least 1).
  PiecePeer(int fd, std::string bytes, std::vector<size_t> sizes)
      : fd_(fd), bytes_(std::move(bytes)), sizes_(std::move(sizes)),
        thread_([this] { run(); }) {}
  // Stops sending, waits for the thread and closes the peer's end.
  ~PiecePeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  PiecePeer(const PiecePeer&) = delete;
  PiecePeer& operator=(const PiecePeer&) = delete;

  // The reader is done: the rest is not sent.
  void stop() { stop_ = true; }

 private:
  void run() {
    size_t pos = 0;
    for (size_t i = 0; pos < bytes_.size() && !stop_; ++i) {
      size_t n = sizes_.empty() ? bytes_.size() : sizes_[i % sizes_.size()];
      n = std::min(n, bytes_.size() - pos);
      if (!send_all(bytes_.data() + pos, n))
        break;
      pos += n;
      wait_read();
    }
    shutdown(fd_, SHUT_WR);
  }
  bool send_all(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0)
        return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Until the reader took every byte sent (or stopped reading).
  void wait_read() {
    int queued = 0;
    while (!stop_ && ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0)
      sched_yield();
  }

  int fd_;
  std::string bytes_;
  std::vector<size_t> sizes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Piece sizes taken from the front of the input: one byte says how many
// sizes follow (1-8), each byte after it one size (1-256).
inline std::vector<size_t> piece_sizes(FuzzInput& in) {
  std::vector<size_t> sizes(in.byte() % 8 + 1);
  for (size_t& s : sizes)
    s = static_cast<size_t>(in.byte()) + 1;
  return sizes;
}
