// The section model shared by every configurable feature: a Section holds
// its global options and subsections of entries, one lock, and a place in
// the process-wide registry of sections by name.
//
// How the pieces of the configuration framework meet:
//
//  - section.{h,cpp} (this file): Section, Subsection, Item, ItemList, the
//    lock API and its guards, the registry, InterfaceError.
//  - fields.{h,cpp}: ConfigError, Field, FieldVector, the field types and
//    text conversions, StringSelect(Vector), IpRange(List),
//    PortRange(List), Field::type_get.
//  - definition.{h,cpp}: `sectionxml` and the reading of a section's
//    declaration. It defines
//        SectionDeclaration section_declaration_read(const std::string& name);
//    declared below, which reads the element `name` of `sectionxml` and
//    returns its title, description, global options and subsections (the
//    fatal definition errors end the program inside it). It also defines
//    FieldVector::FieldVector(const TiXmlElement&, const SelectLists&) and
//    FieldVector::parse, declared in fields.h; a default that does not
//    convert shows as ConfigError from Field's constructor, which the
//    reader turns into the fatal error. Section::Section logs "Validating
//    Section: %s" itself before it calls the reader, so the reader does not.
//  - document.{h,cpp}: XmlElement, `document`, `documentlock`,
//    `documentsynctime`, and the definitions of Section::load,
//    Section::save (below), Field::load, Field::save, Field::error_log and
//    FieldVector::save (fields.h). Field::load converts a stored text with
//    Field::load_text, which throws ConfigError when the type refuses it.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <pthread.h>
#include <string>
#include <vector>

#include "config/fields.h"
#include "runtime/rwlock.h"

class TiXmlDocument;
class Subsection;
class CGIMap;
class Filebuf;
struct CONNECTION_T;
struct reg_pattern_t;

// Holds one printf-formatted text of at most 8095 characters.
class InterfaceError {
 public:
  InterfaceError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::string text;
};

// One entry of a subsection.
class Item {
 public:
  // The template of `sub` copied; when elem is given every field loads its
  // value from that entry element, a field that refuses its value keeping
  // its template value.
  Item(const Subsection& sub, const XmlElement* elem);
  // A copy is a new entry: it takes a new id.
  Item(const Item& other);
  // Entries are copied into lists, never assigned over: an entry keeps its
  // id until it is copied.
  Item& operator=(const Item&) = delete;

  int id_get() const { return id; }

  // Web editor (config/editor.cpp).
  // Reads every field from the form, in index order; the messages of the
  // fields that refused their values.
  StringList read(CGIMap& args);
  // The entry as rows of its shown fields followed by its Edit, Delete and
  // Clone links; moves non-zero adds the links that move it.
  void display(Filebuf* out, int moves) const;
  // True when one field passes both patterns (a null pattern passes).
  bool match(const reg_pattern_t* name_re, const reg_pattern_t* value_re) const;

  int id;
  std::string section;
  std::string subsection;
  FieldVector fields;

  // Gives ids; process-wide, so ids are unique and never reused.
  static std::atomic<int> count;
};

// A list, not a vector: inserting or erasing one entry must leave the other
// entries (and so their ids and the iterators the editor holds) in place.
using ItemList = std::list<Item>;

class Subsection {
 public:
  Subsection(bool enabled, std::string section, std::string name,
             std::string comment, std::string desc, const FieldVector& templ);

  bool enabled;         // a disabled subsection is not shown nor edited
  std::string section;  // the owning section's name
  std::string name;     // element name of its entries in the document
  std::string comment;
  std::string desc;
  ItemList items;
  FieldVector template_;  // what every new entry copies
};

// What the definition document declares for one section.
struct SectionDeclaration {
  std::string comment;
  std::string desc;
  FieldVector globals;
  std::vector<Subsection> subsections;
};

// Defined with the definition reader (definition.cpp).
SectionDeclaration section_declaration_read(const std::string& name);

// Where an entry sits: its subsection and its place in that list.
struct ItemPosition {
  Subsection* subsection;  // null when no entry has the id
  ItemList::iterator item;
};

class Section {
 public:
  // Lock modes.
  enum : int {
    RWLOCK_MODE = 0,  // shared reads, exclusive writes
    MUTEX_MODE = 1,   // one mutex for everything, with condition waits
  };

