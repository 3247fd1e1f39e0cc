#include "config/processors.h"

Processors processors;
Hooks hooks;

bool stage_stops(int stage) {
  // Bit n set: stage n ends at the first processor returning 1.
  constexpr unsigned STOPPING_STAGES = 0x97;
  return stage >= 0 && stage <= 7 && (STOPPING_STAGES >> stage & 1) != 0;
}
