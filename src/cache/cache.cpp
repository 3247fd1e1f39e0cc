#include "cache/cache.h"

CacheSection* cache_section = nullptr;

namespace {

// Positions of the cache section's options, as the section-definition
// document numbers them.
enum CacheOption : int {
  OPT_ENABLED = 0,
  OPT_VIOLATIONS = 1,
  OPT_MEMSIZE = 2,
  OPT_MEMEXTRA = 3,
  OPT_MINSIZE = 4,
  OPT_MAXSIZE = 5,
  OPT_PREFETCHWINDOW = 6,
  OPT_ICPPORT = 7,
  OPT_ICPTIMEOUT = 8,
  OPT_STOREPOLICY = 9,
  OPT_JOURNALLINES = 10,
  OPT_CLEANINTERVAL = 11,
};

}  // namespace

CacheSection::CacheSection()
    : Section("cache", MUTEX_MODE),
      enabled(&globals.at(OPT_ENABLED).value),
      violations(&globals.at(OPT_VIOLATIONS).value),
      memsize(&globals.at(OPT_MEMSIZE).uvalue),
      memextra(&globals.at(OPT_MEMEXTRA).uvalue),
      minsize(&globals.at(OPT_MINSIZE).uvalue),
      maxsize(&globals.at(OPT_MAXSIZE).uvalue),
      prefetchwindow(&globals.at(OPT_PREFETCHWINDOW).value),
      icpport(&globals.at(OPT_ICPPORT).value),
      icptimeout(&globals.at(OPT_ICPTIMEOUT).value),
      storepolicy(&globals.at(OPT_STOREPOLICY).value),
      journallines(&globals.at(OPT_JOURNALLINES).uvalue),
      cleaninterval(&globals.at(OPT_CLEANINTERVAL).uvalue) {
  // The memory bound and the two sweep settings count from zero until a
  // configuration gives them, whatever the definition's defaults say.
  for (int index : {OPT_MEMSIZE, OPT_JOURNALLINES, OPT_CLEANINTERVAL})
    globals.at(index).load_text("0");
}

void CacheSection::update() {
  // The disk stores and freshness rules are rebuilt here once the object
  // store joins the section.
}

int CacheSection::icpport_get() const {
  return atomic_read(icpport);
}

int CacheSection::icptimeout_get() const {
  return atomic_read(icptimeout);
}
