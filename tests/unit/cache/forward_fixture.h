// The forwarding and cache sections built from the shipped definition, a
// general section for the proxy's own name, and one connection whose
// request the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "../shipped_definition.h"
#include "cache/cache.h"
#include "cache/forward.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "runtime/mem.h"

// Field positions of a forwarding rule, as the definition numbers them.
enum : int {
  RULE_ENABLED = 0,
  RULE_PROFILES = 2,
  RULE_HOST = 3,
  RULE_USERNAME = 4,
  RULE_PASSWORD = 5,
  RULE_DOMAIN = 6,
  RULE_PORT = 7,
  RULE_ICPMODE = 8,
  RULE_ICPPORT = 9,
  RULE_TYPE = 10,
  RULE_PROTOCOLS = 11,
};

using RuleValues = std::map<int, std::string>;

class ForwardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    general_ = std::make_unique<GeneralSection>();
    general_->globals.at(0).load_text("proxy.test");
    cache_ = std::make_unique<CacheSection>();
    forward_ = std::make_unique<ForwardSection>();
    forward_->globals.at(0).load_text("true");
    saved_general_ = general_section;
    saved_cache_ = cache_section;
    general_section = general_.get();
    cache_section = cache_.get();
    strcpy(saved_proxyhost_, proxyhost);
    proxyhost[0] = '\0';
    conn_ = connection_new();
    request("GET http://a.test/x HTTP/1.0");
  }

  void TearDown() override {
    http_header_free(conn_->header);
    conn_->header = nullptr;
    connection_free(conn_);
    general_section = saved_general_;
    cache_section = saved_cache_;
    strcpy(proxyhost, saved_proxyhost_);
  }

  // Makes `line` the connection's request and the connection direct again.
  void request(const std::string& line) {
    http_header_free(conn_->header);
    conn_->header = http_header_parse_request(line + "\r\n\r\n");
    ASSERT_NE(conn_->header, nullptr) << line;
    conn_->proxy_type = PROXY_TYPE_DIRECT;
    conn_->proxy_port = 0;
    free(conn_->proxy_host);
    conn_->proxy_host = nullptr;
    conn_->flags = 0;
    conn_->logentry.set_peercode(0);
  }

  // Appends a rule: a default HTTP parent on 127.0.0.1 for HTTP and FTP,
  // changed by `values`.
  void rule_add(const RuleValues& values) {
    Subsection& sub = forward_->subsections.at(0);
    sub.items.push_back(Item(sub, nullptr));
    RuleValues all = {{RULE_HOST, "127.0.0.1"}, {RULE_PROTOCOLS, "http,ftp"}};
    for (const auto& [index, text] : values)
      all[index] = text;
    for (const auto& [index, text] : all)
      sub.items.back().fields.at(index).load_text(text);
    SectionWriteGuard guard(*forward_);
    forward_->update();
  }

  void option_set(int index, const char* text) { forward_->globals.at(index).load_text(text); }

  Forward& rule(size_t k) {
    auto it = forward_->forwards.begin();
    std::advance(it, k);
    return *it;
  }

  // The host the request goes to through forwarding, "" when direct.
  std::string chosen() {
    forward_->forward_do(conn_);
    if (conn_->proxy_type == PROXY_TYPE_DIRECT)
      return "";
    return conn_->proxy_host != nullptr ? conn_->proxy_host : "(null)";
  }

  ShippedDefinition definition_;
  std::unique_ptr<GeneralSection> general_;
  std::unique_ptr<CacheSection> cache_;
  std::unique_ptr<ForwardSection> forward_;
  GeneralSection* saved_general_ = nullptr;
  CacheSection* saved_cache_ = nullptr;
  char saved_proxyhost_[sizeof proxyhost] = "";
  CONNECTION_T* conn_ = nullptr;
};
