/*
 * Tests two regular expression interfaces and the request variables used with them. reg_compile
 * and reg_exec only answer whether a text matches. reg_sub_compile and reg_sub_exec also give
 * offsets and captures, which reg_sub_parse pastes into a template and reg_replace applies to a
 * whole buffer. Templates may hold @NAME@ references, which variables_parse also expands on its
 * own. Most tests walk a table of cases, and the caller frees each pattern, match and returned
 * string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/regexp.h"

namespace {

std::string contents(const Filebuf& buffer) {
  // Built from pointer and size, so that text after a NUL byte is still compared.
  return std::string(buffer.data == nullptr ? "" : buffer.data, buffer.size);
}

void fill(Filebuf& buffer, const std::string& text) { buffer.Add(text.data(), text.size()); }

// ---------------------------------------------------------------------------
// Rule patterns

struct MatchCase {
  const char* pattern;
  int flags;
  const char* text;
  bool matches;
};

// Pairs of rows differ in one flag or one detail of the text. Without REG_FLAG_NEWLINE, ^ and $ do
// not match around an inner newline, and without REG_FLAG_DOTALL the dot does not match one.
// "/a/b.jpeg?x" fails because the query follows the extension and $ needs the end of the text.
const MatchCase match_cases[] = {
    {"example\\.com", REG_FLAG_ICASE, "http://www.EXAMPLE.com/", true},
    {"example\\.com", 0, "http://www.EXAMPLE.com/", false},
    {"^http://", REG_FLAG_ICASE, "HTTP://x/", true},
    {"^/ads/", REG_FLAG_ICASE, "/x/ads/", false},
    {"\\.(gif|jpe?g)$", REG_FLAG_ICASE, "/a/b.JPEG", true},
    {"\\.(gif|jpe?g)$", REG_FLAG_ICASE, "/a/b.jpeg?x", false},
    {"(?<=a)b", REG_FLAG_ICASE, "ab", true},  // PCRE syntax, not POSIX
    {"", REG_FLAG_ICASE, "anything", true},
    {"a.b", REG_FLAG_ICASE, "a\nb", false},
    {"a.b", REG_FLAG_ICASE | REG_FLAG_DOTALL, "a\nb", true},
    {"^b$", REG_FLAG_ICASE, "a\nb", false},
    {"^b$", REG_FLAG_ICASE | REG_FLAG_NEWLINE, "a\nb", true},
};

TEST(RegCompile, MatchesAnywhereInText) {
  for (const MatchCase& c : match_cases) {
    reg_pattern_t* pattern = reg_compile(c.pattern, c.flags);
    ASSERT_NE(pattern, nullptr) << c.pattern;
    // reg_exec returns 0 for a match; any other result counts as no match here.
    EXPECT_EQ(reg_exec(pattern, c.text) == 0, c.matches) << c.pattern << " on " << c.text;
    reg_free(pattern);
  }
}

// A pattern may turn UTF mode on itself; a subject that is not valid UTF-8
// then fails to match instead of being read past its end.
TEST(RegCompile, AUtfPatternRefusesABrokenSubject) {
  reg_pattern_t* pattern = reg_compile("(*UTF)^.$", REG_FLAG_ICASE);
  ASSERT_NE(pattern, nullptr);
  // The two bytes form one character, so ^.$ holds. The next subject is a lead byte alone, and the
  // last is two bytes of a three-byte sequence, passed with its length.
  EXPECT_EQ(reg_exec(pattern, "\xc3\xa9"), 0);  // one character
  EXPECT_NE(reg_exec(pattern, "\xc3"), 0);
  EXPECT_NE(reg_exec_n(pattern, "\xe2\x82", 2), 0);
  reg_free(pattern);
}

// What the activity log printed while action ran (the foreground daemon's
// log goes to standard output).
std::string log_of(const std::function<void()>& action) {
  // daemonize is a process-wide flag, so it is put back once the output has been captured.
  int saved = daemonize;
  daemonize = 0;
  testing::internal::CaptureStdout();
  action();
  std::string out = testing::internal::GetCapturedStdout();
  daemonize = saved;
  return out;
}

TEST(RegCompile, BadPatternsAreLoggedAndGiveNull) {
  // An open group, an open character class, a reversed repeat range, a repeat with nothing before
  // it and an unfinished group name.
  for (const char* bad : {"(unclosed", "[a-", "a{2,1}", "*x", "(?<name"}) {
    std::string log = log_of([&] {
      EXPECT_EQ(reg_compile(bad, REG_FLAG_ICASE), nullptr) << bad;
      EXPECT_EQ(reg_sub_compile(bad, REG_SUB_CASELESS), nullptr) << bad;
    });
    std::string line = std::string("error: failed to compile regular expression: ") + bad + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and last places of the line differ only if it was printed at least twice, once for
    // each compile function.
    EXPECT_NE(log.find(line), log.rfind(line)) << "both compilers log";
  }
}

TEST(RegCompileDeathTest, FreeingNullIsFatal) {
  // The exit happens in a child process, so the test program itself goes on.
  EXPECT_EXIT(reg_free(nullptr), testing::ExitedWithCode(1), "");
}

TEST(RegCompile, PatternsAreSharedBetweenThreads) {
  reg_pattern_t* pattern = reg_compile("^([a-z]+)\\.example\\.(com|org)$", REG_FLAG_ICASE);
  ASSERT_NE(pattern, nullptr);
  std::vector<std::thread> workers;
  // Each thread writes its own element and the vector is read after the joins, so it needs no
  // lock.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // Odd rounds must match, by way of the caseless flag; even rounds must not, since .net is
        // not among the endings. The four threads use the one compiled pattern without a lock.
        bool hit = reg_exec(pattern, (i & 1) ? "WWW.Example.ORG" : "www.example.net") == 0;
        if (hit != static_cast<bool>(i & 1))
          wrong[t]++;
      }
    });
  for (std::thread& w : workers)
    w.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  reg_free(pattern);
}

// ---------------------------------------------------------------------------
// Substitution

struct SubMatch {
  // Must be declared before match: members are initialised in declaration order, and match is
  // computed from expression.
  regex_sub_t* expression;
  regmatch_sub_t* match;
  SubMatch(const char* pattern, const char* text, int options = REG_SUB_CASELESS)
      : expression(reg_sub_compile(pattern, options)),
        match(expression == nullptr ? nullptr : reg_sub_exec(expression, text)) {}
  ~SubMatch() {
    // Either pointer can be null, after a failed compile or a text without a match. The match is
    // freed before the expression it came from.
    if (match != nullptr)
      reg_sub_match_free(match);
    if (expression != nullptr)
      reg_sub_free(expression);
  }
};

TEST(RegMatch, DeepMatchesDoNotFailOnTheJitStack) {
  // Each repetition of a capturing group costs JIT stack; this subject
  // outgrows the default one, and the interpreter must finish the match.
  std::string text = std::string(200000, 'a') + "c";
  reg_pattern_t* pattern = reg_compile("(a|b)*c", REG_FLAG_ICASE);
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(reg_exec(pattern, text.c_str()), 0);
  reg_free(pattern);
  SubMatch m("(a|b)*c", text.c_str());
  ASSERT_NE(m.match, nullptr);
  // 200000 letters and the final c; end is the offset just past the match.
  EXPECT_EQ(m.match->end, 200001);
}

TEST(RegSubExec, GivesOffsetsAndCaptures) {
  SubMatch m("(\\w+)-(\\w+)", "say FOO-bar now");
  ASSERT_NE(m.match, nullptr);
  // "say " takes offsets 0 to 3 and the seven matched bytes run from 4 to 10, so end is 11. count
  // includes the whole match, which is substring 0, besides the two groups.
  EXPECT_EQ(m.match->start, 4);
  EXPECT_EQ(m.match->end, 11);
  ASSERT_EQ(m.match->count, 3);
  EXPECT_STREQ(m.match->substrings[0], "FOO-bar");
  EXPECT_STREQ(m.match->substrings[1], "FOO");
  EXPECT_STREQ(m.match->substrings[2], "bar");
}

TEST(RegSubExec, UnsetGroupIsEmpty) {
  SubMatch m("(a)|(b)(c)", "bc");
  ASSERT_NE(m.match, nullptr);
  // The second alternative matches, so group 1 takes no part. It still has a place in count and
  // reads as an empty string, not as null.
  ASSERT_EQ(m.match->count, 4);
  EXPECT_STREQ(m.match->substrings[1], "");
  EXPECT_STREQ(m.match->substrings[3], "c");
}

TEST(RegSubExec, NoMatchAndTooManyCapturesGiveNull) {
  // The temporary lives until the end of the statement, so match is compared before the destructor
  // frees anything.
  EXPECT_EQ(SubMatch("x", "abc").match, nullptr);
  std::string fifteen, sixteen;
  for (int i = 0; i < 15; i++)
    fifteen += "(a)";
  sixteen = fifteen + "(a)";
  SubMatch fits(fifteen.c_str(), std::string(15, 'a').c_str());
  ASSERT_NE(fits.match, nullptr);
  // The whole match takes one place besides the groups, so 15 groups give 16. One more group gives
  // a null match, which a caller cannot tell from text that does not match.
  EXPECT_EQ(fits.match->count, 16);
  EXPECT_EQ(SubMatch(sixteen.c_str(), std::string(16, 'a').c_str()).match, nullptr);
}

TEST(RegSubCompile, OptionsFollowTheTraditionalBits) {
  const char* text = "first line\nSecond  Line";
  // Without options the search is case-sensitive and ^ holds only at the start of the text, so the
  // second line is not found.
  EXPECT_EQ(SubMatch("^second line$", text, 0).match, nullptr);
  // 15: caseless, multi-line, dot-all and extended (white space ignored).
  SubMatch rewrite("^second \\s+ line$", text, 15);
  // The spaces in the pattern are ignored and \s+ takes both spaces of the subject.
  ASSERT_NE(rewrite.match, nullptr);
  EXPECT_STREQ(rewrite.match->substrings[0], "Second  Line");
  // The dot has to match the newline between the two lines, which it does only with
  // REG_SUB_DOTALL.
  EXPECT_NE(SubMatch("line.second", text, REG_SUB_CASELESS | REG_SUB_DOTALL).match, nullptr);
  EXPECT_EQ(SubMatch("line.second", text, REG_SUB_CASELESS).match, nullptr);
}

struct ParseCase {
  const char* template_text;
  const char* expected;
};

// The match is "foo-bar" with groups foo and bar; URL is set, X holds "$1".
const ParseCase parse_cases[] = {
    {"$2-$1", "bar-foo"},
    {"$0", "foo-bar"},
    {"[$9]", "[]"},          // no such group
    {"[$x]", "[]"},          // 'x' - '0' is far beyond any group
    {"[$#]", "[]"},          // below '0': both bytes dropped
    {"[$\xe9]", "[]"},       // above 0x7f: both bytes dropped
    {"cost $$5", "cost $5"},
    {"end $", "end $"},
    {"a\\tb", "a\tb"},
    {"\\a\\e\\f\\n\\r\\\\", "\a\x1b\f\n\r\\"},
    {"\\q\\$1", "q$1"},      // any other byte stands for itself
    {"end \\", "end "},
    {"to @URL@?$1", "to http://127.0.0.1/?foo"},
    {"@X@", "foo"},          // variables first, then captures
    {"mail@@host", "mail@host"},
    {"", ""},
};

TEST(RegSubParse, ExpandsCapturesEscapesAndVariables) {
  SubMatch m("(\\w+)-(\\w+)", "foo-bar");
  ASSERT_NE(m.match, nullptr);
  for (const ParseCase& c : parse_cases) {
    // Built anew for each case, so no expansion can affect the next. "@X@" first becomes "$1" and
    // then "foo".
    VariableMap vars = {{"URL", "http://127.0.0.1/"}, {"X", "$1"}};
    char* out = reg_sub_parse(m.match, c.template_text, vars);
    EXPECT_STREQ(out, c.expected) << c.template_text;
    // The expanded text is allocated with malloc and belongs to the caller.
    free(out);
  }
}

TEST(RegSubParse, ColonIsGroupTen) {
  SubMatch m("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij");
  ASSERT_NE(m.match, nullptr);
  VariableMap vars;
  // The group number is one byte minus '0'. The colon follows '9' in ASCII, so it gives 10, the
  // last group here.
  char* out = reg_sub_parse(m.match, "$:", vars);
  EXPECT_STREQ(out, "j");
  free(out);
}

struct ReplaceCase {
  const char* pattern;
  // A std::string because some rows hold a NUL byte and give their length.
  std::string text;
  const char* template_text;  // null: remove matches
  std::string expected;
  // The number of replacements that reg_replace returns.
  int count;
};

// An empty match inserts the template and then copies one byte, so that the search moves on. "x*"
// on "abc" matches before each letter and at the end, four times. "X*" on "aXb" matches emptily
// before a, takes the X, then matches emptily before b and at the end, which gives "-a--b-".
const ReplaceCase replace_cases[] = {
    {"X", "aXbXc", "-", "a-b-c", 2},
    {"X", "aXbXc", nullptr, "abc", 2},
    {"x", "aXbXc", "-", "a-b-c", 2},  // caseless
    {"Z", "aXbXc", "-", "aXbXc", 0},
    {"(\\w)X", "aXbXc", "[$1]", "[a][b]c", 2},
    {"X", "aX", "@HOST@", "a127.0.0.1", 1},
    {"^a", "aaa", "-", "---", 3},  // each search starts a new subject
    {"x*", "abc", "-", "-a-b-c-", 4},
    {"X*", "aXb", "-", "-a--b-", 4},
    {"x*", "", "-", "-", 1},
    {"X", std::string("aX\0X", 4), "-", std::string("a-\0X", 4), 1},  // stops at NUL
    {"X", std::string("aZ\0X", 4), "-", std::string("aZ\0X", 4), 0},
};

TEST(RegReplace, ReplacesEveryMatch) {
  for (const ReplaceCase& c : replace_cases) {
    regex_sub_t* expression = reg_sub_compile(c.pattern, REG_SUB_CASELESS);
    ASSERT_NE(expression, nullptr);
    Filebuf buffer;
    fill(buffer, c.text);
    VariableMap vars = {{"HOST", "127.0.0.1"}};
    EXPECT_EQ(reg_replace(&buffer, expression, c.template_text, vars), c.count) << c.pattern;
    EXPECT_EQ(contents(buffer), c.expected) << c.pattern << " on " << c.text;
    reg_sub_free(expression);
  }
}

// ---------------------------------------------------------------------------
// Request variables

struct VariablesCase {
  std::string text;
  std::string expected;
};

// A name may have at most 62 characters; with 63 the text stays as it is. In "@@@URL@" the first
// two signs become one and the third opens the reference. Unlike reg_replace, the expansion goes
// on past a NUL byte: 2 bytes and the 22 of the value make 24.
const VariablesCase variables_cases[] = {
    {"Blocked @URL@ @@user", "Blocked http://127.0.0.1/a?b=1 @user"},
    {"@EMPTY@|@ABSENT@|", "||"},
    {"@URL@@URL@", "http://127.0.0.1/a?b=1http://127.0.0.1/a?b=1"},
    {"mail admin@example.com now", "mail admin@example.com now"},  // no closing at sign
    {"trailing @", "trailing @"},
    {"@@@URL@", "@http://127.0.0.1/a?b=1"},
    {"@" + std::string(62, 'N') + "@", "long"},  // longest name
    {"@" + std::string(63, 'M') + "@", "@" + std::string(63, 'M') + "@"},  // out of reach
    {"", ""},
    {std::string("a\0@URL@", 7), std::string("a\0http://127.0.0.1/a?b=1", 24)},
};

TEST(VariablesParse, SubstitutesReferences) {
  for (const VariablesCase& c : variables_cases) {
    // Built anew for each case, because expanding an absent name adds it to the map.
    VariableMap vars = {{"URL", "http://127.0.0.1/a?b=1"},
                        {"EMPTY", ""},
                        {std::string(62, 'N'), "long"}};
    Filebuf buffer;
    fill(buffer, c.text);
    variables_parse(vars, &buffer);
    EXPECT_EQ(contents(buffer), c.expected) << c.text;
  }
}

TEST(VariablesParse, AbsentNamesAreEnteredEmpty) {
  VariableMap vars;
  Filebuf buffer;
  fill(buffer, "[@FILTER@] mail a@b.c");
  variables_parse(vars, &buffer);
  EXPECT_EQ(contents(buffer), "[] mail a@b.c");
  // Comparing the whole map shows that the lone at sign in the address added no name.
  EXPECT_EQ(vars, (VariableMap{{"FILTER", ""}}));
}

TEST(VariablesParse, ValuesAreCutAt8191Bytes) {
  VariableMap vars = {{"BIG", std::string(10000, 'v')}};
  Filebuf buffer;
  fill(buffer, "<@BIG@>");
  variables_parse(vars, &buffer);
  // The closing bracket shows that the text after a shortened value is kept.
  EXPECT_EQ(contents(buffer), "<" + std::string(8191, 'v') + ">");
}

TEST(VariablesParse, HtmlPagesGetEscapedValuesAndMimeStays) {
  VariableMap vars = {{"URL", "http://127.0.0.1/?a=<script>&b=\"x\"'"}};
  Filebuf raw, page;
  fill(raw, "@URL@");
  fill(page, "<p>@URL@</p>");
  page.mime = strdup("text/html");
  variables_parse(vars, &raw);
  // The third argument turns on escaping of inserted values. The page's own p tags stay as they
  // are, and raw, parsed without the argument, gets the value unchanged.
  variables_parse(vars, &page, true);
  EXPECT_EQ(contents(raw), "http://127.0.0.1/?a=<script>&b=\"x\"'");
  EXPECT_EQ(contents(page),
            "<p>http://127.0.0.1/?a=&lt;script&gt;&amp;b=&quot;x&quot;&#39;</p>");
  EXPECT_STREQ(page.mime, "text/html");
}

}  // namespace
