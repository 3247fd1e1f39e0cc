/*
 * Keeps the shared record usable even during static destruction at exit, and cleans whichever
 * connection pools it holds.
 */
#include "engine/global.h"

#include "engine/clientpool.h"
#include "engine/serverpool.h"

namespace {

// Storage whose destructor leaves the record alone.
union GlobalStorage {
  // Value-initialises the record, so its pointers start null, as global_pools_clean tests.
  GlobalStorage() : record() {}
  ~GlobalStorage() {}
  GLOBAL_T record;
};
GlobalStorage storage;

}  // namespace

GLOBAL_T& global = storage.record;

void global_pools_clean() {
  if (global.clientpool != nullptr)
    global.clientpool->Clean();
  if (global.serverpool != nullptr)
    global.serverpool->Clean(1);
}
