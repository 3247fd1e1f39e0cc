// A connection whose client socket is one end of a socket pair, so a test
// can read back what the proxy sent to its client. Shared by the tests of
// the request driver's steps.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/core/connection.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/socket.h"

class ClientPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    conn_ = connection_new();
    conn_->client = new Socket(fds[0]);
  }
  void TearDown() override {
    url_command_free(conn_->url_command);
    conn_->url_command = nullptr;
    http_header_free(conn_->header);
    http_header_free(conn_->rheader);
    conn_->header = conn_->rheader = nullptr;
    net_close(conn_);
    close(peer_);
  }

  void request(const std::string& block) {
    http_header_free(conn_->header);
    conn_->header = http_header_parse_request(block.c_str());
    ASSERT_NE(conn_->header, nullptr) << block;
  }

  // What the proxy wrote to the client, once the proxy's end is closed.
  std::string sent() {
    delete conn_->client;
    conn_->client = nullptr;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(peer_, buf, sizeof buf)) > 0)
      out.append(buf, n);
    return out;
  }

  CONNECTION_T* conn_ = nullptr;
  int peer_ = -1;
};
