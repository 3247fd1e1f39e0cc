#include "runtime/global.h"

namespace {

// Storage whose destructor leaves the record alone.
union GlobalStorage {
  GlobalStorage() : record() {}
  ~GlobalStorage() {}
  GLOBAL_T record;
};
GlobalStorage storage;

}  // namespace

GLOBAL_T& global = storage.record;
