// What the tests of the rule sections share: the shipped definition, entries
// appended with some fields changed, the lines logged (read back from the
// log ring), and a connection whose client is one end of a socket pair.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../engine/client_pair_fixture.h"
#include "../shipped_definition.h"
#include "config/section.h"
#include "runtime/global.h"
#include "runtime/log.h"

using Fields = std::map<int, std::string>;

class RulesTest : public ClientPairTest {
 protected:
  void SetUp() override {
    ClientPairTest::SetUp();
    saved_ring_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
  }
  void TearDown() override {
    global.logbuffer = saved_ring_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
    ClientPairTest::TearDown();
  }

  // Appends an entry to a subsection with the definition's defaults changed
  // by `fields`, and rebuilds the section's rules.
  static void entry(Section& section, int subsection, const Fields& fields) {
    Subsection& sub = section.subsections.at(subsection);
    sub.items.push_back(Item(sub, nullptr));
    Item& item = sub.items.back();
    for (const auto& [index, text] : fields) {
      Field& f = item.fields.at(index);
      if (f.optional)
        f.active = true;
      f.load_text(text);
    }
    SectionWriteGuard guard(section);
    section.update();
  }
  static void option(Section& section, int index, const std::string& text) {
    section.globals.at(index).load_text(text);
  }

  // Every line logged since the test began, oldest first.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    for (LOGBUFFER_LIST* l = ring_->oldest; l != nullptr; l = l->newer)
      lines.push_back(l->text);
    return lines;
  }
  // How many logged lines contain text.
  int logged_with(const std::string& text) const {
    int n = 0;
    for (const std::string& line : logged())
      n += line.find(text) != std::string::npos;
    return n;
  }

  ShippedDefinition definition_;

 private:
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ring_ = nullptr;
};
