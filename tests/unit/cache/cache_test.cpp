/*
 * Checks the cache section as the shipped definition sets it up: its entry in the section map, its
 * default values, and text loaded into a global showing up in the typed members. Each test creates
 * the definition before the section.
 */
#include <gtest/gtest.h>

#include "../shipped_definition.h"
#include "cache/cache.h"

namespace {

TEST(CacheSection, IsTheMutexModeCacheSection) {
  ShippedDefinition definition;
  CacheSection cache;
  EXPECT_EQ(cache.name_get(), "cache");
  EXPECT_EQ(cache.mutexmode, Section::MUTEX_MODE);
  EXPECT_EQ(Section::map.at("cache"), &cache);
}

TEST(CacheSection, IcpOptionsFromTheDefinitionAndLoads) {
  ShippedDefinition definition;
  CacheSection cache;
  EXPECT_EQ(cache.icpport_get(), 0);
  EXPECT_EQ(cache.icptimeout_get(), 1000);
  // Globals 7 and 8 hold the ICP port and timeout, so the getters must follow them.
  cache.globals.at(7).load_text("3130");
  cache.globals.at(8).load_text("250");
  EXPECT_EQ(cache.icpport_get(), 3130);
  EXPECT_EQ(cache.icptimeout_get(), 250);
}

TEST(CacheSection, MemoryBoundAndSweepSettingsStartAtZero) {
  ShippedDefinition definition;
  CacheSection cache;
  EXPECT_EQ(*cache.memsize, 0u);
  EXPECT_EQ(*cache.journallines, 0u);
  EXPECT_EQ(*cache.cleaninterval, 0u);
  // The others keep their definition defaults.
  EXPECT_EQ(*cache.memextra, 8u << 20);
  EXPECT_EQ(*cache.maxsize, 8u << 20);
  EXPECT_EQ(*cache.prefetchwindow, 60);
  EXPECT_EQ(*cache.enabled, 1);
}

}  // namespace
