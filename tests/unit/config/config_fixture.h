// What the definition and document tests share: the fixture files, a
// section built from the definition fixture, and the fatal-error lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "config/definition.h"
#include "config/section.h"
#include "runtime/log.h"

// tests/unit/data/config/FILE; CTest names the data directory, a run by
// hand finds it in the source tree.
inline std::string config_data(const std::string& file) {
  const char* dir = getenv("KESTRUNE_TEST_DATA");
  return std::string(dir != nullptr ? dir : KESTRUNE_SOURCE_DIR "tests/unit/data") + "/config/" +
         file;
}

// Makes a definition document the one that section constructors read, for
// the life of the object.
class DefinitionScope {
 public:
  explicit DefinitionScope(std::unique_ptr<TiXmlDocument> doc)
      : doc_(std::move(doc)), saved_(sectionxml) {
    sectionxml = doc_.get();
  }
  DefinitionScope() : DefinitionScope(fixture()) {}
  ~DefinitionScope() { sectionxml = saved_; }
  DefinitionScope(const DefinitionScope&) = delete;
  DefinitionScope& operator=(const DefinitionScope&) = delete;

  static std::unique_ptr<TiXmlDocument> fixture() {
    std::string error;
    auto doc = definition_read(config_data("definition.xml"), error);
    EXPECT_NE(doc, nullptr) << error;
    return doc;
  }

 private:
  std::unique_ptr<TiXmlDocument> doc_;
  TiXmlDocument* saved_;
};

// A section whose update counts its runs, can refuse, and can run a probe.
class DocSection : public Section {
 public:
  explicit DocSection(const std::string& name) : Section(name, RWLOCK_MODE) {}
  DocSection(const std::string& name, SectionDeclaration declaration)
      : Section(name, RWLOCK_MODE, std::move(declaration)) {}
  void update() override {
    updates++;
    if (probe)
      probe(*this);
    if (refuse)
      throw ConfigError();
  }

  int updates = 0;
  bool refuse = false;
  std::function<void(DocSection&)> probe;
};

// In a death test: the log lines on standard output, which the test reads
// as standard error.
inline void log_to_stderr() {
  daemonize = 0;
  dup2(2, 1);
}

// The lines of a fatal error raised in `source` (a path without extension).
inline std::string fatal_lines(const std::string& source) {
  return "advice: System Unstable: Please Restart\n.*advice: ASSERTION: " + source +
         ":[0-9]+ in function [a-z_]+\n\nSystem Unstable: Please Restart\n";
}

// A text matched literally inside a death test's regular expression.
inline std::string regex_quote(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      quoted += '\\';
    quoted += c;
  }
  return quoted;
}
