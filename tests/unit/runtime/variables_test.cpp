#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/variables.h"

namespace {

using Model = std::map<std::string, std::string>;

std::vector<std::pair<std::string, std::string>> listed(const VariableMap& variables) {
  return {variables.begin(), variables.end()};
}

std::vector<std::pair<std::string, std::string>> listed(const Model& model) {
  return {model.begin(), model.end()};
}

// ---------------------------------------------------------------------------
// Order of listing: byte order of the names, whatever order they were set in

struct OrderCase {
  const char* label;
  std::vector<std::string> set;  // in this order
};

class VariableOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VariableOrder, ListsNamesInByteOrder) {
  VariableMap variables;
  Model model;
  for (const std::string& name : GetParam().set) {
    variables[name] = "v" + name;
    model[name] = "v" + name;
  }
  EXPECT_EQ(listed(variables), listed(model));
}

INSTANTIATE_TEST_SUITE_P(
    Table, VariableOrder,
    ::testing::Values(
        OrderCase{"Request", {"IP", "PORT", "TIME", "INTERFACE", "VERSION", "CLIENTID",
                              "CLIENT[host]", "HTTP_HOST", "HTTP_FILE", "URL"}},
        OrderCase{"Prefixes", {"ABC", "A", "AB", ""}},
        // Bytes above 0x7f sort after every ASCII byte.
        OrderCase{"HighBytes", {"\xc3\xa9", "z", "Z", "\x7f"}},
        OrderCase{"EmbeddedNul", {std::string("A\0B", 3), "A", std::string("A\0", 2)}},
        OrderCase{"Descending", {"E", "D", "C", "B", "A"}},
        // Names alike in their first 8 or 16 bytes and beyond.
        OrderCase{"LongFamilies",
                  {"SERVER[content-type]", "SERVER[content-length]", "SERVER[content-l]",
                   "SERVER[content-]", "SERVER[c", "SERVER[", "SERVER[content-lengthx",
                   std::string("SERVER[content-\0", 16), "SERVER[content-\xff"}}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// A cleared map reuses its entries without showing what they held

TEST(VariableReuse, ClearedNamesAreGoneAndComeBackEmpty) {
  VariableMap variables;
  variables["URL"] = "http://old.test/";
  variables["FILTER"] = "URL Filter";
  variables["CLIENT[cookie]"] = "secret";
  variables.clear();
  EXPECT_TRUE(variables.empty());
  EXPECT_EQ(variables.begin(), variables.end());
  EXPECT_EQ(variables.count("FILTER"), 0u);
  EXPECT_EQ(variables.find("CLIENT[cookie]"), variables.end());
  variables["IP"] = "127.0.0.1";
  // A name set on the earlier request only comes back with an empty value.
  EXPECT_EQ(variables["URL"], "");
  EXPECT_EQ(listed(variables), (listed(Model{{"IP", "127.0.0.1"}, {"URL", ""}})));
}

TEST(VariableReuse, RequestsOfOneConnectionSeeOnlyTheirOwn) {
  VariableMap variables;
  const std::vector<Model> requests = {
      {{"IP", "127.0.0.1"}, {"URL", "http://a.test/"}, {"CLIENT[host]", "a.test"}},
      {{"IP", "127.0.0.1"}, {"URL", "http://b.test/"}},
      {},
      {{"FILTER", "MiMe Filter"}, {"MIME", "video/mp4"}, {"URL", "u"}, {"IP", "127.0.0.2"}},
  };
  for (const Model& request : requests) {
    for (const auto& [name, value] : request)
      variables[name] = value;
    EXPECT_EQ(listed(variables), listed(request));
    variables.clear();
  }
}

// Headers far longer than usual are let go at the end of their request; the
// next request must still see exactly its own variables.
TEST(VariableReuse, AfterAHugeRequestTheNextIsWhole) {
  VariableMap variables;
  for (int i = 0; i < 200; i++)
    variables["CLIENT[x-" + std::to_string(i) + "]"] = std::string(10000, 'h');
  variables.clear();
  Model request;
  for (int i = 0; i < 100; i++)
    request["N" + std::to_string(i)] = std::to_string(i);
  for (const auto& [name, value] : request)
    variables[name] = value;
  EXPECT_EQ(listed(variables), listed(request));
}

// ---------------------------------------------------------------------------
// Erasing

TEST(VariableErase, RemovesOnlyTheName) {
  VariableMap variables = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
  EXPECT_EQ(variables.erase("B"), 1u);
  EXPECT_EQ(variables.erase("B"), 0u);
  EXPECT_EQ(variables.erase("Z"), 0u);
  EXPECT_EQ(listed(variables), (listed(Model{{"A", "1"}, {"C", "3"}})));
  EXPECT_EQ(variables["B"], "");
  variables["D"] = "4";
  EXPECT_EQ(listed(variables), (listed(Model{{"A", "1"}, {"B", ""}, {"C", "3"}, {"D", "4"}})));
}

// A value's reference stays good while other names come and go, as code
// written against a node-based map may rely on.
TEST(VariableErase, ValueReferencesSurviveOtherChanges) {
  VariableMap variables;
  std::string& kept = variables["KEPT"];
  kept = "before";
  for (int i = 0; i < 300; i++)
    variables["N" + std::to_string(i)] = "x";
  for (int i = 0; i < 300; i += 2)
    variables.erase("N" + std::to_string(i));
  kept += "+after";
  EXPECT_EQ(variables.find("KEPT")->second, "before+after");
}

// ---------------------------------------------------------------------------
// Building, copying, comparing

TEST(VariableBuild, ListKeepsTheFirstOfTwins) {
  VariableMap variables = {{"A", "first"}, {"A", "second"}};
  EXPECT_EQ(listed(variables), (listed(Model{{"A", "first"}})));
}

TEST(VariableBuild, CopiesAreIndependentAndCompareByContents) {
  VariableMap original = {{"A", "0"}, {"OLD", "x"}, {"SPARE", "s"}};
  original.clear();
  original["A"] = "1";
  original["B"] = "2";
  original["SPARE"] = "s";
  original.erase("SPARE");
  VariableMap copy = original;
  EXPECT_EQ(copy, original);
  copy["A"] = "changed";
  EXPECT_NE(copy, original);
  EXPECT_EQ(original["A"], "1");
  VariableMap moved = std::move(copy);
  EXPECT_EQ(listed(moved), (listed(Model{{"A", "changed"}, {"B", "2"}})));
}

// ---------------------------------------------------------------------------
// Any mix of setting, erasing and clearing agrees with std::map

TEST(VariableModel, MixedOperationsAgreeWithStdMap) {
  const std::vector<std::string> names = {
      "",  "A",    "AB", "B",  "CLIENT[host]", "CLIENTID", "\xff", std::string("A\0", 2),
      "Z", "URL", "IP", "ip", "HTTP_HOST",    "HTTP_FILE", "SERVER[content-type]",
      "SERVER[content-length]", "SERVER[content-", "SERVER[content-typ"};
  std::mt19937 random(7);
  VariableMap variables;
  Model model;
  for (int step = 0; step < 5000; step++) {
    const std::string& name = names[random() % names.size()];
    const unsigned what = random() % 20;
    if (what == 0) {
      variables.clear();
      model.clear();
    } else if (what < 5) {
      EXPECT_EQ(variables.erase(name), model.erase(name));
    } else if (what < 8) {
      EXPECT_EQ(variables[name], model[name]);
    } else {
      const std::string value(random() % 40, static_cast<char>('a' + step % 26));
      variables[name] = value;
      model[name] = value;
    }
    ASSERT_EQ(listed(variables), listed(model)) << "after step " << step;
    ASSERT_EQ(variables.size(), model.size());
    const std::string& probe = names[random() % names.size()];
    ASSERT_EQ(variables.count(probe), model.count(probe)) << "after step " << step;
    auto found = variables.find(probe);
    if (found != variables.end()) {
      ASSERT_EQ(found->second, model.at(probe));
    }
  }
}

}  // namespace
