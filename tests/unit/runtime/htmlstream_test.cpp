#include "runtime/htmlstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
// without either as "?", children in parentheses after their parent; with
// `depths`, a depth other than 0 in braces after its node, so that a change
// in where a closing tag's search stops (and so in the depths it records)
// shows.
std::string tree_string(const htmlstream_node* node, bool depths = false) {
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
    if (depths && node->depth != 0)
      s += "{" + std::to_string(node->depth) + "}";
    if (node->child != nullptr)
      s += "(" + tree_string(node->child, depths) + ")";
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

// ---------------------------------------------------------------------------
// Closing tags: the same nodes whatever way the start tag is found, and a
// bounded cost per closing tag on pages built to make the search long.

namespace {

// FNV-1a: a digest that is the same on every platform, for pages whose
// trees are too large to write out.
uint64_t digest(const std::string& s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

struct Shape {
  std::string tree;
  int current_depth = -1;
};

// Parses html in pieces of `piece` bytes (0: whole) and flushes.
Shape shape_of(const std::string& html, size_t piece = 0) {
  HTMLStream s;
  const size_t step = piece == 0 ? html.size() : piece;
  for (size_t at = 0; at < html.size(); at += step)
    s.Add(html.data() + at, std::min(step, html.size() - at));
  s.Add(nullptr, 0);
  Shape shape;
  shape.tree = tree_string(s.root, true);
  shape.current_depth = s.current != nullptr ? s.current->depth : -1;
  return shape;
}

std::string repeat(const std::string& unit, int n) {
  std::string s;
  s.reserve(unit.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    s += unit;
  return s;
}

std::string numbered(const char* before, int n, const char* after) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += before + std::to_string(i) + after;
  return s;
}

// Tag soup from a fixed seed: start and closing tags of a few names that
// begin one another, text, comments and stray bytes.
std::string soup(unsigned seed, int tokens) {
  static const char* const kPieces[] = {
      "<b>", "<br>", "<body>", "<B>", "</b>", "</br>", "</body>", "<div>", "</div>", "</d>",
      "<p>", "</p>", "</P>", "<a href=x>", "</a>", "</>", "<>", "text ", "<!-- c -->",
      "<li>", "</li>", "</l>", "<ul>", "</ul>", " ", "<", ">", "</ b>", "<x y=\"<z>\">"};
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < tokens; i++)
    s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
  return s;
}

std::string document(int items) {
  return "<html><head><title>Index</title></head><body><div id=main><h1>List</h1><ul>" +
         numbered("<li><a href=\"/item/", items, "\">item</a></li>\n") +
         "</ul><table>" + repeat("<tr><td>a</td><td><b>b</b><br></td></tr>", items / 10) +
         "</table><p>one<p>two<p>three</div></body></html>\n";
}

}  // namespace

TEST(HTMLStreamClosingTags, WellFormedPagesKeepTheirNodes) {
  const struct {
    std::string html;
    const char* tree;
  } cases[] = {
      {"<html><body><p>a<b>b</b>c</p></body></html>", "[html]{3}([body]{2}([p],'ac'{1}([b],'b')))"},
      {"<ul><li>1</li><li>2</li><li>3</li></ul>", "[ul]{1}([li],'1'),[li],'2'{1}([li],'3')"},
      {"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "[table]{2}([tr]{1}([td],'1'),[td],'2'),[tr]{1}([td],'3')"},
      {"<b>x<br>y<body>z</b>w", "[b],'x',[br],'yw'{1}([body],'z')"},
      {"<div><p>one<p>two</div>three", "[div],[p],'one',[p],'twothree'"},
      {"<DIV><Span>a</SPAN></div>", "[DIV]{1}([Span],'a')"},
      {"<a href=1>x</a><a href=2>y</a></>", "[a href=1],'x'{1}([a href=2],'y')"},
      {"<x><y></y><y><z>1</y></y>", "[x]{1}([y]),[y],[z],'1'"},
      {nested(3), "[div]{2}([div]{1}([div]))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(shape_of(c.html).tree, c.tree);
  }
}

// Pages too large to write out: their trees' digests, taken with the
// search that walked back through every open tag.
TEST(HTMLStreamClosingTags, LargePagesKeepTheirNodes) {
  const struct {
    const char* name;
    std::string html;
    uint64_t digest;
    int current_depth;
  } cases[] = {
      {"document", document(3000), 18323678610694058684ULL, 3},
      {"nested past the limit", nested(200), 3335052444499862871ULL, 65},
      {"soup 1", soup(1, 20000), 18352970619595688632ULL, 1},
      {"soup 2", soup(2, 20000), 13588229821830581755ULL, 0},
      {"soup 3", soup(3, 5000), 1453146677139183247ULL, 0},
      {"open a, close b", repeat("<a>", 5000) + repeat("</b>", 5000), 9751106656040278843ULL, 0},
      {"names beginning one another",
       numbered("<a", 3000, ">") + repeat("</a>", 3000), 10768877752919779177ULL, 65},
      {"adopter taken", "<x><y></y><y>" + repeat("<a>", 3000) + repeat("</y>", 3000), 17982032315008176977ULL, 0},
      {"deep then long", nested(100) + repeat("<p>", 3000) + repeat("</div>", 3000), 889584260875630159ULL, 0},
      {"empty closing names", repeat("<a>t", 3000) + repeat("</>", 3000), 6814135731826975375ULL, 65},
      {"soup 4", soup(4, 60000), 7805543903853804261ULL, 1},
      {"soup 5 deep", repeat("<div><b>", 40) + soup(5, 20000) + repeat("</div>", 50), 3959383033849992619ULL, 0},
      {"40,000 a then 40,000 b", repeat("<a>", 40000) + repeat("</b>", 40000), 9256093858629762923ULL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape whole = shape_of(c.html);
    EXPECT_EQ(digest(whole.tree), c.digest);
    EXPECT_EQ(whole.current_depth, c.current_depth);
    // Fed in pieces, the page gives the same tree.
    EXPECT_EQ(shape_of(c.html, 1000).tree, whole.tree);
  }
}
