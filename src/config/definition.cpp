#include "config/definition.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "config/fields.h"
#include "config/section.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/syscalls.h"

TiXmlDocument* sectionxml = nullptr;

namespace {

// "access/global/client-ip": where a defect sits, so that the administrator
// finds it in a document of many sections without counting elements.
std::string element_path(const TiXmlNode* node) {
  std::string path;
  for (; node != nullptr && node->ToElement() != nullptr; node = node->Parent()) {
    if (node->Parent() != nullptr && node->Parent()->ToDocument() != nullptr)
      break;  // the root "section" says nothing
    path = path.empty() ? node->ValueStr() : node->ValueStr() + "/" + path;
  }
  return path;
}

// A defect found while a declaration is read. The reader of the running
// program ends it (section_declaration_read); a check of a document given
// as bytes reports it (section_definition_parse).
struct DefinitionDefect {
  std::string text;  // "section definition access/global/x: what"
  int line;
  const char* func;
};

[[noreturn]] void defect(const TiXmlNode* where, const std::string& what, int line,
                         const char* func) {
  std::string path = element_path(where);
  throw DefinitionDefect{"section definition" + std::string(path.empty() ? "" : " ") + path +
                             ": " + what,
                         line, func};
}

#define DEFECT(where, what) defect((where), (what), __LINE__, __func__)

// The text of an element is the value of its first child node.
std::string element_text(const TiXmlElement& e) {
  const TiXmlNode* first = e.FirstChild();
  return first == nullptr ? std::string() : first->ValueStr();
}

bool is_true(const std::string& text) {
  return strcasecmp(text.c_str(), "true") == 0;
}

enum class Text { MayBeEmpty, Required };

std::string required_text(const TiXmlElement& parent, const char* name, Text text) {
  const TiXmlElement* e = parent.FirstChildElement(name);
  if (e == nullptr)
    DEFECT(&parent, std::string("no element \"") + name + "\"");
  if (text == Text::Required && e->FirstChild() == nullptr)
    DEFECT(e, "no text");
  return element_text(*e);
}

// An optional element must carry a text when it is there.
std::optional<std::string> optional_text(const TiXmlElement& parent, const char* name) {
  const TiXmlElement* e = parent.FirstChildElement(name);
  if (e == nullptr)
    return std::nullopt;
  if (e->FirstChild() == nullptr)
    DEFECT(e, "no text");
  return element_text(*e);
}

// Absent means enabled; present, only "true" enables.
bool enabled_read(const TiXmlElement& parent) {
  std::optional<std::string> text = optional_text(parent, "enabled");
  return !text || is_true(*text);
}

int index_read(const TiXmlElement& decl) {
  const char* n = decl.Attribute("n");
  if (n == nullptr || *n == '\0')
    DEFECT(&decl, "no attribute \"n\"");
  try {
    return string_to_int(n);
  } catch (const ConfigError&) {
    DEFECT(&decl, std::string("attribute \"n\" is not a number: ") + n);
  }
}

Field field_read(const TiXmlElement& decl, int position, const SelectLists& selects) {
  int index = index_read(decl);
  if (index != position)
    DEFECT(&decl, "attribute \"n\" is " + std::to_string(index) + ", expected " +
                      std::to_string(position));
  std::string comment = required_text(decl, "comment", Text::Required);
  std::string value = required_text(decl, "value", Text::MayBeEmpty);
  std::string type_name = required_text(decl, "type", Text::Required);
  int type = Field::type_find(type_name);
  if (type < 0)
    DEFECT(&decl, "unknown type \"" + type_name + "\"");
  std::optional<std::string> optional = optional_text(decl, "optional");
  bool is_optional = optional && is_true(*optional);
  std::string desc = required_text(decl, "desc", Text::MayBeEmpty);
  bool enabled = enabled_read(decl);

  if (Field::is_select_type(type)) {
    // A list name that no list has gives a field without choices.
    auto list = selects.find(value);
    const StringSelectVector none;
    return Field(enabled, decl.ValueStr(), comment, desc,
                 list == selects.end() ? none : list->second, type, is_optional);
  }
  try {
    return Field(enabled, decl.ValueStr(), comment, desc, value, type, is_optional);
  } catch (const ConfigError&) {
    DEFECT(&decl, "default value \"" + value + "\" does not convert");
  }
}

StringSelect choice_read(const TiXmlElement& choice) {
  std::optional<std::string> comment = optional_text(choice, "comment");
  std::optional<std::string> selected = optional_text(choice, "value");
  const TiXmlElement* desc = choice.FirstChildElement("desc");
  return StringSelect(choice.ValueStr(), comment ? *comment : choice.ValueStr(),
                      desc == nullptr ? std::string() : element_text(*desc),
                      selected && is_true(*selected));
}

SelectLists select_lists_read(const TiXmlElement& section) {
  SelectLists lists;
  const TiXmlElement* select = section.FirstChildElement("select");
  if (select == nullptr)
    return lists;
  for (const TiXmlElement* list = select->FirstChildElement(); list != nullptr;
       list = list->NextSiblingElement()) {
    StringSelectVector choices;
    for (const TiXmlElement* choice = list->FirstChildElement(); choice != nullptr;
         choice = choice->NextSiblingElement())
      choices.push_back(choice_read(*choice));
    lists[list->ValueStr()] = choices;
  }
  return lists;
}

using Templates = std::map<std::string, FieldVector>;

Templates templates_read(const TiXmlElement& section, const SelectLists& selects) {
  Templates templates;
  const TiXmlElement* all = section.FirstChildElement("template");
  if (all == nullptr)
    return templates;
  for (const TiXmlElement* t = all->FirstChildElement(); t != nullptr; t = t->NextSiblingElement())
    templates[t->ValueStr()] = FieldVector(*t, selects);
  return templates;
}

std::vector<Subsection> subsections_read(const TiXmlElement& section, const Templates& templates) {
  std::vector<Subsection> subsections;
  const TiXmlElement* all = section.FirstChildElement("subsection");
  if (all == nullptr)
    return subsections;
  for (const TiXmlElement* sub = all->FirstChildElement(); sub != nullptr;
       sub = sub->NextSiblingElement()) {
    std::string comment = required_text(*sub, "comment", Text::Required);
    std::string templ = required_text(*sub, "template", Text::Required);
    std::string desc = required_text(*sub, "desc", Text::Required);
    bool enabled = enabled_read(*sub);
    // A template name that nothing declares gives entries without fields.
    auto fields = templates.find(templ);
    subsections.emplace_back(enabled, section.ValueStr(), sub->ValueStr(), comment, desc,
                             fields == templates.end() ? FieldVector() : fields->second);
  }
  return subsections;
}

const TiXmlElement& section_element(const TiXmlDocument* doc, const std::string& name) {
  const TiXmlElement* root = doc == nullptr ? nullptr : doc->RootElement();
  if (root == nullptr || root->ValueStr() != "section")
    DEFECT(root, "no root element \"section\"");
  const TiXmlElement* section = root->FirstChildElement(name);
  if (section == nullptr)
    DEFECT(root, "no element for section " + name);
  return *section;
}

// The longest UTF-8 sequence a lead byte can announce.
constexpr size_t UTF8_SEQUENCE_MAX = 4;

std::unique_ptr<TiXmlDocument> parse_checked(std::unique_ptr<TiXmlDocument> doc,
                                             std::string& error) {
  if (doc->Error()) {
    error = std::string(doc->ErrorDesc()) + " (line " + std::to_string(doc->ErrorRow()) +
            ", column " + std::to_string(doc->ErrorCol()) + ")";
    return nullptr;
  }
  if (doc->RootElement() == nullptr) {
    error = "no root element";
    return nullptr;
  }
  error.clear();
  return doc;
}

}  // namespace

