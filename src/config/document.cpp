#include "config/document.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/definition.h"
#include "config/fields.h"
#include "config/section.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"
#include "runtime/url.h"

std::unique_ptr<TiXmlDocument> document;
std::mutex documentlock;
std::atomic<time_t> documentsynctime{0};

void documentsynctime_advance() {
  const time_t now = time(nullptr);
  const time_t last = documentsynctime;
  documentsynctime = now > last ? now : last + 1;
}
bool config_starting = false;

// ---------------------------------------------------------------------------
// Element access

TiXmlNode* section_select(TiXmlDocument* doc, const char* section) {
  if (doc == nullptr)
    FATAL();
  TiXmlElement* root = doc->RootElement();
  if (root == nullptr || root->ValueStr() != "kestrune")
    FATAL();
  TiXmlElement* element = root->FirstChildElement(section);
  if (element == nullptr)
    throw ConfigError();
  return element;
}

XmlElement::XmlElement(TiXmlDocument* doc, const std::string& section)
    : current(section_select(doc, section.c_str())->ToElement()), section(section) {}

XmlElement::XmlElement(TiXmlDocument* doc, const std::string& section, const std::string& element)
    : current(section_select(doc, section.c_str())->FirstChildElement(element)),
      section(section),
      element(element) {}

bool XmlElement::next() {
  if (current != nullptr)
    current = current->NextSiblingElement(current->ValueStr());
  return current != nullptr;
}

bool XmlElement::full() const {
  return current != nullptr;
}

std::string XmlElement::string_read(const std::string& name) const {
  const TiXmlElement* child = current == nullptr ? nullptr : current->FirstChildElement(name);
  const TiXmlNode* text = child == nullptr ? nullptr : child->FirstChild();
  return text == nullptr ? std::string() : text->ValueStr();
}

bool XmlElement::check_active(const std::string& name) const {
  const TiXmlElement* child = current == nullptr ? nullptr : current->FirstChildElement(name);
  if (child == nullptr)
    throw ConfigError();
  const char* active = child->Attribute("active");
  if (active == nullptr || strcasecmp(active, "true") == 0)
    return true;
  if (strcasecmp(active, "false") == 0)
    return false;
  throw ConfigError();
}

std::string XmlElement::element_get() const {
  return element;
}

std::string XmlElement::section_get() const {
  return section;
}

// ---------------------------------------------------------------------------
// Fields

void Field::load(const XmlElement& e) {
  if (!enabled)
    return;
  std::string stored = e.string_read(name);
  if (optional) {
    bool on;
    try {
      on = e.check_active(name);
    } catch (const ConfigError&) {
      text = stored;
      throw;
    }
    if (!on) {
      // Switched off, the option keeps its value for the day it is switched
      // on again; only the text follows the document.
      active = false;
      text = stored;
      return;
    }
  }
  // Converted into a copy: a refused text leaves the field as it was, text
  // and value together, rather than a text that no longer says the value.
  Field loaded(*this);
  try {
    loaded.load_text(stored);
  } catch (const ConfigError&) {
    loaded.error_log(e);
    return;
  }
  if (optional)
    loaded.active = true;
  *this = std::move(loaded);
}

void Field::error_log(const XmlElement& e) const {
  putlog(LOG_ERROR,
         "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
         e.section_get().c_str(), e.element_get().c_str(), name.c_str(), nature().c_str(),
         text.c_str());
  if (config_starting)
    FATAL();
}

namespace {

TiXmlElement* element_append(TiXmlNode* parent, const std::string& name) {
  TiXmlNode* linked = parent->LinkEndChild(new TiXmlElement(name));
  if (linked == nullptr)
    FATAL();
  return linked->ToElement();
}

bool all_space(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return isspace(c) != 0; });
}

void text_append(TiXmlElement* parent, const std::string& text) {
  auto* node = new TiXmlText(text);
  // The parser drops a text of white space alone, even with white space
  // kept; as CDATA it survives a save and a load.
  if (!text.empty() && all_space(text))
    node->SetCDATA(true);
  if (parent->LinkEndChild(node) == nullptr)
    FATAL();
}

}  // namespace

void Field::save(TiXmlElement* parent) const {
  TiXmlElement* element = element_append(parent, name);
  if (optional)
    element->SetAttribute("active", active ? "true" : "false");
  text_append(element, text);
}

void FieldVector::save(TiXmlElement* parent) const {
  for (const Field& field : *this)
    field.save(parent);
}

