// The web editor of sections: the section page with its global-option form
// and entry tables, the form that adds or edits an entry, and the action
// that a form or link asks for. The configuration page of the web
// interface supplies the page frame, the tooltip script and the arguments.
#include "config/section.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>

#include "config/document.h"
#include "runtime/cgimap.h"
#include "runtime/filebuf.h"
#include "runtime/regexp.h"
#include "runtime/strings.h"

namespace {

const char NO_ENTRY[] = "Entry ID doesn't exist";
// When the section's update refuses what an edit left behind.
const char UPDATE_REVERTED[] = "The section refused the new values; nothing was changed";
const char UPDATE_REFUSED[] = "The section refused one of its entries";
// What an entry table shows for a password.
const char SECRET_SHOWN[] = "****";
// The help texts inside a tooltip's script call: the HTML escapes, line
// breaks, and a backslash before the quote and the other specials.
constexpr int TOOLTIP_ESCAPE = HTML_BREAK_NEWLINE | HTML_REGEX_ESCAPE;

// ---------------------------------------------------------------------------
// Writing

void add(Filebuf* out, const std::string& text) {
  out->Add(text.data(), text.size());
}

std::string html(const std::string& text, int flags = 0) {
  std::unique_ptr<char, decltype(&free)> escaped(string_to_html(text.c_str(), flags), &free);
  return escaped.get();
}

// The attributes that show a help box while the mouse is over an element.
std::string tooltip(const std::string& label, const std::string& help) {
  return " onMouseOver=\"EnterContent('" + html(label, TOOLTIP_ESCAPE) + "', '" +
         html(help, TOOLTIP_ESCAPE) + "'); Activate();\" onMouseOut=\"deActivate();\"";
}

const char* row_class(bool& odd) {
  const char* cls = odd ? "entryfieldodd" : "entryfieldeven";
  odd = !odd;
  return cls;
}

std::string checked(bool on) {
  return on ? " checked" : "";
}

// A table row holding the messages as a dark-red list.
void errors_row(Filebuf* out, const StringList& errors) {
  add(out, "<tr><td colspan=\"2\"><font color=\"darkred\"><ul>\n");
  for (const std::string& message : errors)
    add(out, "<li>" + html(message) + "</li>\n");
  add(out, "</ul></font></td></tr>\n");
}

void head_row(Filebuf* out, const char* cls) {
  add(out, std::string("<tr class=\"") + cls + "\"><td>Option</td><td>Value</td></tr>\n");
}

void submit_row(Filebuf* out, const char* cls) {
  add(out, std::string("<tr class=\"") + cls +
               "\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
               "value=\"Submit\"></td></tr>\n");
}

void hidden(Filebuf* out, const char* name, const std::string& value) {
  add(out, std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html(value) +
               "\">\n");
}

// The start of every link of an entry or subsection: "config?section=...".
std::string config_link(const std::string& section, const std::string& subsection) {
  return "config?section=" + html(section) + "&amp;subsection=" + html(subsection);
}

std::string anchor(const std::string& href, const char* text) {
  return "<a href=\"" + href + "\">" + text + "</a>";
}

// ---------------------------------------------------------------------------
// Reading the form

// The form's value of `name`; absent reads as empty. Looks without adding,
// so reading a form leaves it as it came.
const std::string& arg(const CGIMap& args, const std::string& name) {
  static const std::string none;
  auto it = args.find(name);
  return it == args.end() ? none : it->second;
}

// The argument name of field i, "F<i>", with an optional suffix.
std::string field_key(int i, const std::string& suffix = "") {
  return "F" + std::to_string(i) + suffix;
}

// The leading decimal number of an id argument, 0 without digits; a number
// beyond the int range names no entry.
int entry_id(const std::string& text) {
  errno = 0;
  long id = strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || id > INT_MAX || id < INT_MIN)
    return INT_MIN;
  return static_cast<int>(id);
}

ItemList::iterator entry_find(Subsection& sub, int id) {
  for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
    if (it->id_get() == id)
      return it;
  return sub.items.end();
}

// A browser sends a text area's lines ending in CR LF; the configuration
// keeps them as the newlines it is edited and loaded with.
std::string without_carriage_returns(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      out += text[i];
  return out;
}

StringList one_message(const char* message) {
  StringList messages;
  messages.push_back(message);
  return messages;
}

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

