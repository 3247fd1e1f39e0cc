// ICP datagrams as the responder and a selection's query exchange receive
// them: decoded, then answered. The bytes of the packet record past the
// datagram are poisoned, so that reading beyond what a peer sent shows as
// a fault even though it stays inside the record.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cache/icp.h"
#include "fuzz_input.h"

namespace {

bool cached_by_length(const char* key) { return strlen(key) % 2 == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ICP_DATAGRAM_MAX)
    return 0;
  auto packet = std::make_unique<icp_packet>();
  memcpy(packet.get(), data, size);
  char* const base = reinterpret_cast<char*>(packet.get());
  ASAN_POISON_MEMORY_REGION(base + size, sizeof(icp_packet) - size);

  const ssize_t received = icp_packet_decode(packet.get(), static_cast<ssize_t>(size));
  if (received >= 0) {
    FUZZ_CHECK(received == static_cast<ssize_t>(size));
    FUZZ_CHECK(packet->length >= ICP_HEADER_SIZE && packet->length <= size);
    const uint16_t before = packet->length;
    const uint8_t opcode = packet->opcode;
    const bool answered = icp_answer(packet.get(), cached_by_length);
    FUZZ_CHECK(answered == (opcode != ICP_OP_INVALID));
    FUZZ_CHECK(packet->length >= ICP_HEADER_SIZE && packet->length <= before);
    FUZZ_CHECK(icp_opcode_name(packet->opcode) != nullptr);
  }
  ASAN_UNPOISON_MEMORY_REGION(base + size, sizeof(icp_packet) - size);
  return 0;
}