// ---------------------------------------------------------------------------
// Sections

namespace {

// A global option that can be switched off must say whether it is on. The
// whole list is checked before anything is loaded, so that a section either
// takes the document's options or keeps its own, never half of each. The
// caller holds the section's lock.
void optional_globals_check(const FieldVector& globals, const XmlElement& root) {
  for (const Field& field : globals) {
    if (!field.enabled || !field.optional)
      continue;
    const TiXmlElement* element = root.current->FirstChildElement(field.name);
    if (element == nullptr) {
      putlog(LOG_ERROR, "flawed XML file, section %s: option %s is missing", root.section.c_str(),
             field.name.c_str());
      throw ConfigError();
    }
    try {
      root.check_active(field.name);
    } catch (const ConfigError&) {
      putlog(LOG_ERROR,
             "flawed XML file, section %s: option %s must be active=\"true\" or "
             "active=\"false\", but it is given active=\"%s\"",
             root.section.c_str(), field.name.c_str(), element->Attribute("active"));
      throw;
    }
  }
}

}  // namespace

void Section::load(TiXmlDocument* doc, int clear) {
  XmlElement root(doc, name);
  SectionWriteGuard guard(*this);
  optional_globals_check(globals, root);
  for (Field& field : globals)
    field.load(root);
  for (Subsection& sub : subsections) {
    if (clear)
      sub.items.clear();
    for (XmlElement entry(doc, name, sub.name); entry.full(); entry.next())
      sub.items.emplace_back(sub, &entry);
  }
  try {
    update();
  } catch (const ConfigError&) {
    putlog(LOG_ERROR, "flawed XML file, section %s: an entry is refused by the section",
           name.c_str());
    throw;
  }
}

void Section::save(TiXmlDocument* doc) {
  TiXmlElement* element;
  try {
    element = section_select(doc, name.c_str())->ToElement();
  } catch (const ConfigError&) {
    element = element_append(doc->RootElement(), name);
  }
  element->Clear();
  SectionReadGuard guard(*this);
  globals.save(element);
  for (const Subsection& sub : subsections)
    for (const Item& item : sub.items)
      item.fields.save(element_append(element, sub.name));
}

// ---------------------------------------------------------------------------
// The whole document

