// Makes the shipped data/section.xml the definition that section
// constructors read, for the life of the object.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/definition.h"

class ShippedDefinition {
 public:
  ShippedDefinition() : saved_(sectionxml) {
    std::string error;
    doc_ = definition_read(KESTRUNE_SOURCE_DIR "data/section.xml", error);
    EXPECT_NE(doc_, nullptr) << error;
    sectionxml = doc_.get();
  }
  ~ShippedDefinition() { sectionxml = saved_; }
  ShippedDefinition(const ShippedDefinition&) = delete;
  ShippedDefinition& operator=(const ShippedDefinition&) = delete;

 private:
  std::unique_ptr<TiXmlDocument> doc_;
  TiXmlDocument* saved_;
};
