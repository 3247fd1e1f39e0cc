// A chained hash table keyed by strings, owning its keys and values.
//
// Keys compare without regard to case, but the bucket comes from the key's
// bytes as they are: callers store and look up keys in one case. hash_key is
// also used alone to place cache objects in buckets and store directories, so
// its arithmetic must never change.
#pragma once

#include <ctime>

struct HASH_NODE {
  HASH_NODE* next;
  time_t time;  // 0 when inserted; set by the user, read by hash_expire
  char* key;    // owned copy
  void* data;   // allocated by the caller with xmalloc, owned by the table
};

struct HASH_TABLE {
  int size;
  HASH_NODE** buckets;
};

// Bucket index of key for a table of size buckets; an empty key gives 0.
int hash_key(int size, const char* key);

HASH_TABLE* hash_create(int size);
// Appends a new entry (time 0) to the end of the key's chain. When the key is
// already present the new data is freed and the existing entry returned
// unchanged. A null key gives null.
HASH_NODE* hash_insert(HASH_TABLE* table, const char* key, void* data);
HASH_NODE* hash_search(HASH_TABLE* table, const char* key);
// Unlinks and frees the entry with key; an absent or null key does nothing.
void hash_purge(HASH_TABLE* table, const char* key);
// Frees every entry whose time is not later than now - age; returns how many.
int hash_expire(HASH_TABLE* table, unsigned age);
void hash_destroy(HASH_TABLE* table);
