// Section-definition documents: each section element's declaration read
// as the section constructors read theirs, then a section made from it
// written into a configuration document and loaded back.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/definition.h"
#include "config/document.h"
#include "config/section.h"
#include "fuzz_input.h"

namespace {

// Sections made only of what a document declares.
class DeclaredSection : public Section {
 public:
  DeclaredSection(const std::string& name, SectionDeclaration declaration)
      : Section(name, RWLOCK_MODE, std::move(declaration)) {}
  void update() override {}
};

// The names of the section elements, at most a few: each is read on its
// own.
std::vector<std::string> section_names(std::string_view bytes) {
  std::vector<std::string> names;
  std::string error;
  std::unique_ptr<TiXmlDocument> doc = xml_parse(bytes, error);
  if (doc == nullptr)
    return names;
  for (const TiXmlElement* e = doc->RootElement()->FirstChildElement();
       e != nullptr && names.size() < 8; e = e->NextSiblingElement())
    names.push_back(e->ValueStr());
  return names;
}

void declared_round(const std::string& name, SectionDeclaration declaration) {
  DeclaredSection section(name, std::move(declaration));
  std::string error;
  std::unique_ptr<TiXmlDocument> doc = document_parse("<kestrune/>", error);
  FUZZ_CHECK(doc != nullptr);
  section.save(doc.get());
  try {
    section.load(doc.get(), 1);
  } catch (const ConfigError&) {
    // A declared default that the section's own save cannot give back is
    // refused as any flawed value is.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : section_names(bytes)) {
    SectionDeclaration declaration;
    std::string error;
    if (section_definition_parse(bytes, name, &declaration, error))
      declared_round(name, std::move(declaration));
    else
      FUZZ_CHECK(!error.empty());
  }
  return 0;
}
