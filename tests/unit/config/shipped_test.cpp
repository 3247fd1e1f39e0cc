// The definition and configuration documents shipped in data/ must read
// cleanly: the daemon refuses to start on a flawed one.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/document.h"
#include "config_fixture.h"

namespace {

const char* const kBuiltinSections[] = {
    "access",   "url-filtering", "prefetch",    "cache",   "general",       "dnsbl",
    "network",  "header-filtering", "templates", "cookies-filtering", "siteGrade",
    "external", "ftp",           "profiles",    "mime-filtering", "redirect",
    "keywords-filtering", "forward", "limits",   "clamav",  "urlblacklist"};

// Runs in a child: a flaw at start-up ends the process with status 1.
void load_shipped_documents() {
  std::string error;
  auto definition = definition_read(KESTRUNE_SOURCE_DIR "data/section.xml", error);
  if (definition == nullptr) {
    fprintf(stderr, "section.xml: %s\n", error.c_str());
    exit(2);
  }
  DefinitionScope scope(std::move(definition));
  std::vector<std::unique_ptr<DocSection>> sections;
  for (const char* name : kBuiltinSections)
    sections.push_back(std::make_unique<DocSection>(name));
  config_starting = true;
  if (config_load(1, KESTRUNE_SOURCE_DIR "data/kestrune.xml") != 1)
    exit(3);
  for (const auto& section : sections)
    if (section->updates != 1 || section->comment_get().empty()) {
      fprintf(stderr, "section %s not loaded or untitled\n", section->name_get().c_str());
      exit(4);
    }
  exit(0);
}

}  // namespace

TEST(ShippedDocuments, EveryBuiltinSectionIsDeclaredAndTheDefaultConfigurationLoads) {
  EXPECT_EXIT(load_shipped_documents(), testing::ExitedWithCode(0), "");
}
