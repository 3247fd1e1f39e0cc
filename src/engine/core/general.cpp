/*
 * Serves the engine's settings: process-wide options by index, and per-client values from the
 * entry that a connection's profiles select. When the configuration changes, update() rebuilds the
 * entry list from the section's items. Each per-connection getter then takes the read lock, looks
 * for the first matching entry and copies one value out before the lock is released, so callers
 * keep no reference into a list that a rebuild may replace. Text options are copied under the same
 * lock, while number options are single atomic reads without it.
 */
#include "engine/core/general.h"

#include "config/profiles.h"
#include "engine/core/connection.h"
#include "runtime/regexp.h"

GeneralSection* general_section = nullptr;
FtpSection* ftp_section = nullptr;

namespace {

// Positions of the general section's options and entry fields, as the
// section-definition document numbers them.
enum GeneralOption : int {
  OPT_HOSTNAME = 0,
  OPT_TEMPDIR = 1,
  OPT_LINELENGTH = 2,
  OPT_POOLSIZE = 3,
  OPT_POOLTIMEOUT = 4,
};

// These are indexes into an Item's fields, used by values_read; they follow the section's
// definition, not the member order of GeneralValues.
enum GeneralField : int {
  F_ENABLED = 0,
  F_COMMENT = 1,
  F_PROFILES = 2,
  F_CTIMEOUT = 3,
  F_TIMEOUT = 4,
  F_KEEPTIMEOUT = 5,
  F_MAXDBUFFER = 6,
  F_MAXUBUFFER = 7,
  F_BUFFERWAIT = 8,
  F_CPORTRANGE = 9,
  F_ENCODEMIME = 10,
  F_COMPRESSOUT = 11,
  F_COMPRESSIN = 12,
  F_XFORWARDEDFOR = 13,
  F_VIA = 14,
};

enum FtpOption : int {
  FTP_PASSIVE = 0,
  FTP_TIMEOUT = 1,
  FTP_SORTORDER = 4,
  FTP_SORTFIELD = 5,
};

// What a connection gets when no entry applies to it.
constexpr int DEFAULT_TIMEOUT = 60;

}  // namespace

// ---------------------------------------------------------------------------
// General

namespace {

// The braces fill GeneralValues by position, so this order must match its declaration. Two swapped
// int fields would still compile and silently exchange their settings.
GeneralValues values_read(const FieldVector& f) {
  return {f[F_ENABLED].value,          f[F_COMMENT].text,
          f[F_PROFILES].list,          f[F_CTIMEOUT].value,
          f[F_TIMEOUT].value,          f[F_KEEPTIMEOUT].value,
          f[F_MAXDBUFFER].uvalue,      f[F_MAXUBUFFER].uvalue,
          f[F_BUFFERWAIT].value,       f[F_CPORTRANGE].portrange,
          f[F_ENCODEMIME].text,        f[F_COMPRESSOUT].value,
          f[F_COMPRESSIN].value,       f[F_XFORWARDEDFOR].value,
          f[F_VIA].value};
}

}  // namespace

// The base is filled before the body runs, so compile() already sees the encodemime text.
General::General(const Item& item) : GeneralValues(values_read(item.fields)) {
  compile();
}

// Just the plain values come from the other entry; encodemime_re starts at null from its own
// initialiser, not at the other entry's pointer.
General::General(const General& other) : GeneralValues(other) {
  compile();
}

General::~General() {
  if (encodemime_re != nullptr)
    reg_free(encodemime_re);
}

// Runs once per object, from a constructor: a second call would overwrite encodemime_re without
// freeing the pattern it held.
void General::compile() {
  if (!encodemime.empty())
    encodemime_re = reg_compile(encodemime.c_str(), REG_FLAG_ICASE);
}

// ---------------------------------------------------------------------------
// GeneralSection

GeneralSection::GeneralSection() : Section("general", RWLOCK_MODE) {
  // Lets the runtime ask for the line length through a plain function pointer, without depending
  // on this section's type.
  html_linelength_get = general_linelength;
}

void GeneralSection::update() {
  rules_rebuild(entries, 0);
}

// The returned string is built before the guard is destroyed, so the copy is complete while the
// lock is still held.
std::string GeneralSection::text_read(int index) const {
  SectionReadGuard guard(*this);
  return globals[index].text;
}

std::string GeneralSection::hostname_get() const {
  return text_read(OPT_HOSTNAME);
}

std::string GeneralSection::tempdir_get() const {
  return text_read(OPT_TEMPDIR);
}

