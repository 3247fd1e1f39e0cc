// Configuration sync: a slave takes its configuration from its master's
// export, once at start-up and then at every sync timer.
//
// The configuration floor knows neither the command line nor the fetch
// client: start-up hands both down through sync_setup before the first run.
#pragma once

#include <string>

struct URL;

// The master's answer, as much of it as the sync judges.
struct SyncAnswer {
  int status = 0;
  bool has_last_modified = false;
  std::string last_modified;
  std::string body;
};

// One GET of url; false when no answer came.
using SyncFetch = bool (*)(URL* url, SyncAnswer& answer);

struct SyncSettings {
  bool slave = false;
  std::string masterhost;
  int masterport = 0;
  std::string syncsections;    // comma-separated names to take; empty: all
  std::string nosyncsections;  // comma-separated names never taken
  std::string configfile;      // written after every successful sync
  std::string interface_host;  // the master's export lives under it
  SyncFetch fetch = nullptr;
};

// Written by the main thread at start-up, before the first run and before
// the timer thread exists; read without a lock afterwards.
void sync_setup(const SyncSettings& settings);

// One sync run; the argument is ignored (a timer callback). Returns at
// once, silently, on a proxy that is not a slave. Takes documentlock while
// it replaces the document and loads the sections, and again to save.
void config_sync(void* arg);

// Whether the section `name` is taken from the master under the two lists
// (names compared ignoring case; the exclusion wins).
bool sync_section_taken(const std::string& name, const std::string& syncsections,
                        const std::string& nosyncsections);
