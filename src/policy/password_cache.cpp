/*
 * Remembers a result per key in a chained hash table whose entries hold a salted SHA-256 digest
 * instead of the key itself. Search, insert and purge each digest the key, pick a bucket from the
 * digest and walk that chain through one shared helper. Nothing here locks the table, so callers
 * that share one must serialise their calls. A returned entry stays owned by the table and is
 * valid until it is purged, expired or freed with the table.
 */
#include "policy/password_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "engine/core/options.h"
#include "runtime/mem.h"

namespace {

constexpr size_t SALT_BYTES = 16;

// Drawn once, on first use, and never written afterwards: readers need no
// lock beyond the once-flag.
const unsigned char* salt() {
  static unsigned char bytes[SALT_BYTES];
  static std::once_flag drawn;
  // call_once makes concurrent first callers wait until the bytes are filled, so no digest is made
  // with a half-drawn salt.
  std::call_once(drawn, [] {
    if (RAND_bytes(bytes, sizeof bytes) != 1)
      FATAL();
  });
  return bytes;
}

int bucket_of(const PASSWORD_CACHE_TABLE* table, const std::string& digest) {
  return password_cache_key(table->size, digest.c_str());
}

void entry_free(PASSWORD_CACHE_ENTRY* entry) {
  free(entry->key);
  free(entry);
}

// The link that points to the entry of `digest` in its bucket, or to the
// null at the chain's end when there is none: one walk serves search,
// insert (append at the end) and purge (unlink).
PASSWORD_CACHE_ENTRY** link_find(PASSWORD_CACHE_TABLE* table, const std::string& digest) {
  // Starting from the address of the bucket head lets callers link or unlink the first entry
  // exactly like a later one.
  PASSWORD_CACHE_ENTRY** link = &table->buckets[bucket_of(table, digest)];
  for (; *link != nullptr; link = &(*link)->next) {
    ASSERT((*link)->key != nullptr);
    if (digest == (*link)->key)
      break;
  }
  return link;
}

}  // namespace

// Hashes the salt followed by the key and returns 64 lowercase hex digits. The salt is redrawn in
// each process, so a digest has no meaning in another run.
std::string password_cache_digest(const char* key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr)
    FATAL_ALLOC(sizeof(void*));
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, salt(), SALT_BYTES) == 1 &&
            EVP_DigestUpdate(ctx, key, strlen(key)) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  ASSERT(ok);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int k = 0; k < length; k++) {
    text += hex[digest[k] >> 4];
    text += hex[digest[k] & 0xf];
  }
  return text;
}

PASSWORD_CACHE_TABLE* password_cache_create(int size) {
  auto* table = static_cast<PASSWORD_CACHE_TABLE*>(malloc(sizeof(PASSWORD_CACHE_TABLE)));
  if (table == nullptr)
    FATAL_ALLOC(sizeof(PASSWORD_CACHE_TABLE));
  // A bucket index is taken modulo the size: no bucket at all cannot work.
  table->size = size < 1 ? 1 : size;
  table->buckets = static_cast<PASSWORD_CACHE_ENTRY**>(
      xmalloc(sizeof(PASSWORD_CACHE_ENTRY*) * static_cast<size_t>(table->size)));
  if (table->buckets == nullptr)
    FATAL_ALLOC(sizeof(PASSWORD_CACHE_ENTRY*) * static_cast<size_t>(table->size));
  return table;
}

void password_cache_free(PASSWORD_CACHE_TABLE* table) {
  if (table == nullptr)
    return;
  // Each head moves on to the next entry before the old one is freed, so no freed link is read.
  for (int k = 0; k < table->size; k++) {
    while (PASSWORD_CACHE_ENTRY* entry = table->buckets[k]) {
      table->buckets[k] = entry->next;
      entry_free(entry);
    }
  }
  free(table->buckets);
  free(table);
}

// Sums a value per character, so the order of characters does not matter and collisions are left
// to the chains. With password_cachesize 100 and size 10, "0a" gives (960+12+3+100) +
// (1940+24+6+100) = 3145, bucket 5. Since password_cachesize enters the sum, changing it while a
// table holds entries would send lookups to other buckets.
int password_cache_key(int size, const char* key) {
  if (key == nullptr || key[0] == '\0' || size < 1)
    return 0;
  uint32_t h = 0;
  for (const char* p = key; *p != '\0'; p++) {
    // The signed cast gives bytes above 127 the same negative value on every platform; the
    // unsigned sum then wraps harmlessly.
    const int b = static_cast<signed char>(*p);
    h += static_cast<uint32_t>(20 * b + (b >> 2) + (b >> 4) + password_cachesize);
  }
  return static_cast<int>(h % static_cast<uint32_t>(size));
}

PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* key) {
  ASSERT(table != nullptr);
  if (key == nullptr)
    return nullptr;
  // Yields null when the key is absent. Age is not checked here: an old entry is found until
  // password_cache_expire removes it.
  return *link_find(table, password_cache_digest(key));
}

PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* key,
                                            int result) {
  ASSERT(table != nullptr);
  if (key == nullptr)
    return nullptr;
  const std::string digest = password_cache_digest(key);
  PASSWORD_CACHE_ENTRY** link = link_find(table, digest);
  // A key already present keeps its old result and time, and the new result is dropped; to replace
  // it, purge the key first.
  if (*link != nullptr)
    return *link;
  auto* entry = static_cast<PASSWORD_CACHE_ENTRY*>(xmalloc(sizeof(PASSWORD_CACHE_ENTRY)));
  if (entry == nullptr)
    FATAL_ALLOC(sizeof(PASSWORD_CACHE_ENTRY));
  entry->key = xstrdup(digest.c_str());
  if (entry->key == nullptr)
    FATAL_ALLOC(digest.size() + 1);
  entry->next = nullptr;
  entry->time = time(nullptr);
  entry->result = result;
  *link = entry;
  return entry;
}

void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* key) {
  ASSERT(table != nullptr);
  if (key == nullptr)
    return;
  PASSWORD_CACHE_ENTRY** link = link_find(table, password_cache_digest(key));
  PASSWORD_CACHE_ENTRY* entry = *link;
  if (entry == nullptr)
    return;
  *link = entry->next;
  entry_free(entry);
}

int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age) {
  ASSERT(table != nullptr);
  const unsigned long now = static_cast<unsigned long>(time(nullptr));
  // With now 1000 and age 60 the bound is 940: an entry stamped 940 goes, one stamped 941 stays.
  const unsigned long oldest_kept = now - age;
  int removed = 0;
  for (int k = 0; k < table->size; k++) {
    PASSWORD_CACHE_ENTRY** link = &table->buckets[k];
    while (PASSWORD_CACHE_ENTRY* entry = *link) {
      ASSERT(entry->key != nullptr);
      if (static_cast<unsigned long>(entry->time) > oldest_kept) {
        link = &entry->next;
        continue;
      }
      *link = entry->next;
      // The link stays put after a removal because it already points to the successor, which the
      // next pass must examine too.
      entry_free(entry);
      removed++;
    }
  }
  return removed;
}