bool names_choice(const StringSelectVector& choices, const std::string& value) {
  for (const StringSelect& choice : choices)
    if (choice.value == value)
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Actions

// Takes back a change that the section's update refused; empty for a
// change that stays (a delete, clone or move only rearranges entries the
// section already held).
using Undo = std::function<void()>;

// Field by field, so that every field stays where it is: a section keeps
// pointers to the values of its global options.
void fields_assign(FieldVector& fields, FieldVector& values) {
  for (size_t i = 0; i < fields.size(); i++)
    fields[i] = std::move(values[i]);
}

// Reads the form into a copy of `fields`; the copy replaces them only when
// every field took its value.
Undo fields_edit(FieldVector& fields, CGIMap& args, StringList& messages) {
  FieldVector next = fields;
  messages = next.read(args);
  if (!messages.empty())
    return {};
  auto previous = std::make_shared<FieldVector>(fields);
  fields_assign(fields, next);
  return [&fields, previous] { fields_assign(fields, *previous); };
}

Undo entry_add(Subsection& sub, CGIMap& args, StringList& messages) {
  Item fresh(sub, nullptr);
  messages = fresh.read(args);
  if (!messages.empty())
    return {};
  sub.items.push_back(fresh);
  return [&sub] { sub.items.pop_back(); };
}

Undo entry_edit(Subsection&, ItemList::iterator entry, CGIMap& args, StringList& messages) {
  return fields_edit(entry->fields, args, messages);
}

Undo entry_delete(Subsection& sub, ItemList::iterator entry, CGIMap&, StringList&) {
  sub.items.erase(entry);
  return {};
}

Undo entry_clone(Subsection& sub, ItemList::iterator entry, CGIMap&, StringList&) {
  sub.items.insert(entry, *entry);
  return {};
}

struct Direction {
  const char* name;
  bool toward_front;
  bool one_step;  // past one neighbour, or to the end of the list
};

const Direction directions[] = {
    {"up", true, true},
    {"down", false, true},
    {"top", true, false},
    {"bottom", false, false},
};

// A moved entry is a copy put in its new place: it takes a new id, while
// the entries it passes keep theirs. An entry already at the end it moves
// toward stays.
void entry_move(ItemList& items, ItemList::iterator entry, const Direction& d) {
  bool first = entry == items.begin();
  bool last = std::next(entry) == items.end();
  if (d.toward_front ? first : last)
    return;
  ItemList::iterator target = d.toward_front ? (d.one_step ? std::prev(entry) : items.begin())
                                             : (d.one_step ? std::next(entry, 2) : items.end());
  items.insert(target, *entry);
  items.erase(entry);
}

Undo entry_shift(Subsection& sub, ItemList::iterator entry, CGIMap& args, StringList&) {
  const std::string& direction = arg(args, "direction");
  for (const Direction& d : directions)
    if (direction == d.name)
      entry_move(sub.items, entry, d);
  return {};
}

struct EntryAction {
  const char* name;
  Undo (*perform)(Subsection& sub, ItemList::iterator entry, CGIMap& args, StringList& messages);
};

const EntryAction entry_actions[] = {
    {"edit", entry_edit},
    {"delete", entry_delete},
    {"clone", entry_clone},
    {"shift", entry_shift},
};

void documentsynctime_stamp() {
  std::lock_guard<std::mutex> lock(documentlock);
  documentsynctime_advance();
}

struct PatternFree {
  void operator()(reg_pattern_t* pattern) const { reg_free(pattern); }
};
using Pattern = std::unique_ptr<reg_pattern_t, PatternFree>;

// A search pattern, case-insensitive; none for the empty text or one that
// does not compile, which filters nothing.
Pattern search_pattern(const std::string& text) {
  return Pattern(text.empty() ? nullptr : reg_compile(text.c_str(), REG_FLAG_ICASE));
}

}  // namespace

// ---------------------------------------------------------------------------
// Fields

bool Field::is_secret() const {
  static const char SUFFIX[] = "-password";
  const size_t suffix = sizeof SUFFIX - 1;
  return name == "password" ||
         (name.size() > suffix && name.compare(name.size() - suffix, suffix, SUFFIX) == 0);
}

void Field::display(Filebuf* out, bool& odd) const {
  bool shown = enabled && (optional ? active : !text.empty());
  if (!shown)
    return;
  const std::string value = is_secret() ? SECRET_SHOWN : html(text, HTML_BREAK_NEWLINE);
  add(out, std::string("<tr class=\"") + row_class(odd) + "\"><td width=\"20%\">" +
               html(comment) + "</td><td>" + value + "</td></tr>\n");
}

