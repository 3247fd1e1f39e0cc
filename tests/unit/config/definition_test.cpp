#include "config/definition.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "config_fixture.h"

namespace {

std::vector<std::string> choice_values(const StringSelectVector& choices) {
  std::vector<std::string> values;
  for (const StringSelect& c : choices)
    values.push_back(c.value);
  return values;
}

std::vector<bool> selected_flags(const StringSelectVector& choices) {
  std::vector<bool> flags;
  for (const StringSelect& c : choices)
    flags.push_back(c.selected);
  return flags;
}

}  // namespace

TEST(Definition, GlobalOptionsFollowTheirDeclarations) {
  DefinitionScope scope;
  SectionDeclaration d = section_declaration_read("docs");
  EXPECT_EQ(d.comment, "Document tests");
  EXPECT_EQ(d.desc, "  A section with\nevery field type.");  // white space kept

  struct Case {
    const char* name;
    int type;
    int size;
    const char* text;
    bool optional;
    bool enabled;
  } cases[] = {
      {"number", Field::INT, 20, "7", false, true},
      {"count", Field::UINT, 20, "5", false, true},
      {"flag", Field::BOOL, 20, "TRUE", false, true},
      {"host", Field::STRING, 80, "kestrune.invalid", false, true},
      {"level", Field::STRING_SELECT_ONE, 0, "", false, true},
      {"colours", Field::STRING_SELECT_MANY, 0, "", false, true},
      {"names", Field::STRING_LIST, 80, "a,b", false, true},
      {"clients", Field::IP_RANGE_LIST, 80, "127.0.0.0-127.255.255.255", false, true},
      {"ports", Field::PORT_RANGE_LIST, 80, "80,443", false, true},
      {"span", Field::STRING_RANGE, 0, "", false, true},
      {"hours", Field::INT_RANGE, 20, "0,23", false, true},
      {"buffer", Field::FILE_SIZE, 20, "1M", false, true},
      {"banner", Field::MULTILINE_STRING, 20, "", false, true},
      {"cache-size", Field::LONG_FILE_SIZE, 20, "5g", false, true},
      {"ratio", Field::DOUBLE, 20, "0.5", false, true},
      {"retries", Field::INT, 20, "3", true, true},
      {"secret", Field::STRING, 80, "kept", false, false},
      {"nolist", Field::STRING_SELECT_ONE, 0, "", false, true},
  };
  // The first "global" element alone counts.
  ASSERT_EQ(d.globals.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const Field& f = d.globals[i];
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.size, c.size);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.optional, c.optional);
    EXPECT_EQ(f.enabled, c.enabled);
    EXPECT_FALSE(f.active);
  }
  EXPECT_EQ(d.globals[0].comment, "Number");
  EXPECT_EQ(d.globals[0].desc, "An integer.");
  EXPECT_EQ(d.globals[0].value, 7);
  EXPECT_EQ(d.globals[2].value, 1);
  EXPECT_EQ(d.globals[10].min, 0);
  EXPECT_EQ(d.globals[10].max, 23);
  EXPECT_EQ(d.globals[11].uvalue, 1048576u);
  EXPECT_EQ(d.globals[13].lvalue, uint64_t{5} << 30);
}

