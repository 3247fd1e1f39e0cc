// The peers of a connection for the header tests: its client and server
// sockets are socket pairs, and the test plays both far ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/core/connection.h"
#include "engine/net/socket.h"

struct HeaderPeers {
  int client = -1;
  int server = -1;

  void attach(CONNECTION_T* conn) {
    int c[2], s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    conn->client = new Socket(c[0]);
    conn->server = new Socket(s[0]);
    client = c[1];
    server = s[1];
  }
  // Our sides go first, which also unblocks a peer still writing to them.
  void release_sockets(CONNECTION_T* conn) {
    delete conn->client;
    delete conn->server;
    conn->client = conn->server = nullptr;
  }
  void close_peers() {
    for (int* fd : {&client, &server})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }
  // Everything that has reached a peer so far.
  static std::string received(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<size_t>(n));
    return got;
  }
};
