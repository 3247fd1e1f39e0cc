// The configuration document: the values of every section as XML, kept in
// memory as `document`, loaded into the sections and saved from them.
//
// Lock order: documentlock first, then a section's own lock. Section::load
// and Section::save (config/section.h) run with documentlock held and take
// the section's lock themselves; nothing waits for documentlock while it
// holds a section's lock.
#pragma once

#include <tinyxml.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct URL;

// The document in memory; null on a slave before its first successful sync.
// Whoever replaces it installs only a document that parsed and has the root
// "kestrune" (document_parse and document_read guarantee it).
extern std::unique_ptr<TiXmlDocument> document;
// Guards `document` and the setting of documentsynctime.
extern std::mutex documentlock;
// The time of the last change of the configuration, seconds since the
// epoch; 0 until first set. Set under documentlock; atomic because the
// configuration export reads it for its header without the lock.
extern std::atomic<time_t> documentsynctime;
// Marks a change of the configuration: now, or a second after the last
// mark when that is later, so that two changes within one second still
// differ for the slaves comparing the time. The caller holds documentlock.
void documentsynctime_advance();
// True while config loads the configuration document at start-up: a flaw
// of the document then ends the program, since the proxy must not start on
// a configuration that differs from what the administrator wrote. Written
// by the main thread before any other thread exists.
extern bool config_starting;

// A cursor on the elements of one section of a document.
class XmlElement {
 public:
  // The section element; throws ConfigError when the document has none.
  XmlElement(TiXmlDocument* doc, const std::string& section);
  // The first child element named `element` of the section element, or
  // none; throws ConfigError when the section element is missing.
  XmlElement(TiXmlDocument* doc, const std::string& section, const std::string& element);

  // The next sibling of the same name; false (and no current element) at
  // the end.
  bool next();
  bool full() const;
  // The text of the current element's first child element `name`; empty
  // when that element or its text is missing.
  std::string string_read(const std::string& name) const;
  // The "active" attribute of the child element `name`: absent or "true"
  // (any case) is on, "false" (any case) off. Throws ConfigError when the
  // element is missing or the attribute says anything else.
  bool check_active(const std::string& name) const;
  std::string element_get() const;
  std::string section_get() const;

  TiXmlElement* current;
  std::string section;
  std::string element;  // empty for the section element itself
};

// The first element `section` under the root "kestrune"; throws
// ConfigError when there is none. A missing document or root is a
// programming error and ends the program.
TiXmlNode* section_select(TiXmlDocument* doc, const char* section);

// Parses a configuration document, keeping white space in texts. Null when
// it is not XML or its root is not "kestrune", with the reason in `error`.
std::unique_ptr<TiXmlDocument> document_parse(std::string_view bytes, std::string& error);
std::unique_ptr<TiXmlDocument> document_read(const std::string& path, std::string& error);

// Handed down by the engine before the first load: whether this proxy is a
// slave (its document time is its master's, never stamped by a load) and
// the fetch client that reads a document named by a URL, true with the
// body of a 200 answer. Without a fetch client no URL loads.
using DocumentFetch = bool (*)(const URL& url, std::string& body);
void document_setup(bool slave, DocumentFetch fetch);

// Loads the document `name` (a file, or a URL when `name` splits at ":"
// into two or more non-empty parts) into every section, in the byte order
// of the section names; `mode` non-zero replaces the sections' entries, 0
// adds to them. Returns 1 when the document was read and parsed, 0 when it
// was refused, in which case the document in memory and every section stay
// as they were. Takes documentlock.
int config_load(int mode, const std::string& name);
// Whether a document name is a URL to fetch rather than a file.
bool config_names_url(const std::string& name);
int config_url_load(const std::string& name, int mode);
// Loads a document given as bytes (a fetched body, say) as config_load
// loads a file; `name` names it in the log. Takes documentlock.
int config_text_load(int mode, std::string_view bytes, const std::string& name);
// Writes every section into `document` and saves it to `path` (mode 0600,
// replaced as a whole, never half-written). False with no document loaded
// or when the file cannot be written. Takes documentlock.
bool config_save(const std::string& path);
// Writes every section into `document`; nothing without a document. The
// caller holds documentlock.
void config_xml_build();
