// The password cache: remembers for a while whether a pair of user name and
// password was accepted or refused, so that repeated requests with the same
// credentials do not ask PAM again.
//
// The table never holds a password: every key handed in ("user:password")
// is reduced to a salted SHA-256 digest before it is stored or compared,
// with a salt drawn at random once per process. A memory dump or a core
// file therefore shows no credentials, and the digests cannot be matched
// against those of another process.
//
// No function here takes a lock: the caller holds GLOBAL_T::password_lock,
// read for search, write for insert, purge and expire.
#pragma once

#include <ctime>
#include <string>

// What the cache remembers of a key.
enum : int {
  PASSWORD_UNKNOWN = 0,
  PASSWORD_ACCEPTED = 1,
  PASSWORD_REFUSED = 2,
};

struct PASSWORD_CACHE_ENTRY {
  PASSWORD_CACHE_ENTRY* next;  // next entry of the bucket's chain
  time_t time;                 // when the entry was inserted
  char* key;                   // owned: the digest of the key, never the key
  int result;                  // PASSWORD_ACCEPTED or PASSWORD_REFUSED
};

struct PASSWORD_CACHE_TABLE {
  int size;                        // number of buckets, at least 1
  PASSWORD_CACHE_ENTRY** buckets;  // size chains, null when empty
};

// A table of `size` empty buckets; a size below 1 gives one bucket. Ends the
// program when the table cannot be allocated.
PASSWORD_CACHE_TABLE* password_cache_create(int size);
// Releases every entry and the table; null is ignored. The running proxy
// keeps its table for life; tests use this.
void password_cache_free(PASSWORD_CACHE_TABLE* table);

// The bucket of a key among `size` buckets (0 for the empty key). The sum
// also adds password_cachesize for each byte, as it always has.
int password_cache_key(int size, const char* key);

// The stored form of a key: 64 lower-case hex digits of SHA-256 over the
// process's salt and the key.
std::string password_cache_digest(const char* key);

// The entry of exactly this key (case counts), or null; null for a null key.
PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* key);
// Appends an entry with the current time; a key already present keeps its
// entry unchanged, which is returned. Null for a null key.
PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* key,
                                            int result);
// Removes the key's entry, if any.
void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* key);
// Removes every entry not younger than `age` seconds; returns how many.
int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age);