namespace {

std::string text_input(const std::string& key, int size, const std::string& value) {
  return "<input type=\"text\" name=\"" + key + "\" size=\"" + std::to_string(size) +
         "\" value=\"" + html(value) + "\">";
}

std::string radio(const std::string& key, const std::string& value, bool on) {
  return "<input type=\"radio\" name=\"" + key + "\" value=\"" + html(value) + "\"" +
         checked(on) + ">";
}

std::string select_list(const std::string& key, const StringSelectVector& choices) {
  std::string control = "<select name=\"" + key + "\">";
  for (const StringSelect& choice : choices)
    control += "<option value=\"" + html(choice.value) + "\"" +
               (choice.selected ? " selected" : "") + ">" + html(choice.comment) + "</option>";
  return control + "</select>";
}

// A BOOL shows what it holds, whatever the letter case of its stored text;
// a text that is no BOOL at all (an option switched off keeps any stored
// text) shows the value.
bool bool_shown(const Field& field) {
  if (strcasecmp(field.text.c_str(), "true") == 0)
    return true;
  if (strcasecmp(field.text.c_str(), "false") == 0)
    return false;
  return field.value != 0;
}

std::string field_control(const Field& f, int i) {
  const std::string key = field_key(i);
  if (f.is_secret())
    // The stored password is never sent back; an empty submission keeps it.
    return "<input type=\"password\" name=\"" + key + "\" size=\"" + std::to_string(f.size) +
           "\" value=\"\" autocomplete=\"new-password\">";
  switch (f.type) {
    case Field::BOOL:
      return "Yes: " + radio(key, "true", bool_shown(f)) + " No: " +
             radio(key, "false", !bool_shown(f));
    case Field::STRING_SELECT_ONE: {
      std::string control;
      for (const StringSelect& choice : f.select)
        control += "<span" + tooltip(choice.comment, choice.desc) + ">" + html(choice.comment) +
                   ": </span>" + radio(key, choice.value, choice.selected) + " ";
      return control;
    }
    case Field::STRING_SELECT_MANY: {
      std::string control = "<table class=\"checklist\">";
      for (const StringSelect& choice : f.select)
        control += "<tr><td" + tooltip(choice.comment, choice.desc) + ">" +
                   html(choice.comment) + "</td><td><input type=\"checkbox\" name=\"" +
                   field_key(i, "_" + html(choice.value)) + "\"" + checked(choice.selected) +
                   "></td></tr>";
      return control + "</table>";
    }
    case Field::STRING_RANGE:
      return select_list(key, f.select) + "&nbsp;to " + select_list(field_key(i, "_2"), f.select2);
    case Field::INT_RANGE:
      return text_input(key, f.size, std::to_string(f.value)) + " to " +
             text_input(field_key(i, "_2"), f.size, std::to_string(f.value2));
    case Field::MULTILINE_STRING:
      // The newline after the tag keeps a leading newline of the text,
      // which the browser would otherwise drop.
      return "<textarea name=\"" + key + "\" cols=\"80\" rows=\"8\" wrap=\"soft\">\n" +
             html(f.text) + "</textarea>";
    default:
      return text_input(key, f.size, f.text);
  }
}

}  // namespace

void Field::dialog_display(Filebuf* out, CGIMap&, int i, bool& odd) const {
  if (!enabled)
    return;
  std::string row = std::string("<tr class=\"") + row_class(odd) + "\"><td width=\"20%\"" +
                    tooltip(comment, desc) + ">" + html(comment) + "</td><td>";
  if (optional)
    row += "<input type=\"checkbox\" name=\"" + field_key(i, "_active") + "\"" + checked(active) +
           ">active&nbsp;&nbsp;&nbsp;";
  add(out, row + field_control(*this, i) + "</td></tr>\n");
}