TEST(Definition, SelectListsGiveChoicesLabelsAndDefaults) {
  DefinitionScope scope;
  SectionDeclaration d = section_declaration_read("docs");
  const Field& level = d.globals[4];
  // The later list of a name replaces the earlier one.
  ASSERT_EQ(choice_values(level.select), (std::vector<std::string>{"low", "mid", "high"}));
  EXPECT_EQ(level.select[0].comment, "Low");
  EXPECT_EQ(level.select[0].desc, "Little.");
  EXPECT_EQ(level.select[1].comment, "mid");  // no label: the value
  EXPECT_EQ(level.select[1].desc, "");
  EXPECT_EQ(selected_flags(level.select), (std::vector<bool>{false, true, false}));

  const Field& span = d.globals[9];
  EXPECT_EQ(selected_flags(span.select), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(selected_flags(span.select2), (std::vector<bool>{false, true, false}));

  const Field& colours = d.globals[5];
  EXPECT_EQ(selected_flags(colours.select), (std::vector<bool>{false, true, false}));

  // A select field naming no list has no choices and never selects.
  Field nolist = d.globals[17];
  EXPECT_TRUE(nolist.select.empty());
  nolist.load_text("anything");
  EXPECT_TRUE(nolist.select.empty());
}

TEST(Definition, SubsectionsTakeTheirTemplates) {
  DefinitionScope scope;
  SectionDeclaration d = section_declaration_read("docs");
  struct Case {
    const char* name;
    const char* comment;
    const char* desc;
    bool enabled;
    size_t fields;
  } cases[] = {
      {"allow", "Allow", "Allowed.", true, 5},
      {"deny", "Deny", "Denied.", true, 5},
      {"hidden", "Hidden", "Not shown.", false, 5},
      {"bare", "Bare", "No fields.", true, 0},  // names no template
  };
  ASSERT_EQ(d.subsections.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const Subsection& sub = d.subsections[i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sub.name, cases[i].name);
    EXPECT_EQ(sub.section, "docs");
    EXPECT_EQ(sub.comment, cases[i].comment);
    EXPECT_EQ(sub.desc, cases[i].desc);
    EXPECT_EQ(sub.enabled, cases[i].enabled);
    EXPECT_EQ(sub.template_.size(), cases[i].fields);
    EXPECT_TRUE(sub.items.empty());
  }
  // The later template of a name replaces the earlier one.
  const FieldVector& rule = d.subsections[0].template_;
  EXPECT_EQ(rule[0].name, "enabled");
  EXPECT_EQ(rule[3].min, 1);
  EXPECT_EQ(rule[3].max, 10);
  EXPECT_TRUE(rule[4].optional);
}

TEST(Definition, SectionConstructorReadsItsDeclaration) {
  DefinitionScope scope;
  DocSection docs("docs");
  DocSection extra("extra");
  EXPECT_EQ(docs.comment_get(), "Document tests");
  EXPECT_EQ(docs.globals.size(), 18u);
  EXPECT_EQ(docs.subsections.size(), 4u);
  EXPECT_EQ(extra.globals.size(), 1u);
  EXPECT_TRUE(extra.subsections.empty());
  EXPECT_EQ(docs.updates, 0);
}

TEST(Definition, UnreadableDocumentsGiveTheParserError) {
  std::string error;
  EXPECT_EQ(definition_read(config_data("no-such-file.xml"), error), nullptr);
  EXPECT_FALSE(error.empty());
  struct Case {
    const char* bytes;
    bool parses;
  } cases[] = {
      {"", false},          {"not xml", false}, {"<section><a></section>", false},
      {"<section/>", true}, {"<other/>", true},  // the root is checked by the section reader
  };
  for (const Case& c : cases) {
    auto doc = xml_parse(c.bytes, error);
    EXPECT_EQ(doc != nullptr, c.parses) << c.bytes;
    EXPECT_EQ(error.empty(), c.parses) << c.bytes;
  }
}

// ---------------------------------------------------------------------------
// Defects: each one ends the program before the proxy serves.

namespace {

const char kField[] = "<f n=\"0\"><comment>F</comment><value>1</value><type>INT</type><desc/></f>";
const char kBody[] =
    "<comment>C</comment><desc>D</desc>"
    "<select><list><a/></list></select>"
    "<template><t><g n=\"0\"><comment>G</comment><value/><type>STRING</type>"
    "<desc/></g></t></template>"
    "<subsection><sub><comment>S</comment><template>t</template><desc>SD</desc>"
    "</sub></subsection>";

std::string in_section(const std::string& body) {
  return "<section><s>" + body + "</s></section>";
}

// The section "s" with a valid body and one global field declaration.
std::string with_field(const std::string& decl) {
  return in_section(std::string(kBody) + "<global>" + decl + "</global>");
}

std::string field(const std::string& n, const std::string& inner) {
  return "<f" + n + ">" + inner + "</f>";
}

const char kComment[] = "<comment>F</comment>";
const char kValue[] = "<value>1</value>";
const char kType[] = "<type>INT</type>";
const char kDesc[] = "<desc/>";

std::string typed(const std::string& type, const std::string& value) {
  return field(" n=\"0\"", std::string(kComment) + "<value>" + value + "</value><type>" + type +
                               "</type>" + kDesc);
}

std::string subsection(const std::string& inner) {
  return in_section("<comment>C</comment><desc>D</desc><global/><subsection><sub>" + inner +
                    "</sub></subsection>");
}

struct Defect {
  const char* label;
  std::string document;  // empty: no definition document at all
  std::string where;     // the element named in the log line
  std::string what;
};

std::vector<Defect> defects() {
  const std::string ok_sub = "<comment>S</comment><template>t</template><desc>SD</desc>";
  return {
      {"no document", "", "", "no root element \"section\""},
      {"wrong root", "<other><s/></other>", "", "no root element \"section\""},
      {"no section element", "<section><t/></section>", "", "no element for section s"},
      {"no section comment", in_section("<desc>D</desc><global/>"), "s", "no element \"comment\""},
      {"section comment without text", in_section("<comment/><desc>D</desc><global/>"), "s/comment",
       "no text"},
      {"no section desc", in_section("<comment>C</comment><global/>"), "s", "no element \"desc\""},
      {"section desc without text", in_section("<comment>C</comment><desc></desc><global/>"),
       "s/desc", "no text"},
      {"no global", in_section("<comment>C</comment><desc>D</desc>"), "s", "no element \"global\""},
      {"field without n", with_field(field("", std::string(kComment) + kValue + kType + kDesc)),
       "s/global/f", "no attribute \"n\""},
      {"field with an empty n",
       with_field(field(" n=\"\"", std::string(kComment) + kValue + kType + kDesc)), "s/global/f",
       "no attribute \"n\""},
      {"n not a number",
       with_field(field(" n=\"x\"", std::string(kComment) + kValue + kType + kDesc)), "s/global/f",
       "attribute \"n\" is not a number: x"},
      {"n skips a position",
       with_field(std::string(kField) +
                  "<f2 n=\"2\"><comment>F</comment><value>1</value><type>INT</type>"
                  "<desc/></f2>"),
       "s/global/f2", "attribute \"n\" is 2, expected 1"},
      {"n out of order",
       with_field(field(" n=\"1\"", std::string(kComment) + kValue + kType + kDesc)), "s/global/f",
       "attribute \"n\" is 1, expected 0"},
      {"field without comment", with_field(field(" n=\"0\"", std::string(kValue) + kType + kDesc)),
       "s/global/f", "no element \"comment\""},
      {"field comment without text",
       with_field(field(" n=\"0\"", std::string("<comment/>") + kValue + kType + kDesc)),
       "s/global/f/comment", "no text"},
      {"field without value", with_field(field(" n=\"0\"", std::string(kComment) + kType + kDesc)),
       "s/global/f", "no element \"value\""},
      {"field without type", with_field(field(" n=\"0\"", std::string(kComment) + kValue + kDesc)),
       "s/global/f", "no element \"type\""},
      {"type without text",
       with_field(field(" n=\"0\"", std::string(kComment) + kValue + "<type/>" + kDesc)),
       "s/global/f/type", "no text"},
      {"type in other case", with_field(typed("int", "1")), "s/global/f", "unknown type \"int\""},
      {"type code 9", with_field(typed("9", "1")), "s/global/f", "unknown type \"9\""},
      {"field without desc", with_field(field(" n=\"0\"", std::string(kComment) + kValue + kType)),
       "s/global/f", "no element \"desc\""},
      {"optional without text",
       with_field(
           field(" n=\"0\"", std::string(kComment) + kValue + kType + kDesc + "<optional/>")),
       "s/global/f/optional", "no text"},
      {"enabled without text",
       with_field(field(" n=\"0\"",
                        std::string(kComment) + kValue + kType + kDesc + "<enabled></enabled>")),
       "s/global/f/enabled", "no text"},
      {"INT default", with_field(typed("INT", "12a")), "s/global/f",
       "default value \"12a\" does not convert"},
      {"UINT default", with_field(typed("UINT", "x")), "s/global/f",
       "default value \"x\" does not convert"},
      {"INT_RANGE default", with_field(typed("INT_RANGE", "1")), "s/global/f",
       "default value \"1\" does not convert"},
      {"FILE_SIZE default", with_field(typed("FILE_SIZE", "10kilo")), "s/global/f",
       "default value \"10kilo\" does not convert"},
      {"LONG_FILE_SIZE default", with_field(typed("LONG_FILE_SIZE", "")), "s/global/f",
       "default value \"\" does not convert"},
      {"template field",
       in_section("<comment>C</comment><desc>D</desc><global/><template><t>" +
                  field(" n=\"1\"", std::string(kComment) + kValue + kType + kDesc) +
                  "</t></template>"),
       "s/template/t/f", "attribute \"n\" is 1, expected 0"},
      {"subsection without comment", subsection("<template>t</template><desc>SD</desc>"),
       "s/subsection/sub", "no element \"comment\""},
      {"subsection without template", subsection("<comment>S</comment><desc>SD</desc>"),
       "s/subsection/sub", "no element \"template\""},
      {"subsection template without text",
       subsection("<comment>S</comment><template/><desc>SD</desc>"), "s/subsection/sub/template",
       "no text"},
      {"subsection without desc", subsection("<comment>S</comment><template>t</template>"),
       "s/subsection/sub", "no element \"desc\""},
      {"subsection enabled without text", subsection(ok_sub + "<enabled/>"),
       "s/subsection/sub/enabled", "no text"},
      {"choice label without text",
       in_section("<comment>C</comment><desc>D</desc><global/>"
                  "<select><list><a><comment/></a></list></select>"),
       "s/select/list/a/comment", "no text"},
      {"choice default without text",
       in_section("<comment>C</comment><desc>D</desc><global/>"
                  "<select><list><a><value/></a></list></select>"),
       "s/select/list/a/value", "no text"},
  };
}

void PrintTo(const Defect& defect, std::ostream* out) {
  *out << defect.label;
}

class DefinitionDefect : public testing::TestWithParam<Defect> {};

}  // namespace

TEST_P(DefinitionDefect, EndsTheProgram) {
  const Defect& d = GetParam();
  std::string where = d.where.empty() ? "" : " " + d.where;
  std::string expected = "error: section definition" + regex_quote(where + ": " + d.what) + "\n.*" +
                         fatal_lines("src/config/definition");
  EXPECT_EXIT(
      {
        log_to_stderr();
        std::unique_ptr<TiXmlDocument> doc;
        if (!d.document.empty()) {
          std::string error;
          doc = xml_parse(d.document, error);
          if (doc == nullptr)
            _exit(2);  // the case itself is not XML
        }
        sectionxml = doc.get();
        section_declaration_read("s");
        _exit(0);
      },
      testing::ExitedWithCode(1), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DefinitionDefect, testing::ValuesIn(defects()),
                         [](const testing::TestParamInfo<Defect>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p != '\0'; p++)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(Definition, ValidMinimalDeclarationsPass) {
  struct Case {
    const char* label;
    std::string document;
    size_t globals;
  } cases[] = {
      {"empty global", in_section("<comment>C</comment><desc>D</desc><global/>"), 0},
      {"one field", with_field(kField), 1},
      {"fixed elements in any order",
       in_section(std::string("<global>") + kField + "</global><desc>D</desc><comment>C</comment>"),
       1},
      {"empty desc and value allowed",
       with_field(field(" n=\"0\"", std::string(kComment) + "<value/><type>STRING</type>" + kDesc)),
       1},
  };
  for (const Case& c : cases) {
    std::string error;
    DefinitionScope scope(xml_parse(c.document, error));
    SectionDeclaration d = section_declaration_read("s");
    EXPECT_EQ(d.globals.size(), c.globals) << c.label;
  }
}
