#include "config/section.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/log.h"
#include "runtime/mem.h"

std::map<std::string, Section*> Section::map;
std::atomic<int> Item::count{0};

InterfaceError::InterfaceError(const char* format, ...) {
  char buf[8096];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  text = buf;
}

// ---------------------------------------------------------------------------
// Entries

Item::Item(const Subsection& sub, const XmlElement* elem)
    : id(count++),
      section(sub.section),
      subsection(sub.name),
      fields(sub.template_) {
  if (elem == nullptr)
    return;
  for (Field& field : fields) {
    try {
      field.load(*elem);
    } catch (const ConfigError&) {
      // One unreadable field does not cost the whole entry.
    }
  }
}

Item::Item(const Item& other)
    : id(count++),
      section(other.section),
      subsection(other.subsection),
      fields(other.fields) {}

Subsection::Subsection(bool enabled, std::string section, std::string name,
                       std::string comment, std::string desc,
                       const FieldVector& templ)
    : enabled(enabled),
      section(std::move(section)),
      name(std::move(name)),
      comment(std::move(comment)),
      desc(std::move(desc)),
      template_(templ) {}

// ---------------------------------------------------------------------------
// Construction and registry

Section::Section(std::string name, int mutexmode)
    : mutexmode(mutexmode), name(std::move(name)) {
  enter();
  declare(section_declaration_read(this->name));
}

Section::Section(std::string name, int mutexmode,
                 SectionDeclaration declaration)
    : mutexmode(mutexmode), name(std::move(name)) {
  enter();
  declare(std::move(declaration));
}

void Section::enter() {
  map[name] = this;
  // The mutex-mode sections (the cache above all) are locked many times per
  // request for a few instructions each: a waiter that spins briefly before
  // it sleeps mostly never sleeps, where a plain mutex costs two system
  // calls whenever two workers meet.
  pthread_mutexattr_t mutex_attr;
  pthread_mutexattr_init(&mutex_attr);
  pthread_mutexattr_settype(&mutex_attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex, &mutex_attr);
  pthread_mutexattr_destroy(&mutex_attr);
  putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
}

void Section::declare(SectionDeclaration declaration) {
  comment = std::move(declaration.comment);
  desc = std::move(declaration.desc);
  globals = std::move(declaration.globals);
  subsections = std::move(declaration.subsections);
}

Section::~Section() {
  // Sections live until the process ends; one destroyed earlier must not
  // leave the registry pointing at freed memory.
  auto entry = map.find(name);
  if (entry != map.end() && entry->second == this)
    map.erase(entry);
  pthread_mutex_destroy(&mutex);
}

std::string Section::name_get() const {
  SectionReadGuard guard(*this);
  return name;
}

std::string Section::comment_get() const {
  SectionReadGuard guard(*this);
  return comment;
}

Subsection* Section::subsection_get(const std::string& wanted) {
  for (Subsection& sub : subsections)
    if (sub.name == wanted)
      return &sub;
  return nullptr;
}

ItemPosition Section::item_iterator_get(int id) {
  for (Subsection& sub : subsections)
    for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
      if (it->id == id)
        return {&sub, it};
  return {nullptr, {}};
}

Item* Section::item_get(int id) {
  ItemPosition position = item_iterator_get(id);
  return position.subsection == nullptr ? nullptr : &*position.item;
}

// ---------------------------------------------------------------------------
// Locks. A failing lock call is a programming error (a write lock taken
// twice by one thread, say): going on would unlock what is not held.

void Section::read_lock() const {
  int rc = mutexmode ? pthread_mutex_lock(&mutex) : rwlock.read_lock();
  ASSERT(rc == 0);
}

void Section::write_lock() const {
  int rc = mutexmode ? pthread_mutex_lock(&mutex) : rwlock.write_lock();
  ASSERT(rc == 0);
}

void Section::unlock() const {
  int rc = mutexmode ? pthread_mutex_unlock(&mutex) : rwlock.unlock();
  ASSERT(rc == 0);
}

void Section::mutex_lock() const {
  if (!mutexmode)
    FATAL();
  int rc = pthread_mutex_lock(&mutex);
  ASSERT(rc == 0);
}

int Section::cond_wait(pthread_cond_t* cond) {
  if (!mutexmode)
    FATAL();
  return pthread_cond_wait(cond, &mutex);
}

int Section::cond_timedwait(pthread_cond_t* cond, timespec* deadline) {
  if (!mutexmode)
    FATAL();
  return pthread_cond_timedwait(cond, &mutex, deadline);
}

template <typename T>
T Section::locked_read(const T* p) const {
  SectionReadGuard guard(*this);
  return *p;
}

int Section::atomic_read(const int* p) const {
  return locked_read(p);
}

long Section::atomic_read(const long* p) const {
  return locked_read(p);
}

unsigned Section::atomic_read(const unsigned* p) const {
  return locked_read(p);
}

unsigned long Section::atomic_read(const unsigned long* p) const {
  return locked_read(p);
}