void xml_whitespace_keep() {
  // Once: the setting is one flag of the XML library, shared by every
  // thread that parses.
  static const bool kept = (TiXmlBase::SetCondenseWhiteSpace(false), true);
  (void)kept;
}

std::unique_ptr<TiXmlDocument> xml_parse(std::string_view bytes, std::string& error) {
  xml_whitespace_keep();
  auto doc = std::make_unique<TiXmlDocument>();
  // The XML library reads a UTF-8 lead byte's sequence length on trust and
  // steps that far, up to four bytes, before it looks for the terminator: a
  // lead byte at the end of the text would carry it past the terminator
  // into memory that is not the text's. Terminators behind the text stop it
  // there whatever the last bytes are.
  std::string text(bytes);
  text.append(UTF8_SEQUENCE_MAX, '\0');
  doc->Parse(text.c_str());
  return parse_checked(std::move(doc), error);
}

std::unique_ptr<TiXmlDocument> xml_read(const std::string& path, std::string& error) {
  xml_whitespace_keep();
  FILE* file = s_fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = strerror(errno);
    return nullptr;
  }
  struct stat st;
  std::unique_ptr<TiXmlDocument> doc;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else {
    doc = std::make_unique<TiXmlDocument>(path);
    doc->LoadFile(file);
  }
  fclose(file);
  return doc == nullptr ? nullptr : parse_checked(std::move(doc), error);
}

FieldVector::FieldVector(const TiXmlElement& list, const SelectLists& selects) {
  parse(list, selects);
}

void FieldVector::parse(const TiXmlElement& list, const SelectLists& selects) {
  clear();
  int position = 0;
  for (const TiXmlElement* decl = list.FirstChildElement(); decl != nullptr;
       decl = decl->NextSiblingElement())
    push_back(field_read(*decl, position++, selects));
}

namespace {

SectionDeclaration declaration_read(const TiXmlDocument* doc, const std::string& name) {
  const TiXmlElement& section = section_element(doc, name);
  SectionDeclaration declaration;
  declaration.comment = required_text(section, "comment", Text::Required);
  declaration.desc = required_text(section, "desc", Text::Required);
  // Select lists before the fields that name them, templates before the
  // subsections that use them, whatever their order in the document.
  SelectLists selects = select_lists_read(section);
  const TiXmlElement* global = section.FirstChildElement("global");
  if (global == nullptr)
    DEFECT(&section, "no element \"global\"");
  declaration.globals.parse(*global, selects);
  declaration.subsections = subsections_read(section, templates_read(section, selects));
  return declaration;
}

}  // namespace

SectionDeclaration section_declaration_read(const std::string& name) {
  try {
    return declaration_read(sectionxml, name);
  } catch (const DefinitionDefect& d) {
    putlog(LOG_ERROR, "%s", d.text.c_str());
    fatal_assert(__FILE__, d.line, d.func);
  }
}

bool section_definition_parse(std::string_view bytes, const std::string& name,
                              SectionDeclaration* declaration, std::string& error) {
  std::unique_ptr<TiXmlDocument> doc = xml_parse(bytes, error);
  if (doc == nullptr)
    return false;
  try {
    *declaration = declaration_read(doc.get(), name);
  } catch (const DefinitionDefect& d) {
    error = d.text;
    return false;
  }
  error.clear();
  return true;
}
