#include "runtime/htmlstream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/filebuf.h"
#include "runtime/global.h"
#include "runtime/log.h"

namespace {

std::string tag_string(const htmlstream_tag* tag) {
  std::string s = tag->name;
  for (const htmlstream_attr* a = tag->attributes; a != nullptr; a = a->next)
    s += std::string(" ") + a->name + "=" + a->value;
  return s;
}

// The tree written out: text nodes quoted, tag nodes in brackets, a node
// without either as "?", children in parentheses after their parent.
std::string tree_string(const htmlstream_node* node) {
  std::string s;
  for (; node != nullptr; node = node->next) {
    if (!s.empty())
      s += ",";
    if (node->text != nullptr)
      s += "'" + std::string(node->text) + "'";
    else if (node->tag != nullptr)
      s += "[" + tag_string(node->tag) + "]";
    else
      s += "?";
    if (node->child != nullptr)
      s += "(" + tree_string(node->child) + ")";
  }
  return s;
}

// Records every callback as the tag it was called for.
struct Recorder {
  std::vector<std::string> calls;
  HTMLStream* stream = nullptr;
  bool saw_wrong_stream = false;
};

int record(HTMLStream* stream, htmlstream_node* node, void* data) {
  auto* r = static_cast<Recorder*>(data);
  if (stream != r->stream || stream->current != node)
    r->saw_wrong_stream = true;
  r->calls.push_back(tag_string(node->tag));
  return 0;
}

struct Parsed {
  std::string tree;
  std::vector<std::string> calls;
};

// Parses html cut at the given offsets, then flushes.
Parsed parse(const std::string& html, const std::vector<size_t>& cuts,
             const std::vector<const char*>& tags = {"a", "img", "A"}) {
  HTMLStream stream;
  Recorder r;
  r.stream = &stream;
  for (const char* t : tags)
    stream.Callback(t, record, &r);
  size_t from = 0;
  for (size_t cut : cuts) {
    stream.Add(html.data() + from, cut - from);
    from = cut;
  }
  stream.Add(html.data() + from, html.size() - from);
  stream.Add(nullptr, 0);
  EXPECT_FALSE(r.saw_wrong_stream);
  return {tree_string(stream.root), r.calls};
}

Parsed parse_whole(const std::string& html) {
  return parse(html, {});
}

TEST(HTMLStreamTest, TagSplitAcrossFeeds) {
  const Parsed p = parse("<a href=x.html>", {8});
  EXPECT_EQ(p.tree, "[a href=x.html]");
  EXPECT_EQ(p.calls, std::vector<std::string>{"a href=x.html"});
}

TEST(HTMLStreamTest, Trees) {
  const struct {
    const char* html;
    const char* tree;
  } cases[] = {
      {"<img src=\"a b.png\">", "[img src=a b.png]"},
      {"text", "'text'"},
      {"one<br>two", "'one',[br],'two'"},
      // White space between tags gives no node.
      {"<p> \n\t <b>\r\n<i>", "[p],[b],[i]"},
      // A stray '<' joins the text runs around it and is lost.
      {"<p>x < y<i>", "[p],'x  y',[i]"},
      {"a<b<c<d>", "'abc',[d]"},
      // Comments stay in the text around them and hide the tags inside.
      {"x<!-- <a href=y> -->z<p>", "'x<!-- <a href=y> -->z',[p]"},
      {"<!-- c -->tail", "'<!-- c -->tail'"},
      {"<p><!-->after", "[p],'<!-->after'"},
      {"<p><!-- -- > still -->x", "[p],'<!-- -- > still -->x'"},
      // The node before a start tag adopts it and all after it.
      {"<div><p>a</p></div>", "[div]([p],'a')"},
      {"<div><p>a</P></DIV>", "[div]([p],'a')"},
      {"<ul><li>1<li>2</ul>x", "[ul],[li],'1',[li],'2x'"},
      {"<body><ul><li>1</li></ul>x", "[body]([ul]([li],'1')),'x'"},
      // A closing name matches any tag name it begins.
      {"<x><div>a</d>b", "[x]([div],'a'),'b'"},
      // Unmatched closing tags change nothing.
      {"<p>a</q>b", "[p],'ab'"},
      {"</p>", ""},
      {"<p>a</p>", "[p],'a'"},
      // An adopter that already has children adopts no more.
      {"<a><b>1</b><c>2</c>", "[a]([b],'1'),[c],'2'"},
      // Start tags that cannot be parsed give nodes without a tag, and text
      // after them is a node of its own.
      {"<>x", "?,'x'"},
      {"<\"\">x", "?,'x'"},
      // An unfinished tag at the end is text.
      {"<p>x<a href", "[p],'xa href'"},
      {"<p>a>b", "[p],'a>b'"},
      // Short tags right at the end are still parsed at the flush.
      {"x<b>", "'x',[b]"},
      {"<br>", "[br]"},
      {"x<", "'x'"},
      {"x<!--", "'x!--'"},
      // An unterminated comment swallows the rest.
      {"<p>x<!-- never closed <a href=z>", "[p]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(parse_whole(c.html).tree, c.tree);
  }
}

TEST(HTMLStreamTest, AdoptionLinks) {
  HTMLStream s;
  const char html[] = "<div><p>a</p></div>";
  s.Add(html, strlen(html));
  s.Add(nullptr, 0);
  htmlstream_node* div = s.root;
  ASSERT_NE(div, nullptr);
  EXPECT_EQ(s.current, div);
  EXPECT_EQ(div->next, nullptr);
  EXPECT_EQ(div->depth, 1);
  htmlstream_node* p = div->child;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->parent, div);
  EXPECT_EQ(p->prev, nullptr);
  EXPECT_EQ(p->depth, 0);
  ASSERT_NE(p->next, nullptr);
  EXPECT_STREQ(p->next->text, "a");
  EXPECT_EQ(p->next->prev, p);
}

TEST(HTMLStreamTest, CallbacksOnlyForStartTagsOutsideComments) {
  const Parsed p = parse_whole(
      "<A HREF=1><a href=\"2\"></a><!-- <a href=3> --><img src=4><b>");
  EXPECT_EQ(p.calls,
            (std::vector<std::string>{"A HREF=1", "a href=2", "img src=4"}));
}

int count_call(HTMLStream*, htmlstream_node*, void* data) {
  ++*static_cast<int*>(data);
  return 0;
}

TEST(HTMLStreamTest, SecondRegistrationIsRefused) {
  HTMLStream s;
  int first = 0, second = 0;
  EXPECT_EQ(s.Callback("a", count_call, &first), 1);
  EXPECT_EQ(s.Callback("a", count_call, &second), 0);
  EXPECT_EQ(s.Callback("img", count_call, &second), 1);
  const char html[] = "<a href=x><img src=y>";
  s.Add(html, strlen(html));
  s.Add(nullptr, 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(HTMLStreamTest, EmptyStream) {
  HTMLStream s;
  EXPECT_EQ(s.root, nullptr);
  EXPECT_EQ(s.current, nullptr);
  EXPECT_EQ(s.pos, 0u);
  EXPECT_EQ(s.in_comment, 0);
  EXPECT_EQ(s.buffer->size, 0u);
  EXPECT_EQ(s.Add(nullptr, 0), 0);
  EXPECT_EQ(s.root, nullptr);
}

TEST(HTMLStreamTest, WaitsForBytesAfterALateLessThan) {
  HTMLStream s;
  EXPECT_EQ(s.Add("ab<p", 4), 0);  // the size less 4
  EXPECT_EQ(s.root, nullptr);
  EXPECT_EQ(s.Add(">cdef", 5), 9);
  EXPECT_EQ(tree_string(s.root), "'ab',[p]");
  EXPECT_EQ(s.Add(nullptr, 0), 9);
  EXPECT_EQ(tree_string(s.root), "'ab',[p],'cdef'");
}

TEST(HTMLStreamTest, FlushKeepsTrailingText) {
  HTMLStream s;
  s.Add("<p>last words", 13);
  EXPECT_EQ(tree_string(s.root), "[p]");
  s.Add(nullptr, 0);
  EXPECT_EQ(tree_string(s.root), "[p],'last words'");
  s.Add(nullptr, 0);
  EXPECT_EQ(tree_string(s.root), "[p],'last words'");
}

TEST(HTMLStreamTest, TextAfterCommentSplitAcrossFeeds) {
  // The "->" in front of the comment must not close it when the next piece
  // arrives.
  const std::string html = "<p>x->y<!-- <a href=hidden> -->z";
  const Parsed whole = parse_whole(html);
  EXPECT_TRUE(whole.calls.empty());
  for (size_t cut = 1; cut < html.size(); cut++) {
    SCOPED_TRACE(cut);
    const Parsed split = parse(html, {cut});
    EXPECT_EQ(split.tree, whole.tree);
    EXPECT_EQ(split.calls, whole.calls);
  }
}

class HTMLStreamLogTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = global.logbuffer;
    ring_ = logbuffer_new(1000);
    global.logbuffer = ring_;
  }
  void TearDown() override {
    global.logbuffer = saved_;
    logbuffer_clear(ring_);
    pthread_rwlock_destroy(&ring_->lock);
    free(ring_);
  }
  int warnings() const {
    int n = 0;
    for (LOGBUFFER_LIST* e = ring_->newest; e != nullptr; e = e->older)
      if (strstr(e->text, "HTML nesting limit 64 reached") != nullptr)
        n++;
    return n;
  }
  LOGBUFFER* ring_ = nullptr;
  LOGBUFFER* saved_ = nullptr;
};

std::string nested(int n) {
  std::string html;
  for (int i = 0; i < n; i++)
    html += "<div>";
  for (int i = 0; i < n; i++)
    html += "</div>";
  return html;
}

TEST_F(HTMLStreamLogTest, NestingLimitWarnsOncePerAdd) {
  const std::string html = nested(70);
  HTMLStream s;
  s.Add(html.data(), html.size());
  EXPECT_EQ(warnings(), 1);
  s.Add("</div></div>", 12);
  EXPECT_EQ(warnings(), 2);
  s.Add(nullptr, 0);
  EXPECT_EQ(warnings(), 2);
  EXPECT_LE(s.current->depth, 65);
}

TEST_F(HTMLStreamLogTest, ShallowNestingDoesNotWarn) {
  const std::string html = nested(60);
  HTMLStream s;
  s.Add(html.data(), html.size());
  s.Add(nullptr, 0);
  EXPECT_EQ(warnings(), 0);
}

TEST(HTMLStreamTagParseTest, Tokens) {
  const struct {
    std::string text;
    const char* tag;  // nullptr: no tag
  } cases[] = {
      {"<a href=x.html>", "a href=x.html"},
      {"<a href=\"x y\" title=\"t\">", "a href=x y title=t"},
      {"<a  href = \"x\" >", "a href=x"},
      {"<img alt=\"\" src=i.png>", "img alt= src=i.png"},
      {"<a b c>", "a b=c"},
      {"<a b c d>", "a b=c"},  // unpaired last dropped
      {"<input checked name=q>", "input checked=name"},
      {"<a href='x y'>", "a href='x"},  // single quotes are data
      {"<a\thref=x>", "a\thref"},       // so are tabs
      {"<a x\"b c\"d>", "a x\"b c=d"},  // quote inside a token
      {"<a title=\"x>", "a title=x>"},  // quote left open
      {"<a title=\"a=b>c\">", "a title=a=b>c"},
      {"<BR/>", "BR/"},
      {"<!DOCTYPE html>", "!DOCTYPE"},
      {"<a", "a"},
      {"<>", nullptr},
      {"<", nullptr},
      {"", nullptr},
      {"< >", nullptr},
      {"<\"\" a=b>", nullptr},
      {"<=x>", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    htmlstream_tag* tag = htmlstream_tag_parse(c.text.data(), c.text.size());
    if (c.tag == nullptr) {
      EXPECT_EQ(tag, nullptr);
    } else {
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(tag_string(tag), c.tag);
    }
    htmlstream_tag_free(tag);
  }
  EXPECT_EQ(htmlstream_tag_parse(nullptr, 5), nullptr);
}

TEST(HTMLStreamTest, FreesLongSiblingChains) {
  HTMLStream s;
  std::string html;
  for (int i = 0; i < 20000; i++)
    html += "<li>item ";
  s.Add(html.data(), html.size());
  s.Add(nullptr, 0);
  EXPECT_NE(s.current, nullptr);
}

// The pieces a body arrives in must not change what the parser sees.
const char* const kDocuments[] = {
    "<html><head><title>T</title></head><body>\n<p>Hello <a href=\"/x y\">"
    "link</a> and <img src=i.png alt=\"a > b\">.</p>\n<!-- <a href=no> -->"
    "<ul><li>1</li><li>2</li></ul></body></html>\n",
    "plain < text > with <!- not a comment -> and <!--- odd --->tail<a",
    "<a href=1><a href=2></a></a><A HREF=3><br><hr/>trailing",
    "<<<>>><!--<!----><a x=\"\" y=z>\"<\"</a>",
    "a->b<!-- x --><!-- y -->c<!--",
};

TEST(HTMLStreamTest, SamePiecesWholeByteByByteAndRandom) {
  std::mt19937 rng(42);
  for (const char* doc : kDocuments) {
    const std::string html = doc;
    SCOPED_TRACE(html);
    const Parsed whole = parse_whole(html);
    std::vector<size_t> every;
    for (size_t i = 1; i < html.size(); i++)
      every.push_back(i);
    const Parsed bytewise = parse(html, every);
    EXPECT_EQ(bytewise.tree, whole.tree);
    EXPECT_EQ(bytewise.calls, whole.calls);
    for (int round = 0; round < 50; round++) {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < html.size(); i++)
        if (rng() % 5 == 0)
          cuts.push_back(i);
      const Parsed split = parse(html, cuts);
      ASSERT_EQ(split.tree, whole.tree);
      ASSERT_EQ(split.calls, whole.calls);
    }
  }
}

// Random bytes, rich in the characters the parser looks at, in random
// pieces: nothing may crash (the sanitizer build watches the memory), and
// the pieces must not matter.
TEST(HTMLStreamTest, RandomInput) {
  const std::string kChars = "<<>>!--/\"= aAbp\n\t\x01\x80\xff";
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    std::string html(rng() % 200, '\0');
    for (char& c : html)
      c = rng() % 16 == 0 ? static_cast<char>(rng())
                          : kChars[rng() % kChars.size()];
    std::vector<size_t> cuts;
    for (size_t i = 1; i < html.size(); i++)
      if (rng() % 3 == 0)
        cuts.push_back(i);
    const Parsed whole = parse_whole(html);
    const Parsed split = parse(html, cuts);
    ASSERT_EQ(split.tree, whole.tree) << testing::PrintToString(html);
    ASSERT_EQ(split.calls, whole.calls) << testing::PrintToString(html);
  }
}

}  // namespace
