/*
 * Keeps entries under string keys in a fixed number of buckets, each a singly linked chain.
 * Insert, search and purge all find their place through link_of, while expiry and destruction walk
 * every bucket. The table owns its key copies and the data handed to it, and node_free releases
 * both with the entry. Nothing here locks, so callers sharing a table must serialise their calls,
 * and a returned node is valid only until it is purged, expired or destroyed.
 */
#include "runtime/hash.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/mem.h"

int hash_key(int size, const char* key) {
  if (key == nullptr || *key == '\0')
    return 0;
  // Each byte is taken as signed, as the cache's on-disk layout was first
  // written; bytes from 0x80 therefore pull the sum down.
  uint32_t sum = 0;
  for (const char* p = key; *p != '\0'; p++) {
    int c = static_cast<signed char>(*p);
    // For "a" (97) this adds 1940 + 8111 + 24 + 6 = 10081, which lands in bucket 1970 of 8111.
    // Order does not count, so "ab" and "ba" share a bucket. The unsigned sum wraps on long keys,
    // and size must be positive.
    sum += static_cast<uint32_t>(20 * c + 8111 + (c >> 2) + (c >> 4));
  }
  return static_cast<int>(sum % static_cast<unsigned>(size));
}

HASH_TABLE* hash_create(int size) {
  auto* table = static_cast<HASH_TABLE*>(xmalloc(sizeof(HASH_TABLE)));
  if (table == nullptr)
    FATAL_ALLOC(sizeof(HASH_TABLE));
  size_t bytes = sizeof(HASH_NODE*) * static_cast<size_t>(size);
  table->buckets = static_cast<HASH_NODE**>(xmalloc(bytes));
  if (table->buckets == nullptr)
    FATAL_ALLOC(bytes);
  table->size = size;
  return table;
}

namespace {

void node_free(HASH_NODE* node) {
  ASSERT(node->key != nullptr && node->data != nullptr);
  free(node->key);
  free(node->data);
  free(node);
}

HASH_NODE** chain_of(HASH_TABLE* table, const char* key) {
  return &table->buckets[hash_key(table->size, key)];
}

// The link that points at the entry with key, or at the chain's end.
HASH_NODE** link_of(HASH_TABLE* table, const char* key) {
  HASH_NODE** link = chain_of(table, key);
  // Stopping at the link instead of the node lets insert append and purge unlink by one
  // assignment, with no special case for the chain's head.
  while (*link != nullptr && strcasecmp((*link)->key, key) != 0)
    link = &(*link)->next;
  return link;
}

}  // namespace

HASH_NODE* hash_insert(HASH_TABLE* table, const char* key, void* data) {
  ASSERT(table != nullptr);
  if (key == nullptr)
    return nullptr;
  HASH_NODE** link = link_of(table, key);
  // An existing entry wins: the new data is freed and the old node returned, so the caller must go
  // on with the returned node's data, not its own pointer. With a null key, data stays the
  // caller's.
  if (*link != nullptr) {
    ASSERT(data != nullptr);
    free(data);
    return *link;
  }
  auto* node = static_cast<HASH_NODE*>(xmalloc(sizeof(HASH_NODE)));
  if (node == nullptr)
    FATAL_ALLOC(sizeof(HASH_NODE));
  node->key = xstrdup(key);
  if (node->key == nullptr)
    FATAL_ALLOC(strlen(key) + 1);
  node->data = data;
  *link = node;
  return node;
}

HASH_NODE* hash_search(HASH_TABLE* table, const char* key) {
  ASSERT(table != nullptr);
  if (key == nullptr)
    return nullptr;
  return *link_of(table, key);
}

void hash_purge(HASH_TABLE* table, const char* key) {
  ASSERT(table != nullptr);
  if (key == nullptr)
    return;
  HASH_NODE** link = link_of(table, key);
  HASH_NODE* node = *link;
  if (node == nullptr)
    return;
  *link = node->next;
  node_free(node);
}

int hash_expire(HASH_TABLE* table, unsigned age) {
  ASSERT(table != nullptr);
  // Unsigned on purpose: an entry whose time was never set (0) is always
  // old enough, and a clock earlier than age expires everything.
  uint64_t limit = static_cast<uint64_t>(time(nullptr)) - age;
  int freed = 0;
  for (int i = 0; i < table->size; i++) {
    HASH_NODE** link = &table->buckets[i];
    while (*link != nullptr) {
      HASH_NODE* node = *link;
      // The bound is inclusive: at time 1000 with age 300, an entry stamped 700 goes and one
      // stamped 701 stays. After a removal link stays put, since it already points at the
      // successor.
      if (static_cast<uint64_t>(node->time) <= limit) {
        *link = node->next;
        node_free(node);
        freed++;
      } else {
        link = &node->next;
      }
    }
  }
  return freed;
}

void hash_destroy(HASH_TABLE* table) {
  ASSERT(table != nullptr);
  for (int i = 0; i < table->size; i++) {
    HASH_NODE* node = table->buckets[i];
    while (node != nullptr) {
      HASH_NODE* next = node->next;
      node_free(node);
      node = next;
    }
  }
  free(table->buckets);
  free(table);
}
