// The cache section: the options that govern what is kept and for how long,
// and the ICP settings the forwarding and the ICP responder read. The object
// store itself joins this section later; until then the section carries its
// options only.
#pragma once

#include <cstdint>

#include "config/section.h"

class CacheSection : public Section {
 public:
  // A mutex-mode section: its one mutex will guard the whole cache, so the
  // options are read under it too.
  CacheSection();
  // Rebuilds the disk-store and freshness rule lists once those exist.
  void update() override;

  // UDP port of the ICP responder (0: none) and the ICP query timeout in
  // milliseconds, each read under the cache mutex.
  int icpport_get() const;
  int icptimeout_get() const;

  // The global options by position, pointing into `globals`.
  const int* enabled;
  const int* violations;
  const uint64_t* memsize;
  const uint64_t* memextra;
  const uint64_t* minsize;
  const uint64_t* maxsize;
  const int* prefetchwindow;
  const int* icpport;
  const int* icptimeout;
  const int* storepolicy;
  const uint64_t* journallines;
  const uint64_t* cleaninterval;
};

// Built by config among the built-in sections; lives for the whole run.
extern CacheSection* cache_section;