namespace {

std::unique_ptr<TiXmlDocument> root_checked(std::unique_ptr<TiXmlDocument> doc,
                                            std::string& error) {
  if (doc->RootElement()->ValueStr() != "kestrune") {
    error = "the root element is not \"kestrune\"";
    return nullptr;
  }
  error.clear();
  return doc;
}

void refusal_log(const std::string& name, const std::string& error) {
  putlog(LOG_ERROR, "configuration document %s refused: %s", name.c_str(), error.c_str());
}

// At start-up every value is converted into copies before any section is
// touched: a flaw then ends the program with no section loaded and no
// section's update run on half of the document.
void section_check(const Section& section, TiXmlDocument* doc) {
  XmlElement root(doc, section.name);
  FieldVector globals;
  {
    SectionReadGuard guard(section);
    try {
      optional_globals_check(section.globals, root);
    } catch (const ConfigError&) {
      FATAL();
    }
    globals = section.globals;
  }
  for (Field& field : globals)
    field.load(root);
  for (const Subsection& sub : section.subsections)
    for (XmlElement entry(doc, section.name, sub.name); entry.full(); entry.next()) {
      Item converted(sub, &entry);
      (void)converted;
    }
}

bool section_present(TiXmlDocument* doc, const std::string& name) {
  return doc->RootElement()->FirstChildElement(name) != nullptr;
}

void document_check(TiXmlDocument* doc) {
  for (const auto& [name, section] : Section::map)
    if (section_present(doc, name))
      section_check(*section, doc);
}

// A section without an element keeps what it has: at start-up, its
// defaults. A section that refuses what it was given stops the start.
void section_load(Section& section, int mode) {
  if (!section_present(document.get(), section.name)) {
    putlog(LOG_DEBUG, "configuration document has no section %s", section.name.c_str());
    return;
  }
  try {
    section.load(document.get(), mode);
  } catch (const ConfigError&) {
    if (config_starting)
      FATAL();
  }
}

// The caller holds documentlock.
void document_install(std::unique_ptr<TiXmlDocument> fresh, int mode) {
  if (config_starting)
    document_check(fresh.get());
  document = std::move(fresh);
  for (const auto& [name, section] : Section::map)
    section_load(*section, mode);
}


struct UrlFree {
  void operator()(URL* url) const { url_free(url); }
};

bool is_slave = false;
DocumentFetch document_fetch = nullptr;

// The document behind a URL: the body of a 200 answer to the proxy's own
// fetch client. Any other answer, or none, loads nothing.
bool body_fetch(const URL& url, std::string& body) {
  const bool ok = document_fetch != nullptr && document_fetch(url, body);
  if (!ok)
    putlog(LOG_ERROR, "configuration document %s://%s:%d%s cannot be fetched", url.proto,
           url.host, url.port, url.file);
  return ok;
}

// A temporary file beside the document, removed unless it replaced the
// document: a save that fails at any step leaves the old document whole.
class TempFile {
 public:
  explicit TempFile(const std::string& beside) : path_(beside + ".XXXXXX") {
    // mkostemp creates the file with mode 0600: a configuration document
    // holds passwords and is never readable by others.
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    created_ = fd_ >= 0;
  }
  ~TempFile() {
    if (fd_ >= 0)
      close(fd_);
    if (created_ && !committed_)
      unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool write(const TiXmlDocument& doc) {
    if (!created_)
      return false;
    FILE* file = fdopen(fd_, "w");
    if (file == nullptr)
      return false;
    fd_ = -1;  // the stream owns the descriptor now
    doc.SaveFile(file);
    bool written = fflush(file) == 0 && ferror(file) == 0 && fsync(fileno(file)) == 0;
    bool closed = fclose(file) == 0;
    return written && closed;
  }
  bool replace(const std::string& target) {
    committed_ = rename(path_.c_str(), target.c_str()) == 0;
    return committed_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

bool document_write(const TiXmlDocument& doc, const std::string& path) {
  TempFile temp(path);
  if (temp.write(doc) && temp.replace(path))
    return true;
  putlog(LOG_ERROR, "configuration document %s cannot be written: %s", path.c_str(),
         strerror(errno));
  return false;
}

}  // namespace

std::unique_ptr<TiXmlDocument> document_parse(std::string_view bytes, std::string& error) {
  std::unique_ptr<TiXmlDocument> doc = xml_parse(bytes, error);
  return doc == nullptr ? nullptr : root_checked(std::move(doc), error);
}

std::unique_ptr<TiXmlDocument> document_read(const std::string& path, std::string& error) {
  std::unique_ptr<TiXmlDocument> doc = xml_read(path, error);
  return doc == nullptr ? nullptr : root_checked(std::move(doc), error);
}

void document_setup(bool slave, DocumentFetch fetch) {
  is_slave = slave;
  document_fetch = fetch;
}

int config_load(int mode, const std::string& name) {
  if (config_names_url(name))
    return config_url_load(name, mode);
  std::lock_guard<std::mutex> guard(documentlock);
  std::string error;
  std::unique_ptr<TiXmlDocument> fresh = document_read(name, error);
  if (fresh == nullptr) {
    refusal_log(name, error);
    return 0;
  }
  document_install(std::move(fresh), mode);
  if (!is_slave)
    documentsynctime_advance();
  return 1;
}

int config_url_load(const std::string& name, int mode) {
  std::unique_ptr<URL, UrlFree> url(url_parse(name.substr(0, 255).c_str()));
  std::string body;
  if (url == nullptr || !body_fetch(*url, body))
    return 0;
  return config_text_load(mode, body, name);
}

int config_text_load(int mode, std::string_view bytes, const std::string& name) {
  std::string error;
  std::unique_ptr<TiXmlDocument> fresh = document_parse(bytes, error);
  if (fresh == nullptr) {
    refusal_log(name, error);
    return 0;
  }
  std::lock_guard<std::mutex> guard(documentlock);
  document_install(std::move(fresh), mode);
  return 1;
}

void config_xml_build() {
  if (document == nullptr)
    return;
  for (const auto& [name, section] : Section::map)
    section->save(document.get());
}

bool config_save(const std::string& path) {
  std::lock_guard<std::mutex> guard(documentlock);
  if (document == nullptr)
    return false;
  config_xml_build();
  return document_write(*document, path);
}

bool config_names_url(const std::string& name) {
  StringList parts(name, ':');
  return std::count_if(parts.begin(), parts.end(),
                       [](const std::string& part) { return !part.empty(); }) >= 2;
}
