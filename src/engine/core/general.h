// The proxy engine's own settings: the "general" section (process-wide
// options and per-client entries chosen by the connection's profiles) and
// the "ftp" section (the FTP client's options). The getters are the only
// way the rest of the system reads them.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "config/section.h"

struct CONNECTION_T;
struct reg_pattern_t;

// The plain values of one general entry, copied as they are.
struct GeneralValues {
  int enabled;
  std::string comment;
  StringList profiles;
  int ctimeout;
  int timeout;
  int keeptimeout;
  uint64_t maxdbuffer;  // bytes
  uint64_t maxubuffer;  // bytes
  int bufferwait;
  PortRangeList cportrange;
  std::string encodemime;
  int compressout;
  int compressin;
  int xforwardedfor;
  int via;
};

// One entry of the general section, built from an Item by field index.
class General : public GeneralValues {
 public:
  explicit General(const Item& item);
  // A copy compiles its own pattern, so that each entry owns what it frees.
  General(const General& other);
  General& operator=(const General&) = delete;
  ~General();

  reg_pattern_t* encodemime_re = nullptr;  // null for an empty or refused pattern

 private:
  void compile();
};

class GeneralSection : public Section {
 public:
  GeneralSection();
  // Rebuilds the entry list from subsection 0; runs under the write lock
  // held by the section framework.
  void update() override;

  // Process-wide options, each read under the read lock.
  std::string hostname_get() const;
  // Called by the plug-ins as well; takes the section's read lock.
  std::string tempdir_get() const;
  int linelength_get() const;
  int poolsize_get() const;
  int pooltimeout_get() const;

  // The first enabled entry whose profiles match the given profiles, or
  // null. The caller holds the read lock.
  const General* find(const StringList& profiles) const;
  const General* find(const CONNECTION_T* conn) const;

  // Per-connection settings: each selects the entry anew under the read
  // lock and gives the value noted when no entry applies.
  int ctimeout_get(const CONNECTION_T* conn) const;         // 60
  int timeout_get(const CONNECTION_T* conn) const;          // 60
  int keeptimeout_get(const CONNECTION_T* conn) const;      // 60
  uint64_t maxdbuffer_get(const CONNECTION_T* conn) const;  // 0
  uint64_t maxubuffer_get(const CONNECTION_T* conn) const;  // 0
  int bufferwait_get(const CONNECTION_T* conn) const;       // 0
  int compressout_get(const CONNECTION_T* conn) const;      // 0
  int compressin_get(const CONNECTION_T* conn) const;       // 0
  int xforwardedfor_get(const CONNECTION_T* conn) const;    // 0
  int via_get(const CONNECTION_T* conn) const;              // 0
  // 1 when CONNECT may reach `port` (an empty list allows every port; no
  // entry: 1).
  int cportrange_check(const CONNECTION_T* conn, int port) const;
  // 1 when the entry has a pattern and it matches `mime` (no entry: 0).
  int encodemime_check(const CONNECTION_T* conn, const char* mime) const;

  std::list<General> entries;

 private:
  template <typename T, typename Get>
  T entry_read(const CONNECTION_T* conn, T fallback, Get get) const;
  template <typename T>
  T member_read(const CONNECTION_T* conn, T fallback, T GeneralValues::*member) const;
  std::string text_read(int index) const;
};

class FtpSection : public Section {
 public:
  FtpSection();
  // The options are read where they are used; nothing to rebuild.
  void update() override;

  int passive_get() const;
  int timeout_get() const;
  int sortorder_get() const;
  int sortfield_get() const;
  // The anonymous login (options 2 and 3) is read by the FTP handler under
  // the section's read lock.
};

// Built by config among the built-in sections; live for the whole run.
extern GeneralSection* general_section;
extern FtpSection* ftp_section;

// general_section's line length, for string_to_html (runtime/strings.h);
// 0 (no breaks) before the section exists.
int general_linelength();