namespace {

void select_many_take(Field& f, const CGIMap& args, int i) {
  f.text.clear();
  f.value = 0;
  f.list.clear();
  f.select.reset();
  for (size_t k = 0; k < f.select.size(); k++) {
    StringSelect& choice = f.select[k];
    if (arg(args, field_key(i, "_" + choice.value)) != "on")
      continue;
    choice.selected = true;
    // One 32-bit mask: choice k and choice k + 32 share a bit.
    f.value = static_cast<int>(static_cast<unsigned>(f.value) | 1u << (k % 32));
    f.text += (f.list.empty() ? "" : ",") + choice.value;
    f.list.push_back(choice.value);
  }
}

void field_take(Field& f, const CGIMap& args, int i) {
  if (f.optional) {
    f.active = arg(args, field_key(i, "_active")) == "on";
    if (!f.active)
      return;
  }
  if (f.type == Field::STRING_SELECT_MANY) {
    select_many_take(f, args, i);
    return;
  }
  std::string v = arg(args, field_key(i));
  if (f.is_secret() && v.empty())
    return;
  if (f.type == Field::STRING_RANGE || f.type == Field::INT_RANGE)
    v += "," + arg(args, field_key(i, "_2"));
  if (f.type == Field::MULTILINE_STRING)
    v = without_carriage_returns(v);
  // A single-line value broken over lines would be a line of its own
  // wherever it is written (a header, a command).
  else if (has_line_break(v))
    throw ConfigError();
  if (f.type == Field::STRING_SELECT_ONE && !v.empty() && !names_choice(f.select, v))
    throw ConfigError();
  f.load_text(v);
}

}  // namespace

void Field::read(CGIMap& args, int i) {
  if (!enabled)
    return;
  // Read into a copy, so that a refused value leaves the field whole.
  Field next = *this;
  field_take(next, args, i);
  *this = std::move(next);
}

void FieldVector::display(Filebuf* out) const {
  bool odd = false;
  for (const Field& field : *this)
    field.display(out, odd);
}

void FieldVector::dialog_display(Filebuf* out, CGIMap& args) const {
  bool odd = false;
  for (size_t i = 0; i < size(); i++)
    (*this)[i].dialog_display(out, args, static_cast<int>(i), odd);
}

StringList FieldVector::read(CGIMap& args) {
  StringList messages;
  for (size_t i = 0; i < size(); i++) {
    Field& field = (*this)[i];
    try {
      field.read(args, static_cast<int>(i));
    } catch (const ConfigError&) {
      messages.push_back(field.comment + " must be " + field.nature());
    }
  }
  return messages;
}

// ---------------------------------------------------------------------------
// Entries

StringList Item::read(CGIMap& args) {
  return fields.read(args);
}

void Item::display(Filebuf* out, int moves) const {
  head_row(out, "entrydialoghead");
  fields.display(out);
  const std::string link = config_link(section, subsection);
  const std::string id_arg = "&amp;id=" + std::to_string(id);
  const std::string shift = link + "&amp;action=shift" + id_arg + "&amp;direction=";
  std::string foot = "<tr><td colspan=\"2\"><table width=\"100%\">"
                     "<tr class=\"entrydialogfoot\"><td>" +
                     anchor(link + "&amp;dialog=show" + id_arg, "Edit") + " " +
                     anchor(link + "&amp;action=delete" + id_arg, "Delete") + " " +
                     anchor(link + "&amp;action=clone" + id_arg, "Clone") + "</td>";
  if (moves != 0)
    foot += "<td>" + anchor(shift + "up", "Up") + " " + anchor(shift + "down", "Down") +
            "</td><td>" + anchor(shift + "top", "Top") + " " + anchor(shift + "bottom", "Bottom") +
            "</td>";
  add(out, foot + "</tr></table></td></tr>\n");
}

