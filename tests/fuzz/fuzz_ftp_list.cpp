// FTP "LIST" output in the Unix long format, then the filter and the sorts
// that the directory page applies to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/ftp/ftplist.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  // An input that starts with the bytes 1 and 6, then "*.txt", a newline and a listing gives
  // descending order, field 2 (6 % 4) and the pattern "*.txt"; the listing is whatever follows the
  // first newline.
  const int order = in.flag() ? DIR_ORDER_DESCENDING : DIR_ORDER_ASCENDING;
  const int field = static_cast<int>(in.below(4));
  const std::string pattern(in.field('\n'));
  DirList list(dir_list_parse(in.rest()));
  size_t entries = 0;
  for (const dir_t* e = list.get(); e != nullptr; e = e->next) {
    FUZZ_CHECK(e->next == nullptr || e->next->prev == e);
    FUZZ_CHECK(e->type == 0 || (!e->name.empty() && e->name.back() == '/'));
    ++entries;
  }
  list.apply([&](dir_t* head) { return dir_list_sort(head, order, field); });
  size_t sorted = 0;
  for (const dir_t* e = list.get(); e != nullptr; e = e->next)
    ++sorted;
  FUZZ_CHECK(sorted == entries);
  // The filter comes after the two counts are compared, because it may drop entries while the sort
  // may only relink them.
  list.apply([&](dir_t* head) { return dir_list_filter(head, pattern.c_str()); });
  return 0;
}
