// DNS answers to the site-category lookup's MX question: the walk over
// the records, then what getmx delivers and how it joins them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "policy/mxwalk.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the answer's bytes, so that a read past them is seen.
  std::unique_ptr<unsigned char[]> answer(new unsigned char[size]);
  memcpy(answer.get(), data, size);
  const std::vector<MxRecord> records = mx_answer_walk(answer.get(), size);
  FUZZ_CHECK(records.size() <= MX_RECORDS_MAX);
  for (const MxRecord& r : records)
    FUZZ_CHECK(r.preference >= 0 && r.preference <= 65535);

  const std::vector<MxRecord> delivered = mx_deliverable(records, MX_NAMES_SIZE);
  FUZZ_CHECK(delivered.size() <= records.size());
  char names[MX_NAMES_SIZE + 1];
  int preferences[MX_RECORDS_MAX];
  const int count = mx_names_join(delivered, names, preferences);
  FUZZ_CHECK(count == static_cast<int>(delivered.size()));
  FUZZ_CHECK(strlen(names) <= MX_NAMES_SIZE);
  return 0;
}