bool Item::match(const reg_pattern_t* name_re, const reg_pattern_t* value_re) const {
  for (const Field& field : fields) {
    if (name_re != nullptr && reg_exec(name_re, field.name.c_str()) != 0)
      continue;
    // A password is never searched: a pattern would tell it bit by bit.
    if (value_re != nullptr && (field.is_secret() || reg_exec(value_re, field.text.c_str()) != 0))
      continue;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Section page, entry form and action

int Section::interface(Filebuf* out, CGIMap& args, CONNECTION_T*, const StringList& errors) {
  SectionReadGuard guard(*this);
  const std::string& matchname = arg(args, "matchname");
  const std::string& matchvalue = arg(args, "matchvalue");

  add(out, "<table width=\"100%\"><tr><td>\n<table class=\"sectiondesc\" width=\"100%\">"
           "<tr class=\"listhead1\"><td>" +
               html(name) + " section</td></tr><tr><td>" + html(desc) + "</td></tr></table>\n");

  bool global_form = !globals.empty() && matchname.empty() && matchvalue.empty();
  if (global_form || !errors.empty()) {
    if (global_form) {
      add(out, "<form action=\"config\" method=\"POST\">\n");
      hidden(out, "section", name);
      hidden(out, "action", "global");
    }
    add(out, "<table class=\"entryeditdialog\" width=\"100%\">\n");
    head_row(out, "entryeditdialoghead");
    if (!errors.empty())
      errors_row(out, errors);
    if (global_form) {
      globals.dialog_display(out, args);
      submit_row(out, "entryeditdialogfoot");
    }
    add(out, "</table>\n");
    if (global_form)
      add(out, "</form>\n");
  }

  Pattern name_re = search_pattern(matchname);
  Pattern value_re = search_pattern(matchvalue);
  for (const Subsection& sub : subsections) {
    if (!sub.enabled)
      continue;
    add(out, "<table width=\"100%\"><tr><td><table class=\"subsectionheader\" width=\"100%\">"
             "<tr class=\"listhead\"><td" +
                 tooltip(sub.comment, sub.desc) + "><b>" + html(sub.comment) +
                 "</b></td></tr></table></td></tr>\n<tr><td>" +
                 anchor(config_link(name, sub.name) + "&amp;dialog=show", "Add") +
                 "</td></tr>\n");
    for (const Item& entry : sub.items) {
      if (!entry.match(name_re.get(), value_re.get()))
        continue;
      add(out, "<tr><td><table class=\"entrydialog\" width=\"100%\">\n");
      entry.display(out, 1);
      add(out, "</table></td></tr>\n");
    }
    add(out, "</table>\n");
  }
  add(out, "</td></tr></table>\n");
  return 0;
}

void Section::interface_dialog(Filebuf* out, CGIMap& args, CONNECTION_T*,
                               const StringList& errors) {
  SectionReadGuard guard(*this);
  const std::string& id_text = arg(args, "id");
  Subsection* sub = subsection_get(arg(args, "subsection"));
  if (sub == nullptr || !sub->enabled)
    return;
  const Item* entry = nullptr;
  if (!id_text.empty()) {
    auto it = entry_find(*sub, entry_id(id_text));
    entry = it == sub->items.end() ? nullptr : &*it;
  }

  if (!errors.empty() || (!id_text.empty() && entry == nullptr)) {
    add(out, "<table class=\"entryeditdialog\">\n");
    head_row(out, "entryeditdialoghead");
    errors_row(out, errors.empty() ? one_message(NO_ENTRY) : errors);
    add(out, "</table>\n");
    return;
  }

  add(out, "<form action=\"config\" method=\"POST\">\n");
  hidden(out, "section", name);
  hidden(out, "subsection", sub->name);
  hidden(out, "action", entry == nullptr ? "add" : "edit");
  if (entry != nullptr)
    hidden(out, "id", std::to_string(entry->id_get()));
  add(out, "<table class=\"entryeditdialog\">\n");
  head_row(out, "entryeditdialoghead");
  (entry != nullptr ? entry->fields : sub->template_).dialog_display(out, args);
  submit_row(out, "entryeditdialogfoot");
  add(out, "</table>\n</form>\n");
}

StringList Section::interface_action(Filebuf*, CGIMap& args, CONNECTION_T*) {
  const std::string& action = arg(args, "action");
  const std::string& id_text = arg(args, "id");
  StringList messages;
  {
    SectionWriteGuard guard(*this);
    Subsection* sub = subsection_get(arg(args, "subsection"));
    if ((sub != nullptr && !sub->enabled) || action.empty())
      return {};

    Undo undo;
    if (action == "global") {
      undo = fields_edit(globals, args, messages);
    } else if (action == "add") {
      if (sub != nullptr)
        undo = entry_add(*sub, args, messages);
    } else {
      // Every other action names an entry of the named subsection; only
      // the global form changes global options.
      if (sub == nullptr || id_text.empty())
        return one_message(NO_ENTRY);
      auto entry = entry_find(*sub, entry_id(id_text));
      if (entry == sub->items.end())
        return one_message(NO_ENTRY);
      for (const EntryAction& a : entry_actions)
        if (action == a.name)
          undo = a.perform(*sub, entry, args, messages);
    }

    try {
      update();
    } catch (const ConfigError&) {
      // The section converts some texts itself and may refuse what a form
      // brought in; an edit it refuses is taken back whole.
      if (undo) {
        undo();
        try {
          update();
        } catch (const ConfigError&) {
        }
      }
      messages.push_back(undo ? UPDATE_REVERTED : UPDATE_REFUSED);
    }
  }
  documentsynctime_stamp();
  return messages;
}
