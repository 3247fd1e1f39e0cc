// Profiles applied to a connection: the facts its request and response give
// the profiles section's rules, and the joined list written to its log entry.
#pragma once

class ProfileSection;
struct CONNECTION_T;

// Runs the section's rules on the connection's profiles, then writes the
// list into the connection's log entry (left as it is when the list is
// empty).
void profiles_update_with(ProfileSection& section, CONNECTION_T* conn);
// The same with profile_section; nothing while the section does not exist
// (tests, early start-up).
void profiles_update(CONNECTION_T* conn);