  // Registers the section under its name (replacing an earlier one of that
  // name), sets up its lock and reads its declaration from `sectionxml`.
  Section(std::string name, int mutexmode);
  // Update first: the slot order of the virtual functions is part of the
  // plug-in interface.
  virtual void update() = 0;
  virtual ~Section();

  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  std::string name_get() const;
  std::string comment_get() const;
  // Exact, case-sensitive name; null when there is none.
  Subsection* subsection_get(const std::string& name);
  // The entry with that id, subsection by subsection in definition order.
  // The caller holds the section's lock.
  ItemPosition item_iterator_get(int id);
  Item* item_get(int id);

  // Every lock is paired with one unlock. In rwlock mode mutex_lock and the
  // condition waits are programming errors and end the program.
  void read_lock() const;
  void write_lock() const;
  void unlock() const;
  void mutex_lock() const;
  int cond_wait(pthread_cond_t* cond);
  // Waits until the absolute deadline; ETIMEDOUT when it passed.
  int cond_timedwait(pthread_cond_t* cond, timespec* deadline);

  // One value read under the section's lock, released at once.
  int atomic_read(const int* p) const;
  long atomic_read(const long* p) const;
  unsigned atomic_read(const unsigned* p) const;
  unsigned long atomic_read(const unsigned long* p) const;

  // Configuration document (defined with the document code). The caller
  // holds documentlock; the section's lock is never held when these throw.
  void load(TiXmlDocument* doc, int clear);
  void save(TiXmlDocument* doc);

  // Web editor (config/editor.cpp). The page and the entry form take the
  // read lock; the action takes the write lock for the change and its
  // update, and stamps documentsynctime after releasing it.
  // The section page: description, global-option form (with `errors`
  // above it), subsections and their entries filtered by the search.
  int interface(Filebuf* out, CGIMap& args, CONNECTION_T* conn, const StringList& errors);
  // The form that adds or edits one entry, or `errors` without a form.
  void interface_dialog(Filebuf* out, CGIMap& args, CONNECTION_T* conn,
                        const StringList& errors);
  // Performs the form's or link's action; the messages, empty on success.
  // Writes nothing to out.
  StringList interface_action(Filebuf* out, CGIMap& args, CONNECTION_T* conn);

  // Read on every request and written on configuration changes only, so
  // its readers do not share a cache line (see RwLock). A check may take its
  // section's read lock again while it already holds it: the nested lock
  // does not wait behind a waiting writer, which waits for that thread.
  // A first read lock does wait behind a waiting writer, so sections nest
  // in one order only: a check's own section, then the profiles or the
  // templates section or the cache (the prefetch section before the
  // cache), then the general section, whose getters take nothing inside.
  // Two sections taken in both orders could deadlock once both have a
  // writer waiting.
  mutable RwLock rwlock;
  mutable pthread_mutex_t mutex;
  int mutexmode;
  std::string name;
  std::string comment;
  std::string desc;
  FieldVector globals;
  std::vector<Subsection> subsections;

  // Every section by name, walked in the byte order of the names. Written
  // only at start-up on the main thread, read without a lock afterwards.
  static std::map<std::string, Section*> map;

  // Rebuilds a rule list from the entries of one subsection, a rule made
  // from each entry in order; for the sections' update.
  template <typename Rules>
  void rules_rebuild(Rules& rules, size_t subsection) const {
    rules.clear();
    for (const Item& item : subsections.at(subsection).items)
      rules.emplace_back(item);
  }

 protected:
  // A section whose declaration is given rather than read from the
  // definition document.
  Section(std::string name, int mutexmode, SectionDeclaration declaration);

 private:
  void enter();
  void declare(SectionDeclaration declaration);
  template <typename T>
  T locked_read(const T* p) const;
};

// Scoped forms of the lock API: the lock taken on construction, released
// with unlock on destruction.
template <void (Section::*Lock)() const>
class SectionGuard {
 public:
  explicit SectionGuard(const Section& s) : s_(s) { (s_.*Lock)(); }
  ~SectionGuard() { s_.unlock(); }
  SectionGuard(const SectionGuard&) = delete;
  SectionGuard& operator=(const SectionGuard&) = delete;

 private:
  const Section& s_;
};

using SectionReadGuard = SectionGuard<&Section::read_lock>;
using SectionWriteGuard = SectionGuard<&Section::write_lock>;
// For mutex-mode sections whose code waits on conditions.
using SectionMutexGuard = SectionGuard<&Section::mutex_lock>;
