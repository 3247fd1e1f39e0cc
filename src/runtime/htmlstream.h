// Incremental HTML tag parser.
//
// Response bodies arrive in pieces, so the stream keeps every byte fed so
// far and turns text runs and tags into nodes as soon as they are complete,
// calling a registered function for each start tag whose name has one (the
// prefetcher's link finder). The node tree is only as good as the HTML: a
// closing tag moves its start tag, with every node after it, under the node
// in front of the start tag, and malformed input changes nothing rather than
// failing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

class Filebuf;
struct HASH_TABLE;

// One attribute; the value without its double quotes.
struct htmlstream_attr {
  htmlstream_attr* next;
  char* name;
  char* value;
};

struct htmlstream_tag {
  char* name;                   // as written, not lower-cased
  htmlstream_attr* attributes;  // in source order
};

// A node holds a text or a tag; a start tag that could not be parsed gives a
// node with neither. Only the first node of a chain of children has a
// parent.
struct htmlstream_node {
  htmlstream_node* parent;
  htmlstream_node* prev;
  htmlstream_node* next;
  htmlstream_node* child;
  int depth;
  char* text;
  htmlstream_tag* tag;
};

class HTMLStream;
// Called inside HTMLStream::Add with the new tag node; the result is not
// used. It must not feed the stream it is called from.
typedef int (*htmlstream_callback)(HTMLStream* stream, htmlstream_node* node,
                                   void* data);

class HTMLStream {
 public:
  HTMLStream();
  ~HTMLStream();
  HTMLStream(const HTMLStream&) = delete;
  HTMLStream& operator=(const HTMLStream&) = delete;

  // Registers function for start tags named name (looked up with the hash
  // table's rules: case-blind compare, case-sensitive bucket, so register
  // names in the case the pages use). 0 when the name already has one,
  // which is kept.
  int Callback(const char* name, htmlstream_callback function, void* data);

  // Appends length bytes and parses what they complete; null bytes flush,
  // turning the trailing text into a node at the end of the document.
  // Returns the buffer's size, or the size less 4 when parsing stopped at a
  // '<' too close to the end to tell whether a comment begins.
  ssize_t Add(const char* bytes, size_t length);

  HASH_TABLE* callbacks = nullptr;     // tag name -> {function, data}
  htmlstream_node* current = nullptr;  // the node added or adopted last
  size_t pos = 0;      // the marker: the last '<' or '>' handled
  int in_comment = 0;  // inside "<!--" until a '>' that follows a '-'
  Filebuf* buffer;     // every byte fed so far
  htmlstream_node* root = nullptr;

 private:
  class OpenChain;

  bool scan(bool flush);
  void set_marker(size_t at);
  void text_run(size_t end);
  void tag_end(size_t end);
  void closing_tag(const char* name, size_t length);
  void append(htmlstream_node* node);

  // The nodes a closing tag searches, from `current` back along the prev
  // links, indexed so that the search does not walk them.
  std::unique_ptr<OpenChain> chain_;
  bool marked_ = false;  // pos has been set at least once
  size_t resume_ = 0;    // first byte the next Add examines
  bool warned_ = false;  // nesting limit already logged in this Add
};

// Parses the text of one tag, '<' to '>' inclusive; null for fewer than two
// bytes or a tag without a name.
htmlstream_tag* htmlstream_tag_parse(const char* text, size_t length);
void htmlstream_tag_free(htmlstream_tag* tag);
// Frees node with the nodes after it and all their children.
void htmlstream_tree_free(htmlstream_node* node);
