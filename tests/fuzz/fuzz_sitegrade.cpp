// The files of the site-category scores: a hint file ("key<tabs>score"
// lines) and the cache file (base64 lines), read into the memory cache as
// at start-up. Every record read can be found again, and every record of
// the cache file is written back by the encoder as it was read.
//
// Input: two bytes giving the length of the hint file, then that file,
// then the cache file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "fuzz_stream.h"
#include "policy/sitegrade_cache.h"

namespace {

// Each line as the loaders read it.
template <typename Fn>
void each_line(std::string_view bytes, Fn fn) {
  MemStream stream(bytes);
  char line[SITEGRADE_LINE_ROOM + 1];
  while (fgets(line, sizeof line, stream.get()) != nullptr)
    fn(line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const std::string_view hints = in.take(in.below(65536));
  const std::string_view cache_file = in.rest();

  const std::string no_directory;
  SitegradeCache cache(&no_directory);
  FUZZ_CHECK(cache.cache_init() == 1);
  MemStream hint_stream(hints);
  MemStream cache_stream(cache_file);
  cache.hint_stream_load(hint_stream.get());
  cache.cache_stream_load(cache_stream.get());

  each_line(hints, [&](const char* line) {
    std::string key;
    int score = 0;
    if (sitegrade_record_parse(line, key, score) && score != 0)
      FUZZ_CHECK(cache.sitegrade_cache_search(key.c_str()) != nullptr);
  });
  each_line(cache_file, [&](const char* line) {
    std::string text, key, again_key, again_text;
    int score = 0, again_score = 0;
    if (decode64(line, text) == 0 || !sitegrade_record_parse(text.c_str(), key, score))
      return;
    FUZZ_CHECK(cache.sitegrade_cache_search(key.c_str()) != nullptr);
    const std::string encoded = sitegrade_record_encode(key.c_str(), score);
    FUZZ_CHECK(decode64(encoded.c_str(), again_text) > 0);
    FUZZ_CHECK(sitegrade_record_parse(again_text.c_str(), again_key, again_score));
    FUZZ_CHECK(again_key == key && again_score == score);
  });
  return 0;
}
