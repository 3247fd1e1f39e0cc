// Profiles: the names a connection carries, and the test that decides
// whether a rule's profile list applies to them.
#pragma once

#include "runtime/strings.h"

// Whether a rule with the profile list `want` applies to a connection whose
// profiles are `have`. An empty `want` applies to everyone; otherwise the
// first entry of `want` whose name (a leading '!' negates) is in `have`
// decides; when none is, a list holding a negated entry applies and a list
// of plain names does not. Takes no lock: the caller holds its own
// section's read lock and the connection's list belongs to its worker.
bool profile_find(const StringList& have, const StringList& want);
