/*
 * Sends a configuration section the same forms and links a browser would send, then checks the
 * stored entries, the returned messages and the HTML. One fixture holds the access section of the
 * shipped definition, the other a hand-made vector of fields covering the field types. In the
 * first, act() submits a change, section_page() and dialog() render, and ids(), comments() and
 * entry() read the state back. Besides messages and entries, an action leaves two traces: the
 * section's update count and the global documentsynctime, which has to be zeroed before it can
 * prove anything. Form keys are an F plus the position of a field, so the checks depend on field
 * order.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

#include "../shipped_definition.h"
#include "config/document.h"
#include "config/section.h"
#include "runtime/cgimap.h"
#include "runtime/filebuf.h"
#include "runtime/regexp.h"

namespace {

// The positions of the access rules' template in the shipped definition.
enum RuleField : int {
  // The same number makes the form key: TAGS is 3 and arrives as F3, CLIENTS is 5 and arrives as
  // F5. Moving a field in the definition means changing both this list and the keys written out in
  // the forms below.
  ENABLED = 0,
  COMMENT = 1,
  LOG = 2,
  TAGS = 3,
  CLIENTS = 5,
  PAM = 6,
  USERNAME = 7,
  PASSWORD = 8,
  RIGHTS = 9,
  WEB_PASSWORD = 12,
};

// Error returned by an action whose id finds no entry. Pages show it with the apostrophe escaped,
// so the dialog test spells that form out.
const char NO_ENTRY[] = "Entry ID doesn't exist";

// A section whose update counts its runs and can refuse.
class EditedSection : public Section {
 public:
  // Given the name alone, the section takes its subsections and global options from the
  // definition, which must exist by then.
  explicit EditedSection(const std::string& name) : Section(name, RWLOCK_MODE) {}
  // Takes the declaration by value and moves it on, so a caller that hands its own over with
  // std::move must not read it afterwards.
  EditedSection(const std::string& name, SectionDeclaration declaration)
      : Section(name, RWLOCK_MODE, std::move(declaration)) {}
  // Counts before it throws, so a refused run is counted as well. The ConfigError makes the
  // section report a message and, for an add or edit, take the change back.
  void update() override {
    updates++;
    if (refuse)
      throw ConfigError();
  }

  // Setup counts too: each add_rule raises it by one, so tests either include those runs in the
  // total or save the value first.
  int updates = 0;
  // Stays set until a test clears it, so all later actions in that test meet a throwing update.
  bool refuse = false;
};

using Args = std::vector<std::pair<const char*, std::string>>;

// Lets a test write a form as a braced list. Args keeps the names as bare pointers, so they have
// to outlive it; string literals do.
CGIMap form(const Args& pairs) {
  CGIMap args;
  for (const auto& [name, value] : pairs)
    args[name] = value;
  return args;
}

// An empty literal replaces a null data pointer, so the string constructor is not handed null.
// Passing the size means the text needs no terminator.
std::string text(const Filebuf& out) {
  return std::string(out.data != nullptr ? out.data : "", out.size);
}

// Matches do not overlap, because the search resumes behind the whole match: "aa" is found once in
// "aaa" and twice in "aaaa". The text searched for must not be empty, or the position would never
// advance and the loop would not end.
size_t count(const std::string& page, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = page.find(what, at)) != std::string::npos; at += what.size())
    n++;
  return n;
}

bool has(const std::string& page, const std::string& what) {
  return page.find(what) != std::string::npos;
}

// The access section of the shipped definition, edited through the forms
// and links the pages carry.
class EditorTest : public ::testing::Test {
 protected:
  // The variable is global and keeps its value from one test to the next. Starting at 0 lets a
  // nonzero value show that an action has set it.
  void SetUp() override { documentsynctime = 0; }

  // Submits one action and checks that it wrote nothing to the page. An empty result does not
  // prove a change: an add to an unknown subsection returns one too.
  StringList act(Args pairs) {
    CGIMap args = form(pairs);
    Filebuf unused;
    StringList messages = section_.interface_action(&unused, args, nullptr);
    EXPECT_EQ(unused.size, 0u);
    return messages;
  }
  // A new allow rule with every BOOL given, as the browser sends the form.
  void add_rule(const std::string& comment, const std::string& sub = "allow") {
    // F0, F2 and F6 have to be there, since a BOOL missing from the form is refused and the rule
    // would not be added.
    StringList messages = act({{"action", "add"},
                               {"section", "access"},
                               {"subsection", sub},
                               {"F0", "true"},
                               {"F1", comment},
                               {"F2", "false"},
                               {"F6", "false"}});
    // A failed ASSERT returns from this helper, not from the test that called it. The front
    // message is evaluated just in that failing case, when the list has one.
    ASSERT_TRUE(messages.empty()) << messages.front();
  }
  // Dereferenced without a check, so the definition must provide this subsection.
  Subsection& allow() { return *section_.subsection_get("allow"); }
  // A snapshot in list order, so that positions can be compared before and after an action.
  std::vector<int> ids(const std::string& sub = "allow") {
    std::vector<int> out;
    for (const Item& entry : section_.subsection_get(sub)->items)
      out.push_back(entry.id_get());
    return out;
  }
  // The comment serves as a readable name for each rule, so a single comparison checks which
  // entries exist and in what order.
  std::vector<std::string> comments() {
    std::vector<std::string> out;
    for (const Item& entry : allow().items)
      out.push_back(entry.fields.at(COMMENT).text);
    return out;
  }
  // Walks n steps from the start without a bounds check: n must be below the number of items.
  const Item& entry(size_t n) { return *std::next(allow().items.begin(), n); }
  // The args choose the view: without matchname and matchvalue the whole section is rendered, with
  // either one a search result.
  std::string section_page(Args pairs, const StringList& errors = {}) {
    CGIMap args = form(pairs);
    Filebuf out;
    section_.interface(&out, args, nullptr, errors);
    return text(out);
  }
  // Without an id in the args the form adds an entry, with one it edits that entry.
  std::string dialog(Args pairs, const StringList& errors = {}) {
    CGIMap args = form(pairs);
    Filebuf out;
    section_.interface_dialog(&out, args, nullptr, errors);
    return text(out);
  }
  // The section's lock is free again: a writer gets it at once.
  bool unlocked() {
    // Catches a lock left behind on an error path, such as the one where update throws. Success
    // takes the lock for real, so it has to be released or the next action would find it held.
    if (section_.rwlock.try_write_lock() != 0)
      return false;
    section_.rwlock.unlock();
    return true;
  }

  // Must stay above section_: members are built in declaration order, so the definition is there
  // when the section is constructed, and is destroyed after it.
  ShippedDefinition definition_;
  EditedSection section_{"access"};
};

// ---------------------------------------------------------------------------
// Actions

TEST_F(EditorTest, AddReadsTheFormIntoANewEntryAtTheEnd) {
  // An existing rule is needed to show that the new one goes behind it.
  add_rule("first");
  // A list comes as one comma-separated text in F3, while a multiple choice comes as one checkbox
  // key per choice, F9_ followed by its name. F6 is in capitals to show that the case of a BOOL
  // does not matter.
  StringList messages = act({{"action", "add"},
                             {"subsection", "allow"},
                             {"F0", "true"},
                             {"F1", "second"},
                             {"F2", "false"},
                             {"F3", "a,b"},
                             {"F5", "10.0.0.0-10.0.0.255"},
                             {"F6", "FALSE"},
                             {"F9_proxy", "on"},
                             {"F9_connect", "on"}});
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(comments(), (std::vector<std::string>{"first", "second"}));
  const Item& added = entry(1);
  EXPECT_EQ(added.fields.at(TAGS).list.size(), 2u);
  EXPECT_TRUE(added.fields.at(CLIENTS).iprange.has("10.0.0.7"));
  EXPECT_FALSE(added.fields.at(CLIENTS).iprange.has("10.0.1.7"));
  EXPECT_EQ(added.fields.at(PAM).value, 0);
  EXPECT_EQ(added.fields.at(RIGHTS).text, "proxy,connect");
  // Each chosen right sets the bit of its position among the choices: proxy is bit 1 and connect
  // bit 4, so the value is 2 + 16 = 18.
  EXPECT_EQ(added.fields.at(RIGHTS).value, (1 << 1) | (1 << 4));
  // One run from add_rule and one from the second form.
  EXPECT_EQ(section_.updates, 2);
  EXPECT_NE(documentsynctime.load(), 0);
  EXPECT_TRUE(unlocked());
}

TEST_F(EditorTest, AddWithARefusedFieldAddsNothingButStillUpdates) {
  // F5 has an octet above 255 and F6 is no truth value. Both refusals are collected in field order
  // instead of stopping at the first.
  StringList messages = act({{"action", "add"},
                             {"subsection", "allow"},
                             {"F0", "true"},
                             {"F2", "false"},
                             {"F5", "10.0.0.300"},
                             {"F6", "maybe"}});
  EXPECT_EQ(messages, (StringList("Client addresses must be an IP range list (see manual)|"
                                  "PAM login must be true or false",
                                  '|')));
  EXPECT_TRUE(allow().items.empty());
  // A refused add still reaches update and sets the sync time, unlike an action whose id names no
  // entry, which touches neither.
  EXPECT_EQ(section_.updates, 1);
  EXPECT_NE(documentsynctime.load(), 0);
}

TEST_F(EditorTest, AddToASubsectionThatDoesNotExistChangesNothing) {
  // The add is passed over without a message, yet update runs. Cloning in an unknown subsection
  // behaves differently: it returns an error and does not update.
  EXPECT_TRUE(act({{"action", "add"}, {"subsection", "nowhere"}, {"F0", "true"}}).empty());
  EXPECT_TRUE(allow().items.empty());
  EXPECT_EQ(section_.updates, 1);
}

TEST_F(EditorTest, EditReplacesTheFieldsAndKeepsTheId) {
  add_rule("old");
  // Links on a page carry this id, so it has to survive an edit or the links of a page already
  // open would go stale.
  int id = ids().front();
  StringList messages = act({{"action", "edit"},
                             {"subsection", "allow"},
                             {"id", std::to_string(id)},
                             {"F0", "false"},
                             {"F1", "new"},
                             {"F2", "false"},
                             {"F6", "true"}});
  EXPECT_TRUE(messages.empty());
  // Comparing the whole list also shows that no second entry was made.
  EXPECT_EQ(ids(), std::vector<int>{id});
  EXPECT_EQ(entry(0).fields.at(COMMENT).text, "new");
  EXPECT_EQ(entry(0).fields.at(ENABLED).value, 0);
  EXPECT_EQ(entry(0).fields.at(PAM).value, 1);
}

TEST_F(EditorTest, EditWithOneRefusedFieldChangesNoField) {
  add_rule("kept");
  int id = ids().front();
  // add_rule has already set the time and raised the count; resetting one and saving the other
  // ties the checks below to the edit alone.
  documentsynctime = 0;
  int updates = section_.updates;
  // F5 is the malformed field. F0 and F1 come before it and are valid, so writing field by field
  // would have changed them by the time F5 is refused.
  StringList messages = act({{"action", "edit"},
                             {"subsection", "allow"},
                             {"id", std::to_string(id)},
                             {"F0", "false"},
                             {"F1", "changed"},
                             {"F2", "false"},
                             {"F5", "x-y"},
                             {"F6", "false"}});
  EXPECT_EQ(messages, StringList("Client addresses must be an IP range list (see manual)", '|'));
  // An edit takes effect as a whole or not at all: comment, enabled and clients all hold their
  // earlier state.
  EXPECT_EQ(entry(0).fields.at(COMMENT).text, "kept");
  EXPECT_EQ(entry(0).fields.at(ENABLED).value, 1);
  EXPECT_EQ(entry(0).fields.at(CLIENTS).text, "");
  EXPECT_EQ(section_.updates, updates + 1);
  EXPECT_NE(documentsynctime.load(), 0);
}

TEST_F(EditorTest, ActionsOnIdsThatNameNoEntryChangeNothing) {
  // One entry in each of two subsections, so that an id can exist in the section and still be
  // wrong for the subsection named.
  add_rule("one");
  add_rule("other", "deny");
  const std::string id = std::to_string(ids().front());
  const std::string deny_id = std::to_string(ids("deny").front());
  struct Case {
    // Printed with a failed check, to tell which case it was.
    const char* what;
    Args args;
  };
  // An id that is missing, has no digits or exceeds an int is answered just like an unknown one.
  // "Allow" differs from the real name in its capital alone, so subsection names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"unknown id", {{"action", "delete"}, {"subsection", "allow"}, {"id", "999999"}}},
      {"id of another subsection",
       {{"action", "delete"}, {"subsection", "allow"}, {"id", deny_id}}},
      {"no subsection", {{"action", "clone"}, {"id", id}}},
      {"unknown subsection", {{"action", "clone"}, {"subsection", "Allow"}, {"id", id}}},
      {"no id", {{"action", "delete"}, {"subsection", "allow"}}},
      {"id without digits", {{"action", "delete"}, {"subsection", "allow"}, {"id", "abc"}}},
      {"id beyond int", {{"action", "delete"}, {"subsection", "allow"}, {"id", "99999999999999"}}},
      // Only the global form may change global options.
      {"edit without id", {{"action", "edit"}, {"subsection", "allow"}, {"F0", "default-deny"}}},
      {"other action without id", {{"action", "remove"}, {"F0", "default-deny"}}},
  };
  for (const Case& c : cases) {
    // The time and the count carry over from case to case, so one is cleared and the other saved
    // on each pass.
    documentsynctime = 0;
    int updates = section_.updates;
    StringList messages = act(c.args);
    EXPECT_EQ(messages, StringList(NO_ENTRY, '|')) << c.what;
    EXPECT_EQ(section_.updates, updates) << c.what;
    EXPECT_EQ(documentsynctime.load(), 0) << c.what;
    EXPECT_TRUE(unlocked()) << c.what;
  }
  // Checked once after the loop: both rules outlived the deletes, and no clone was inserted.
  EXPECT_EQ(comments(), std::vector<std::string>{"one"});
  EXPECT_EQ(ids("deny").size(), 1u);
  // Two cases carry F0 with default-deny; 0 is still default-allow, so neither reached the global
  // options.
  EXPECT_EQ(section_.globals.at(0).value, 0);
}

TEST_F(EditorTest, NoActionOrADisabledSubsectionDoesNothing) {
  // Declared by hand to get a subsection that is switched off, which the leading false in its
  // emplace_back does.
  SectionDeclaration d;
  d.comment = "Hand";
  d.desc = "";
  FieldVector rule;
  rule.emplace_back(true, "comment", "Comment", "", "", Field::STRING, false);
  d.subsections.emplace_back(false, "hand", "hidden", "Hidden", "", rule);
  EditedSection hand("hand-editor", std::move(d));
  // An add aimed at the disabled subsection, a subsection without an action, and a bare id. Even
  // the add does not reach update, unlike an add to a subsection that does not exist.
  for (Args pairs : {Args{{"action", "add"}, {"subsection", "hidden"}, {"F0", "x"}},
                     Args{{"subsection", "hidden"}}, Args{{"id", "1"}}}) {
    documentsynctime = 0;
    CGIMap args = form(pairs);
    // The page buffer can be null because an action answers through the returned list.
    EXPECT_TRUE(hand.interface_action(nullptr, args, nullptr).empty());
    EXPECT_EQ(hand.updates, 0);
    EXPECT_EQ(documentsynctime.load(), 0);
  }
  EXPECT_TRUE(hand.subsections.at(0).items.empty());
  CGIMap args = form({{"subsection", "hidden"}});
  // The dialog stays empty as well, so no form is offered for entries that could not be added.
  Filebuf out;
  hand.interface_dialog(&out, args, nullptr, {});
  EXPECT_EQ(out.size, 0u);
}

TEST_F(EditorTest, DeleteRemovesTheEntry) {
  add_rule("a");
  add_rule("b");
  EXPECT_TRUE(
      act({{"action", "delete"}, {"subsection", "allow"}, {"id", std::to_string(ids()[0])}})
          .empty());
  EXPECT_EQ(comments(), std::vector<std::string>{"b"});
}

TEST_F(EditorTest, CloneInsertsACopyBeforeTheEntry) {
  add_rule("a");
  add_rule("b");
  add_rule("c");
  std::vector<int> before = ids();
  EXPECT_TRUE(
      act({{"action", "clone"}, {"subsection", "allow"}, {"id", std::to_string(before[1])}})
          .empty());
  std::vector<int> after = ids();
  // The ids now read a, new, b, c. The copy in front gets the new id and the original keeps its
  // own, so existing links still reach the original.
  EXPECT_EQ(comments(), (std::vector<std::string>{"a", "b", "b", "c"}));
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[2], before[1]);
  EXPECT_EQ(after[3], before[2]);
}

TEST_F(EditorTest, ShiftMovesACopyAndLeavesThePassedEntriesAlone) {
  struct Case {
    const char* direction;
    size_t moved;  // position of the entry moved among a, b, c
    std::vector<std::string> order;
  };
  // Each direction appears once where the entry can move and once where it already stands at that
  // end; sideways is no known direction. For example, top with entry 2 brings c to the front and
  // gives c, a, b.
  const std::vector<Case> cases = {
      {"up", 1, {"b", "a", "c"}},     {"up", 0, {"a", "b", "c"}},
      {"down", 1, {"a", "c", "b"}},   {"down", 2, {"a", "b", "c"}},
      {"top", 2, {"c", "a", "b"}},    {"top", 0, {"a", "b", "c"}},
      {"bottom", 0, {"b", "c", "a"}}, {"bottom", 2, {"a", "b", "c"}},
      {"sideways", 1, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    // Emptied directly rather than by an action, so each case starts again from a, b, c without an
    // extra update.
    allow().items.clear();
    add_rule("a");
    add_rule("b");
    add_rule("c");
    std::vector<int> before = ids();
    int updates = section_.updates;
    EXPECT_TRUE(act({{"action", "shift"},
                     {"subsection", "allow"},
                     {"id", std::to_string(before[c.moved])},
                     {"direction", c.direction}})
                    .empty());
    EXPECT_EQ(comments(), c.order) << c.direction << " " << c.moved;
    EXPECT_EQ(section_.updates, updates + 1) << "a move that cannot happen still updates";
    std::vector<int> after = ids();
    // The expected order equals the starting one when the move was impossible, and then all three
    // ids must be unchanged.
    bool stayed = c.order == std::vector<std::string>{"a", "b", "c"};
    for (size_t k = 0; k < 3; k++) {
      // Turns a comment back into its starting position: 'a' is 0, 'c' is 2. For top with entry 2
      // the first place holds c, so after[0] must differ from before[2], while after[1] equals
      // before[0] and after[2] equals before[1].
      size_t was = static_cast<size_t>(c.order[k][0] - 'a');
      if (was == c.moved && !stayed)
        EXPECT_NE(after[k], before[was]) << c.direction << ": the moved entry takes a new id";
      else
        EXPECT_EQ(after[k], before[was]) << c.direction;
    }
  }
}

TEST_F(EditorTest, AStaleIdAfterAMoveNamesNoEntry) {
  add_rule("a");
  add_rule("b");
  const std::string old_id = std::to_string(ids()[1]);
  // The same link followed twice, as a page reload does. The first run puts b on top under a new
  // id, so the second looks for an id that is gone and gets the error instead of another move.
  Args top = {{"action", "shift"}, {"subsection", "allow"}, {"id", old_id}, {"direction", "top"}};
  EXPECT_TRUE(act(top).empty());
  EXPECT_EQ(comments(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(act(top), StringList(NO_ENTRY, '|'));
}

TEST_F(EditorTest, TheGlobalFormAloneChangesGlobalOptions) {
  // Sections read their options through pointers kept from construction.
  const int* policy = &section_.globals.at(0).value;
  // The pointer was taken before the action, so reading 1 through it shows that the value is
  // changed in place. Replacing the stored fields would leave such pointers dangling.
  EXPECT_TRUE(act({{"action", "global"}, {"F0", "default-deny"}}).empty());
  EXPECT_EQ(*policy, 1);
  EXPECT_EQ(section_.globals.at(0).text, "default-deny");
  // The message lists the allowed choices, and the option keeps the value of the last accepted
  // form.
  EXPECT_EQ(act({{"action", "global"}, {"F0", "default-maybe"}}),
            StringList("Policy must be a string among these values : default-allow,default-deny",
                       '|'));
  EXPECT_EQ(section_.globals.at(0).text, "default-deny");
}

TEST_F(EditorTest, AnEditTheUpdateRefusesIsTakenBack) {
  // Added while update still accepts, so there is a good state to return to.
  add_rule("good");
  const std::string id = std::to_string(ids()[0]);
  section_.refuse = true;
  // All fields of this form are valid, so the single message stems from the exception thrown by
  // update, after the entry had been changed. The old fields and the id have to be back
  // afterwards.
  StringList messages = act({{"action", "edit"},
                             {"subsection", "allow"},
                             {"id", id},
                             {"F0", "true"},
                             {"F1", "bad"},
                             {"F2", "false"},
                             {"F6", "false"}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(comments(), std::vector<std::string>{"good"});
  EXPECT_EQ(std::to_string(ids()[0]), id);
  EXPECT_TRUE(unlocked());

  // The add is undone in the same way: the new entry goes again and the list keeps its one rule.
  messages = act({{"action", "add"}, {"subsection", "allow"}, {"F0", "true"}, {"F2", "false"},
                  {"F6", "false"}});
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(allow().items.size(), 1u);

  // Removing or moving entries brings in nothing new: the change stays.
  messages = act({{"action", "clone"}, {"subsection", "allow"}, {"id", id}});
  EXPECT_EQ(messages.size(), 1u);
  // The refusal is reported, but the copy remains beside the original.
  EXPECT_EQ(allow().items.size(), 2u);
  EXPECT_TRUE(unlocked());
}

// ---------------------------------------------------------------------------
// Pages

TEST_F(EditorTest, SectionPageShowsGlobalsSubsectionsAndEntriesWithLinks) {
  // Markup, an ampersand and quotes in one comment, to see each of them come back escaped.
  add_rule("<b>&'quoted'");
  const int id = ids()[0];
  const std::string page = section_page({{"section", "access"}});
  EXPECT_TRUE(has(page, "<tr class=\"listhead1\"><td>access section</td></tr>"));
  EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"action\" value=\"global\">"));
  // No global option has been changed, so the first choice is the checked one.
  EXPECT_TRUE(has(page, "<input type=\"radio\" name=\"F0\" value=\"default-allow\" checked>"));
  EXPECT_TRUE(has(page, "class=\"entryeditdialogfoot\""));
  EXPECT_TRUE(has(page, "<b>Allow rules</b>"));
  EXPECT_TRUE(has(page, "<b>Deny rules</b>"));
  EXPECT_TRUE(has(
      page, "<a href=\"config?section=access&amp;subsection=deny&amp;dialog=show\">Add</a>"));
  // Inside an href the ampersands between arguments are escaped too. Once decoded, these links
  // carry the same arguments that the action tests send through act().
  const std::string link = "config?section=access&amp;subsection=allow&amp;";
  const std::string id_arg = "id=" + std::to_string(id);
  for (const std::string& target :
       {link + "dialog=show&amp;" + id_arg, link + "action=delete&amp;" + id_arg,
        link + "action=clone&amp;" + id_arg,
        link + "action=shift&amp;" + id_arg + "&amp;direction=up",
        link + "action=shift&amp;" + id_arg + "&amp;direction=bottom"})
    EXPECT_TRUE(has(page, "<a href=\"" + target + "\">")) << target;
  EXPECT_TRUE(has(page, "&lt;b&gt;&amp;&#39;quoted&#39;"));
  // The page has bold tags of its own around the subsection titles, so the raw comment is searched
  // for together with the two characters behind its tag.
  EXPECT_FALSE(has(page, "<b>&'"));
  // Help texts in tooltips: escaped, the quote behind a backslash.
  EXPECT_TRUE(has(page, "onMouseOver=\"EnterContent('Allow rules', 'Rules that admit clients, "
                        "tried in order\\; the first match applies\\.'); Activate();\""));
}

TEST_F(EditorTest, EntryTableShowsOnlySetFieldsAndItsLinksEvenWhenEmpty) {
  // Built from the subsection's template but not put into its list. A field with an empty text
  // gets no row, so clearing them all leaves just the head and the links.
  Item empty(allow(), nullptr);
  for (Field& field : empty.fields)
    field.text.clear();
  Filebuf out;
  // The second argument decides on the links for moving: with 0 there is no Up, with 1 in the call
  // below Top appears.
  empty.display(&out, 0);
  const std::string page = text(out);
  EXPECT_TRUE(has(page, "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>"));
  EXPECT_EQ(count(page, "entryfield"), 0u);
  EXPECT_TRUE(has(page, ">Edit</a>"));
  EXPECT_TRUE(has(page, ">Clone</a>"));
  EXPECT_FALSE(has(page, ">Up</a>"));

  Item set(allow(), nullptr);
  set.fields.at(COMMENT).text = "line one\nline two";
  Filebuf rows;
  set.display(&rows, 1);
  const std::string shown = text(rows);
  // Enabled, comment, log, pam: the template's texts that are not empty.
  EXPECT_EQ(count(shown, "<tr class=\"entryfieldeven\">"), 2u);
  EXPECT_EQ(count(shown, "<tr class=\"entryfieldodd\">"), 2u);
  // The line break in the stored text becomes a break tag, as HTML would otherwise show it as a
  // space.
  EXPECT_TRUE(has(shown, "<td width=\"20%\">Comment</td><td>line one<br>line two</td>"));
  EXPECT_TRUE(has(shown, ">Top</a>"));
}

TEST_F(EditorTest, SearchShowsMatchingEntriesAndNoGlobalForm) {
  add_rule("Alpha");
  add_rule("beta");
  // Set directly, because add_rule sends no user name; this makes beta the one rule that can match
  // on it.
  allow().items.back().fields.at(USERNAME).text = "someone";
  struct Case {
    Args args;
    std::vector<bool> shown;  // Alpha, beta
  };
  // Both patterns ignore case and match anywhere unless anchored. A single field must satisfy
  // both: tags with value "a" finds nothing although both comments contain an a, because the tags
  // are empty. "^alpha$" fits the whole comment of the first rule, and "a$" fits both. A pattern
  // that does not compile, as in the last case, filters nothing.
  const std::vector<Case> cases = {
      // Every rule has a field of that name.
      {{{"matchname", "USERNAME"}}, {true, true}},
      {{{"matchname", "^user"}, {"matchvalue", "SOME"}}, {false, true}},
      {{{"matchname", "nosuchfield"}}, {false, false}},
      {{{"matchvalue", "^alpha$"}}, {true, false}},
      {{{"matchname", "comment"}, {"matchvalue", "a$"}}, {true, true}},
      {{{"matchname", "tags"}, {"matchvalue", "a"}}, {false, false}},
      {{{"matchname", "(unclosed"}}, {true, true}},
  };
  for (const Case& c : cases) {
    const std::string page = section_page(c.args);
    // The hidden action value identifies the global form, which a search result leaves out.
    EXPECT_FALSE(has(page, "value=\"global\"")) << page;
    EXPECT_EQ(has(page, ">Alpha<"), c.shown[0]);
    EXPECT_EQ(has(page, ">beta<"), c.shown[1]);
  }
  const std::string unsearched = section_page({});
  EXPECT_TRUE(has(unsearched, ">Alpha<") && has(unsearched, ">beta<"));
}

TEST_F(EditorTest, ErrorsStandAboveTheGlobalForm) {
  // The bar separates two messages. The first contains markup, which has to be shown as text.
  const std::string page = section_page({}, StringList("A must be <b>|B must be c", '|'));
  size_t list = page.find("<font color=\"darkred\"><ul>");
  ASSERT_NE(list, std::string::npos);
  EXPECT_LT(list, page.find("name=\"F0\""));
  EXPECT_TRUE(has(page, "<li>A must be &lt;b&gt;</li>"));
  EXPECT_TRUE(has(page, "<li>B must be c</li>"));
}

TEST_F(EditorTest, EntryFormAddsOrEditsOrShowsTheErrors) {
  add_rule("mine");
  const std::string id = std::to_string(ids()[0]);

  // Without an id the form is blank, its hidden action is add, and no id is passed along.
  std::string page = dialog({{"section", "access"}, {"subsection", "allow"}, {"dialog", "show"}});
  EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"action\" value=\"add\">"));
  EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"subsection\" value=\"allow\">"));
  EXPECT_FALSE(has(page, "name=\"id\""));
  EXPECT_TRUE(has(page, "<input type=\"text\" name=\"F1\" size=\"80\" value=\"\">"));

  // With a valid id the same form is filled from the entry, and its hidden inputs send edit and
  // that id.
  page = dialog({{"subsection", "allow"}, {"id", id}});
  EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"action\" value=\"edit\">"));
  EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"id\" value=\"" + id + "\">"));
  EXPECT_TRUE(has(page, "value=\"mine\""));
  EXPECT_TRUE(has(page, "class=\"entryeditdialogfoot\""));

  // An unknown id yields the error alone, without a form that could submit it again.
  page = dialog({{"subsection", "allow"}, {"id", "999999"}});
  EXPECT_TRUE(has(page, "<li>Entry ID doesn&#39;t exist</li>"));
  EXPECT_FALSE(has(page, "<form"));

  // Messages handed in replace the form even though the id is valid; the dialog keeps its head.
  page = dialog({{"subsection", "allow"}, {"id", id}}, StringList("Comment must be x", '|'));
  EXPECT_TRUE(has(page, "<li>Comment must be x</li>"));
  EXPECT_TRUE(has(page, "entryeditdialoghead"));
  EXPECT_FALSE(has(page, "<form"));

  // An unknown subsection produces no output at all, just like a disabled one.
  EXPECT_EQ(dialog({{"subsection", "nowhere"}}), "");
  EXPECT_TRUE(unlocked());
}

// ---------------------------------------------------------------------------
// Secrets and BOOL texts

TEST_F(EditorTest, PasswordsAreNeverEchoedAndAnEmptySubmissionKeepsThem) {
  add_rule("with secret");
  // The reference stays in use after the edits below, which holds because an edit changes the
  // entry in place instead of replacing it.
  Item& rule = allow().items.front();
  // load_text fills a field without going through a form.
  rule.fields.at(PASSWORD).load_text("s3cret<pw>");
  rule.fields.at(WEB_PASSWORD).load_text("webpass");
  EXPECT_TRUE(rule.fields.at(PASSWORD).is_secret());
  EXPECT_TRUE(rule.fields.at(WEB_PASSWORD).is_secret());
  EXPECT_FALSE(rule.fields.at(USERNAME).is_secret());
  const std::string id = std::to_string(rule.id_get());

  const std::string page = section_page({});
  EXPECT_FALSE(has(page, "s3cret"));
  EXPECT_FALSE(has(page, "webpass"));
  // One masked cell for each password. The mask is the same although the texts have 10 and 7
  // characters, so it does not give away the length.
  EXPECT_EQ(count(page, "<td>****</td>"), 2u);
  const std::string entry_form = dialog({{"subsection", "allow"}, {"id", id}});
  EXPECT_FALSE(has(entry_form, "s3cret"));
  // The form leaves the value blank although a password is stored. A blank password in a submitted
  // form therefore cannot mean that it should be cleared.
  EXPECT_TRUE(has(entry_form, "<input type=\"password\" name=\"F8\" size=\"80\" value=\"\""));
  EXPECT_TRUE(has(entry_form, "<input type=\"password\" name=\"F12\" size=\"80\" value=\"\""));
  // A search by value never tells a password.
  EXPECT_FALSE(has(section_page({{"matchvalue", "s3cret"}}), "with secret"));

  // No F8 and no F12 are sent, so both passwords have to stay while the comment changes.
  Args edit = {{"action", "edit"}, {"subsection", "allow"}, {"id", id}, {"F0", "true"},
               {"F1", "renamed"},  {"F2", "false"},         {"F6", "false"}};
  EXPECT_TRUE(act(edit).empty());
  EXPECT_EQ(rule.fields.at(PASSWORD).text, "s3cret<pw>");
  EXPECT_EQ(rule.fields.at(WEB_PASSWORD).text, "webpass");
  // The same form with F8 added: a password that is given does replace the stored one.
  CGIMap changed = form(edit);
  changed["F8"] = "other";
  EXPECT_TRUE(section_.interface_action(nullptr, changed, nullptr).empty());
  EXPECT_EQ(rule.fields.at(PASSWORD).text, "other");
}

TEST_F(EditorTest, ABoolStoredInCapitalsShowsAndSavesAsItsValue) {
  add_rule("caps");
  Item& rule = allow().items.front();
  // The radio buttons use lower-case values. If the page compared texts, neither button would be
  // checked, the browser would send no F6, and the next save would be refused for a missing BOOL.
  rule.fields.at(PAM).load_text("TRUE");
  const std::string entry_form =
      dialog({{"subsection", "allow"}, {"id", std::to_string(rule.id_get())}});
  EXPECT_TRUE(has(entry_form, "<input type=\"radio\" name=\"F6\" value=\"true\" checked>"));
  EXPECT_FALSE(has(entry_form, "<input type=\"radio\" name=\"F6\" value=\"false\" checked>"));
}

// ---------------------------------------------------------------------------
// Every field type

// One field of every type, with its declaration.
class EditorFieldsTest : public ::testing::Test {
 protected:
  EditorFieldsTest() {
    // Shared by the select types. The quotes in the first help text have to come out behind
    // backslashes in the tooltip script.
    StringSelectVector choices;
    choices.emplace_back("one", "One", "first 'choice'", false);
    choices.emplace_back("two", "Two", "", true);
    choices.emplace_back("three", "Three", "", false);
    // Each call appends, so the order of calls fixes the position of a field and its form key; the
    // numbers at the line ends have to follow it. The label differs from the name by its L-, which
    // shows that messages and headings use the label.
    auto plain = [this](const char* name, int type, const char* d, bool optional = false) {
      fields.emplace_back(true, name, std::string("L-") + name, "help", d, type, optional);
    };
    // Hands over the choices where the other helper passes a default text.
    auto select = [&](const char* name, int type) {
      fields.emplace_back(true, name, std::string("L-") + name, "help", choices, type, false);
    };
    plain("int", Field::INT, "0");                      // 0
    plain("uint", Field::UINT, "0");                    // 1
    plain("bool", Field::BOOL, "false");                // 2
    plain("string", Field::STRING, "");                 // 3
    select("one", Field::STRING_SELECT_ONE);            // 4
    select("many", Field::STRING_SELECT_MANY);          // 5
    plain("list", Field::STRING_LIST, "");              // 6
    plain("ips", Field::IP_RANGE_LIST, "");             // 7
    plain("ports", Field::PORT_RANGE_LIST, "");         // 8
    // The default also sets the limits, which is why a refusal speaks of 0 to 23.
    select("range", Field::STRING_RANGE);               // 9
    plain("hours", Field::INT_RANGE, "0,23");           // 10
    plain("size", Field::FILE_SIZE, "0");               // 11
    plain("lines", Field::MULTILINE_STRING, "");        // 12
    plain("big", Field::LONG_FILE_SIZE, "0");           // 13
    plain("ratio", Field::DOUBLE, "0");                 // 14
    // The optional field has a second input, F15_active, that switches it on or off.
    plain("maybe", Field::STRING, "default", true);     // 15
    // The leading false keeps it out of the forms: it gets no row, and a value sent as F16 is
    // ignored.
    fields.emplace_back(false, "off", "Off", "", "x", Field::STRING, false);  // 16
  }

  std::string rows() {
    CGIMap args;
    Filebuf out;
    fields.dialog_display(&out, args);
    return text(out);
  }

  FieldVector fields;
};

TEST_F(EditorFieldsTest, EveryTypeHasItsControl) {
  // Most controls are checked with values other than the defaults, to show that they follow the
  // stored text. The capitals must still check Yes.
  fields.at(2).load_text("TRUE");
  fields.at(4).load_text("three");
  fields.at(5).load_text("one,three");
  // The first end may come after the second in the list of choices: F9 preselects three and F9_2
  // two.
  fields.at(9).load_text("three,two");
  fields.at(10).load_text("5,7");
  // A browser drops a line break right behind the opening textarea tag. The page has to write an
  // extra one, so two are expected below, or the text would lose its first line on each save.
  fields.at(12).load_text("\nfirst <line>\nsecond");
  fields.at(15).load_text("set");
  fields.at(15).active = true;
  const std::string page = rows();
  const std::vector<std::string> controls = {
      "<input type=\"text\" name=\"F0\" size=\"20\" value=\"0\">",
      "Yes: <input type=\"radio\" name=\"F2\" value=\"true\" checked> No: <input type=\"radio\" "
      "name=\"F2\" value=\"false\">",
      "<input type=\"text\" name=\"F3\" size=\"80\" value=\"\">",
      "<span onMouseOver=\"EnterContent('One', 'first \\'choice\\''); Activate();\" "
      "onMouseOut=\"deActivate();\">One: </span><input type=\"radio\" name=\"F4\" value=\"one\">",
      "Three: </span><input type=\"radio\" name=\"F4\" value=\"three\" checked>",
      "<table class=\"checklist\"><tr><td",
      "<input type=\"checkbox\" name=\"F5_one\" checked>",
      "<input type=\"checkbox\" name=\"F5_two\">",
      "<input type=\"text\" name=\"F7\" size=\"80\" value=\"\">",
      "<select name=\"F9\"><option value=\"one\">One</option><option value=\"two\">Two</option>"
      "<option value=\"three\" selected>Three</option></select>&nbsp;to <select name=\"F9_2\">"
      "<option value=\"one\">One</option><option value=\"two\" selected>Two</option>",
      "<input type=\"text\" name=\"F10\" size=\"20\" value=\"5\"> to <input type=\"text\" "
      "name=\"F10_2\" size=\"20\" value=\"7\">",
      "<textarea name=\"F12\" cols=\"80\" rows=\"8\" wrap=\"soft\">\n\nfirst &lt;line&gt;\nsecond"
      "</textarea>",
      "<input type=\"checkbox\" name=\"F15_active\" checked>active&nbsp;&nbsp;&nbsp;<input "
      "type=\"text\" name=\"F15\" size=\"80\" value=\"set\">",
  };
  for (const std::string& control : controls)
    EXPECT_TRUE(has(page, control)) << control;
  EXPECT_FALSE(has(page, "name=\"F16\""));
  // Sixteen of the seventeen fields are shown, eight in each row class.
  EXPECT_EQ(count(page, "<tr class=\"entryfieldeven\">"), 8u);
  EXPECT_EQ(count(page, "<tr class=\"entryfieldodd\">"), 8u);
  EXPECT_TRUE(has(page, "<td width=\"20%\" onMouseOver=\"EnterContent('L-int', 'help'); "
                        "Activate();\" onMouseOut=\"deActivate();\">L-int</td>"));
}

TEST_F(EditorFieldsTest, EveryTypeReadsItsForm) {
  // F5_two is sent as off and must not count as chosen. F6 has an empty part between its commas,
  // and F12 has the CR LF line ends that browsers send.
  CGIMap args = form({{"F0", "-42"},
                      {"F1", "4000000000"},
                      {"F2", "true"},
                      {"F3", "plain <text>"},
                      {"F4", "two"},
                      {"F5_one", "on"},
                      {"F5_three", "on"},
                      {"F5_two", "off"},
                      {"F6", "a,,b"},
                      {"F7", "10.0.0.1-10.0.0.9,192.168.1.1"},
                      {"F8", "80,8000-8100"},
                      {"F9", "three"},
                      {"F9_2", "two"},
                      {"F10", "5"},
                      {"F10_2", "23"},
                      {"F11", "10K"},
                      {"F12", "one\r\ntwo\r\n"},
                      {"F13", "5g"},
                      {"F14", "0.25"},
                      {"F15_active", "on"},
                      {"F15", "now set"},
                      {"F16", "ignored"}});
  EXPECT_TRUE(fields.read(args).empty());
  EXPECT_EQ(fields.at(0).value, -42);
  // Too large for a signed 32-bit integer, so the value has to be parsed as unsigned.
  EXPECT_EQ(fields.at(1).uvalue, 4000000000u);
  EXPECT_EQ(fields.at(2).value, 1);
  EXPECT_EQ(fields.at(3).text, "plain <text>");
  // For a single choice the value is its position, so two gives 1.
  EXPECT_EQ(fields.at(4).value, 1);
  EXPECT_TRUE(fields.at(4).select.at(1).selected);
  EXPECT_EQ(fields.at(5).text, "one,three");
  // For several choices the value is a set of bits: one is bit 0 and three is bit 2, so 1 + 4 = 5.
  EXPECT_EQ(fields.at(5).value, 5);
  EXPECT_EQ(fields.at(5).list, StringList("one,three", ','));
  // The empty part of "a,,b" is kept as an element of its own.
  EXPECT_EQ(fields.at(6).list.size(), 3u);
  EXPECT_TRUE(fields.at(7).iprange.has("10.0.0.5"));
  EXPECT_FALSE(fields.at(7).iprange.has("10.0.0.10"));
  EXPECT_TRUE(fields.at(8).portrange.has(8080));
  EXPECT_FALSE(fields.at(8).portrange.has(81));
  // Both ends are positions among the choices: three is 2 and two is 1.
  EXPECT_EQ(fields.at(9).value, 2);
  EXPECT_EQ(fields.at(9).value2, 1);
  EXPECT_EQ(fields.at(9).text, "three,two");
  EXPECT_EQ(fields.at(10).value, 5);
  // The upper limit itself is allowed.
  EXPECT_EQ(fields.at(10).value2, 23);
  EXPECT_EQ(fields.at(10).text, "5,23");
  // K stands for 1024, so 10K is 10240.
  EXPECT_EQ(fields.at(11).uvalue, 10240u);
  // CR LF is stored as a single line feed.
  EXPECT_EQ(fields.at(12).text, "one\ntwo\n");
  // 5 times 2^30 is 5368709120, which needs more than 32 bits. The unit letter may be lower case.
  EXPECT_EQ(fields.at(13).lvalue, uint64_t{5} << 30);
  EXPECT_DOUBLE_EQ(fields.at(14).dvalue, 0.25);
  EXPECT_TRUE(fields.at(15).active);
  EXPECT_EQ(fields.at(15).text, "now set");
  EXPECT_EQ(fields.at(16).text, "x");
}

TEST_F(EditorFieldsTest, RefusedValuesNameTheFieldAndLeaveItWhole) {
  const std::string HOURS_MESSAGE =
      "L-hours must be a couple of integers between 0 and 23 inclusive";
  struct Case {
    // Serves twice: as the position in the fixture's vector and as the number in the form keys.
    int index;
    Args args;
    std::string message;
  };
  // A missing BOOL is refused like a wrong word, and an empty file size like a malformed one. Line
  // breaks are refused in strings and lists, and 0 is no port. A range is refused when just one
  // end is bad: 5 is fine for the hours, but 30 is above 23.
  const std::vector<Case> cases = {
      {0, {{"F0", "12a"}}, "L-int must be an integer"},
      {1, {{"F1", "x"}}, "L-uint must be a positive integer"},
      {2, {}, "L-bool must be true or false"},
      {2, {{"F2", "yes"}}, "L-bool must be true or false"},
      {3, {{"F3", "two\r\nlines"}}, "L-string must be a string"},
      {4, {{"F4", "four"}}, "L-one must be a string among these values : one,two,three"},
      {6, {{"F6", "a\nb"}}, "L-list must be a string list"},
      {7, {{"F7", "10.0.0.1,nowhere"}}, "L-ips must be an IP range list (see manual)"},
      {8, {{"F8", "0"}}, "L-ports must be a port range list (see manual)"},
      {9, {{"F9", "one"}, {"F9_2", "four"}},
       "L-range must be a couple of strings among these values : one,two,three"},
      {10, {{"F10", "5"}, {"F10_2", "30"}}, HOURS_MESSAGE},
      {10, {{"F10", "x"}, {"F10_2", "1"}}, HOURS_MESSAGE},
      {11, {{"F11", "10kilo"}}, "L-size must be a file size (for example 120, 10K, 1M)"},
      {13, {{"F13", ""}}, "L-big must be a file size (for example 120, 10K, 1M)"},
      {14, {{"F14", "1.5x"}}, "L-ratio must be a floating point number"},
      {15, {{"F15_active", "on"}, {"F15", "a\nb"}}, "L-maybe must be a string"},
  };
  for (const Case& c : cases) {
    Field& field = fields.at(c.index);
    // Copied before the read, so that a value stored ahead of the exception would show up as a
    // difference.
    const Field before = field;
    CGIMap args = form(c.args);
    EXPECT_THROW(field.read(args, c.index), ConfigError) << c.message;
    EXPECT_EQ(field.text, before.text) << c.message;
    EXPECT_EQ(field.value, before.value) << c.message;
    EXPECT_EQ(field.value2, before.value2) << c.message;
    EXPECT_EQ(field.active, before.active) << c.message;
    // The same form is read again through a vector, which returns the message instead of throwing.
    // The field stands alone in it, at position 0, so the form keys have to be renumbered.
    FieldVector one;
    one.push_back(before);
    CGIMap shifted;
    for (const auto& [name, value] : c.args) {
      std::string key = name;
      // Replaces the digits behind the F and leaves any suffix: F10_2 becomes F0_2 and F15_active
      // becomes F0_active. The length comes from the number because it has one or two digits.
      key.replace(1, std::to_string(c.index).size(), "0");
      shifted[key] = value;
    }
    EXPECT_EQ(one.read(shifted), StringList(c.message, '|'));
  }
}

TEST_F(EditorFieldsTest, SwitchedOffOrEmptyFormsKeepOrClearAsTheTypeSays) {
  // Without F15_active in the form an optional field is switched off. The text sent along is not
  // read, so the stored one is still there when the field is switched on again.
  Field& maybe = fields.at(15);
  maybe.load_text("stored");
  maybe.active = true;
  CGIMap args = form({{"F15", "ignored"}});
  maybe.read(args, 15);
  EXPECT_FALSE(maybe.active);
  EXPECT_EQ(maybe.text, "stored");

  Field& many = fields.at(5);
  many.load_text("one,two");
  // A browser sends nothing for unticked boxes, so an empty form has to mean no choice at all.
  // This is the opposite of a password, where nothing sent means unchanged.
  CGIMap none;
  many.read(none, 5);
  EXPECT_EQ(many.text, "");
  EXPECT_EQ(many.value, 0);
  EXPECT_TRUE(many.list.empty());
  // The flag of each choice has to be cleared together with text, value and list, or the next form
  // would show boxes that are no longer chosen.
  for (const StringSelect& choice : many.select)
    EXPECT_FALSE(choice.selected);
}

TEST_F(EditorFieldsTest, LongValuesPassWhole) {
  // Long enough to reveal a fixed-size buffer on the way. The "<" added at its end shows that the
  // last character arrives too.
  const std::string value(200000, 'v');
  CGIMap args = form({{"F3", value + "<"}});
  fields.at(3).read(args, 3);
  // Stored unescaped, the value has 200001 characters; escaping happens when it is shown.
  EXPECT_EQ(fields.at(3).text.size(), value.size() + 1);
  const std::string page = rows();
  EXPECT_TRUE(has(page, "value=\"" + value + "&lt;\">"));
  Filebuf out;
  bool odd = false;
  fields.at(3).display(&out, odd);
  // The closing tags follow directly on the escaped last character, so the cell is neither cut nor
  // broken.
  EXPECT_TRUE(has(text(out), value + "&lt;</td></tr>"));
}

TEST(EditorMatch, NameAndValuePatterns) {
  // Built before the section, which needs it during construction.
  ShippedDefinition definition;
  EditedSection section("access");
  Subsection& allow = *section.subsection_get("allow");
  Item entry(allow, nullptr);
  entry.fields.at(COMMENT).text = "Office";
  reg_pattern_t* name = reg_compile("^comm", REG_FLAG_ICASE);
  reg_pattern_t* value = reg_compile("offICE", REG_FLAG_ICASE);
  reg_pattern_t* other = reg_compile("^tags$", REG_FLAG_ICASE);
  // A null pattern places no condition on a field, so two nulls accept any entry that has a field.
  EXPECT_TRUE(entry.match(nullptr, nullptr));
  EXPECT_TRUE(entry.match(name, nullptr));
  EXPECT_TRUE(entry.match(nullptr, value));
  EXPECT_TRUE(entry.match(name, value));
  // The value pattern fits the comment and the name pattern fits the tags, but no single field
  // satisfies both.
  EXPECT_FALSE(entry.match(other, value));
  Item bare(Subsection(true, "x", "y", "", "", FieldVector()), nullptr);
  // Some field has to match, so an entry without fields fails even when both patterns are null.
  EXPECT_FALSE(bare.match(nullptr, nullptr));
  // match() leaves the patterns with the caller, so each one compiled here is freed here.
  reg_free(name);
  reg_free(value);
  reg_free(other);
}

}  // namespace
