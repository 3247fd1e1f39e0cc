#include "engine/global.h"

GLOBAL_T global = {PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, nullptr};

void global_pools_clean() {
  // The client and server pools join here when they exist; until then there
  // is nothing idle to close.
}
