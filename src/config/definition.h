// The section-definition document: what every section consists of (title,
// select lists, global options, field templates, subsections), read while
// the sections are constructed.
//
// A defect of a section's declaration ends the program: the proxy must not
// start with a section whose options are missing or mistyped, since every
// section reads its options by position and trusts the declared types.
#pragma once

#include <tinyxml.h>

#include <memory>
#include <string>
#include <string_view>

// The document that section constructors read. The main program points it
// at its own document before the built-in sections are constructed; the
// plug-in loader points it at a plug-in's document while that plug-in loads.
// Whoever sets it owns the document.
extern TiXmlDocument* sectionxml;

// Keeps white space in the texts of every XML document that the process
// parses from now on: leading and trailing blanks and line breaks are part
// of a value. Every parser entry point of the configuration calls it.
void xml_whitespace_keep();

// Parses XML, keeping white space in texts. Null when it does not parse or
// has no root element, with the parser's error description in `error`.
std::unique_ptr<TiXmlDocument> xml_parse(std::string_view bytes, std::string& error);
// The same for a file, which must be a regular file (the XML library would
// try to read a folder whole).
std::unique_ptr<TiXmlDocument> xml_read(const std::string& path, std::string& error);
// The section-definition document of the main program or of a plug-in.
inline std::unique_ptr<TiXmlDocument> definition_read(const std::string& path, std::string& error) {
  return xml_read(path, error);
}

// section_declaration_read (the reader of one section's declaration, called
// by Section::Section) is declared in config/section.h. A defect that it
// finds ends the program; this reads the declaration of section `name`
// from a document given as bytes and reports a defect instead: false with
// the parser's error or the defect in `error`.
struct SectionDeclaration;
bool section_definition_parse(std::string_view bytes, const std::string& name,
                              SectionDeclaration* declaration, std::string& error);