// An int can be read in one atomic step, so this getter and the next two take no lock, unlike the
// text options.
int GeneralSection::linelength_get() const {
  return atomic_read(&globals[OPT_LINELENGTH].value);
}

int GeneralSection::poolsize_get() const {
  return atomic_read(&globals[OPT_POOLSIZE].value);
}

int GeneralSection::pooltimeout_get() const {
  return atomic_read(&globals[OPT_POOLTIMEOUT].value);
}

// List order decides: of two enabled entries that match, the earlier wins. The result points into
// entries, so it is good only while the lock is held.
const General* GeneralSection::find(const StringList& profiles) const {
  for (const General& g : entries)
    if (g.enabled != 0 && profile_find(profiles, g.profiles))
      return &g;
  return nullptr;
}

const General* GeneralSection::find(const CONNECTION_T* conn) const {
  return find(conn->profiles);
}

// `get` runs with the lock held, and its result must be a value, not a pointer into the entry.
template <typename T, typename Get>
T GeneralSection::entry_read(const CONNECTION_T* conn, T fallback, Get get) const {
  SectionReadGuard guard(*this);
  const General* g = find(conn);
  return g != nullptr ? get(*g) : fallback;
}

template <typename T>
T GeneralSection::member_read(const CONNECTION_T* conn, T fallback,
                              T GeneralValues::*member) const {
  return entry_read(conn, fallback, [member](const General& g) { return g.*member; });
}

// The fallback stands in for a missing entry only: a matching entry whose timeout is 0 yields 0,
// not 60.
int GeneralSection::ctimeout_get(const CONNECTION_T* conn) const {
  return member_read(conn, DEFAULT_TIMEOUT, &GeneralValues::ctimeout);
}

int GeneralSection::timeout_get(const CONNECTION_T* conn) const {
  return member_read(conn, DEFAULT_TIMEOUT, &GeneralValues::timeout);
}

int GeneralSection::keeptimeout_get(const CONNECTION_T* conn) const {
  return member_read(conn, DEFAULT_TIMEOUT, &GeneralValues::keeptimeout);
}

// T is deduced from the fallback and the member alike, so the zero must be a uint64_t; a plain 0
// would not compile.
uint64_t GeneralSection::maxdbuffer_get(const CONNECTION_T* conn) const {
  return member_read(conn, uint64_t{0}, &GeneralValues::maxdbuffer);
}

uint64_t GeneralSection::maxubuffer_get(const CONNECTION_T* conn) const {
  return member_read(conn, uint64_t{0}, &GeneralValues::maxubuffer);
}

int GeneralSection::bufferwait_get(const CONNECTION_T* conn) const {
  return member_read(conn, 0, &GeneralValues::bufferwait);
}

int GeneralSection::compressout_get(const CONNECTION_T* conn) const {
  return member_read(conn, 0, &GeneralValues::compressout);
}

int GeneralSection::compressin_get(const CONNECTION_T* conn) const {
  return member_read(conn, 0, &GeneralValues::compressin);
}

int GeneralSection::xforwardedfor_get(const CONNECTION_T* conn) const {
  return member_read(conn, 0, &GeneralValues::xforwardedfor);
}

int GeneralSection::via_get(const CONNECTION_T* conn) const {
  return member_read(conn, 0, &GeneralValues::via);
}

// The port is tested inside the lambda, under the lock, which spares a copy of the whole range
// list.
int GeneralSection::cportrange_check(const CONNECTION_T* conn, int port) const {
  return entry_read(conn, 1,
                    [port](const General& g) { return g.cportrange.has(port) ? 1 : 0; });
}

int GeneralSection::encodemime_check(const CONNECTION_T* conn, const char* mime) const {
  return entry_read(conn, 0, [mime](const General& g) {
    // reg_exec returns 0 for a match. The null test comes first because an entry without a usable
    // pattern encodes nothing.
    return g.encodemime_re != nullptr && reg_exec(g.encodemime_re, mime) == 0 ? 1 : 0;
  });
}

int general_linelength() {
  return general_section != nullptr ? general_section->linelength_get() : 0;
}

// ---------------------------------------------------------------------------
// FtpSection

FtpSection::FtpSection() : Section("ftp", RWLOCK_MODE) {}

void FtpSection::update() {}

int FtpSection::passive_get() const {
  return atomic_read(&globals[FTP_PASSIVE].value);
}

int FtpSection::timeout_get() const {
  return atomic_read(&globals[FTP_TIMEOUT].value);
}

int FtpSection::sortorder_get() const {
  return atomic_read(&globals[FTP_SORTORDER].value);
}

int FtpSection::sortfield_get() const {
  return atomic_read(&globals[FTP_SORTFIELD].value);
}
