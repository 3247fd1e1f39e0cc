// Incremental HTML tag parser.
#include "runtime/htmlstream.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/filebuf.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/strings.h"

namespace {

// Deeper nesting is refused so that a hostile page cannot grow the tree (and
// the walks over it) without bound.
constexpr int kNestingLimit = 64;
constexpr int kCallbackBuckets = 16;
// Bytes that must follow a '<' before it is judged to begin a comment or not.
constexpr size_t kCommentLookahead = 4;

struct CallbackEntry {
  htmlstream_callback function;
  void* data;
};

template <typename T>
T* alloc_zeroed() {
  T* p = static_cast<T*>(xmalloc(sizeof(T)));
  if (p == nullptr)
    FATAL_ALLOC(sizeof(T));
  return p;
}

char* copy_bytes(const char* s, size_t n) {
  char* copy = xstrndup(s, n);
  if (copy == nullptr)
    FATAL_ALLOC(n + 1);
  return copy;
}

unsigned char fold(char c) {
  return static_cast<unsigned char>(tolower(static_cast<unsigned char>(c)));
}

bool ends_token(char c) {
  return c == ' ' || c == '=' || c == '>';
}

// Splits the bytes after the '<' into tokens: ' ', '=' and '>' end a token
// outside double quotes; a double quote opens a run in which they are plain
// bytes, and the next double quote ends the token. A token that begins with
// the opening quote leaves it out; the closing quote is never kept.
std::vector<std::string> tag_tokens(const char* text, size_t length) {
  std::vector<std::string> tokens;
  std::string token;
  bool in_token = false;
  bool quoted = false;
  auto finish = [&]() {
    tokens.push_back(token);
    token.clear();
    in_token = false;
    quoted = false;
  };
  for (size_t i = 1; i < length; i++) {
    const char c = text[i];
    if (quoted) {
      if (c == '"')
        finish();
      else
        token += c;
    } else if (c == '"') {
      if (in_token)
        token += c;
      in_token = true;
      quoted = true;
    } else if (ends_token(c)) {
      if (in_token)
        finish();
    } else {
      token += c;
      in_token = true;
    }
  }
  if (in_token)
    finish();
  return tokens;
}

}  // namespace

// ---------------------------------------------------------------------------
// The open chain

// The chain from the root to `current` along the next links is the only
// part of the tree that ever changes: a new node is linked at its end, and
// an adoption cuts off its end and hangs it under the node in front of it,
// which becomes the end. A closing tag looks back along this chain for the
// last tag whose name begins with its own name, stopping at a node deeper
// than the nesting limit, and needs the greatest depth it passed. Walking
// the chain for that makes a page cost the square of its open tags; these
// indexes answer each question in steps bounded by the closing name's
// length and the nesting limit.
class HTMLStream::OpenChain {
 public:
  static constexpr size_t NONE = SIZE_MAX;

  OpenChain() : trie_last_(1, NO_ENTRY) {}

  size_t size() const { return nodes_.size(); }
  htmlstream_node* at(size_t position) const { return nodes_[position]; }

  // The node is linked at the end of the chain, with depth 0.
  void push(htmlstream_node* node) {
    const auto position = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(node);
    first_entry_.push_back(static_cast<uint32_t>(entries_.size()));
    if (node->tag == nullptr)
      return;
    // Every prefix of the name, the empty one included, lists the tag.
    uint32_t trie_node = 0;
    entry_add(trie_node, position);
    for (const char* p = node->tag->name; *p != '\0'; p++) {
      trie_node = child_make(trie_node, fold(*p));
      entry_add(trie_node, position);
    }
  }

  // The nodes from `from` to the end leave the chain.
  void cut(size_t from) {
    for (size_t position = nodes_.size(); position-- > from;) {
      for (size_t e = entries_.size(); e-- > first_entry_[position];)
        trie_last_[entries_[e].trie_node] = entries_[e].prev;
      entries_.resize(first_entry_[position]);
    }
    nodes_.resize(from);
    first_entry_.resize(from);
    for (std::vector<uint32_t>& positions : at_least_)
      while (!positions.empty() && positions.back() >= from)
        positions.pop_back();
  }

  // The last node of the chain has been given its depth: a node's depth is
  // set once, when it adopts, and it is the last node then.
  void last_depth_set(int depth) {
    const auto position = static_cast<uint32_t>(nodes_.size() - 1);
    const int top = depth < DEPTHS ? depth : DEPTHS - 1;
    for (int d = 1; d <= top; d++)
      at_least_[d].push_back(position);
  }

  // The last position holding a tag whose name begins with the `length`
  // bytes of name, compared ignoring case.
  size_t find(const char* name, size_t length) const {
    uint32_t trie_node = 0;
    for (size_t i = 0; i < length; i++) {
      const auto edge = trie_edges_.find(edge_key(trie_node, fold(name[i])));
      if (edge == trie_edges_.end())
        return NONE;
      trie_node = edge->second;
    }
    const uint32_t e = trie_last_[trie_node];
    return e == NO_ENTRY ? NONE : entries_[e].position;
  }

  // The last position whose depth is over the limit.
  size_t deeper_than_limit() const {
    const std::vector<uint32_t>& positions = at_least_[kNestingLimit + 1];
    return positions.empty() ? NONE : positions.back();
  }

  // The greatest depth from `from` to the end of the chain, when none of
  // those nodes is deeper than the limit.
  int deepest_from(size_t from) const {
    for (int d = kNestingLimit; d >= 1; d--)
      if (!at_least_[d].empty() && at_least_[d].back() >= from)
        return d;
    return 0;
  }

 private:
  static constexpr uint32_t NO_ENTRY = UINT32_MAX;
  // Depths run from 0 to one more than the limit: an adoption takes one
  // more than the greatest depth it passed, and it passes none over the
  // limit.
  static constexpr int DEPTHS = kNestingLimit + 2;

  // One tag listed under one prefix of its name.
  struct Entry {
    uint32_t prev;       // the entry listed under the prefix before it
    uint32_t position;   // the tag's place in the chain
    uint32_t trie_node;  // the prefix
  };

  static uint64_t edge_key(uint32_t trie_node, unsigned char byte) {
    return static_cast<uint64_t>(trie_node) << 8 | byte;
  }

  uint32_t child_make(uint32_t trie_node, unsigned char byte) {
    const auto made = trie_edges_.try_emplace(edge_key(trie_node, byte),
                                              static_cast<uint32_t>(trie_last_.size()));
    if (made.second)
      trie_last_.push_back(NO_ENTRY);
    return made.first->second;
  }

  void entry_add(uint32_t trie_node, uint32_t position) {
    entries_.push_back({trie_last_[trie_node], position, trie_node});
    trie_last_[trie_node] = static_cast<uint32_t>(entries_.size() - 1);
  }

  std::vector<htmlstream_node*> nodes_;  // the chain, root first
  std::vector<uint32_t> first_entry_;    // by position: its first entry
  // The lower-cased names of every tag seen, as a trie: node 0 is the
  // empty prefix. Each prefix knows the last entry listed under it.
  std::unordered_map<uint64_t, uint32_t> trie_edges_;
  std::vector<uint32_t> trie_last_;
  std::vector<Entry> entries_;
  // By depth d: the positions of the chain whose depth is at least d, in
  // chain order.
  std::array<std::vector<uint32_t>, DEPTHS> at_least_;
};

htmlstream_tag* htmlstream_tag_parse(const char* text, size_t length) {
  if (text == nullptr || length < 2)
    return nullptr;
  const std::vector<std::string> tokens = tag_tokens(text, length);
  if (tokens.empty() || tokens[0].empty())
    return nullptr;

  auto* tag = alloc_zeroed<htmlstream_tag>();
  tag->name = copy_bytes(tokens[0].data(), tokens[0].size());
  htmlstream_attr** tail = &tag->attributes;
  // Tokens pair up as name and value; a last unpaired one is dropped.
  for (size_t i = 1; i + 1 < tokens.size(); i += 2) {
    auto* attr = alloc_zeroed<htmlstream_attr>();
    attr->name = copy_bytes(tokens[i].data(), tokens[i].size());
    attr->value = copy_bytes(tokens[i + 1].data(), tokens[i + 1].size());
    *tail = attr;
    tail = &attr->next;
  }
  return tag;
}

void htmlstream_tag_free(htmlstream_tag* tag) {
  if (tag == nullptr)
    return;
  htmlstream_attr* attr = tag->attributes;
  while (attr != nullptr) {
    htmlstream_attr* next = attr->next;
    free(attr->name);
    free(attr->value);
    free(attr);
    attr = next;
  }
  free(tag->name);
  free(tag);
}

void htmlstream_tree_free(htmlstream_node* node) {
  // Sibling chains can be as long as the page; walk them, and keep the
  // chains of children still to free on a stack of our own.
  std::vector<htmlstream_node*> chains;
  if (node != nullptr)
    chains.push_back(node);
  while (!chains.empty()) {
    htmlstream_node* n = chains.back();
    chains.pop_back();
    while (n != nullptr) {
      htmlstream_node* next = n->next;
      if (n->child != nullptr)
        chains.push_back(n->child);
      free(n->text);
      htmlstream_tag_free(n->tag);
      free(n);
      n = next;
    }
  }
}

HTMLStream::HTMLStream() : buffer(new Filebuf), chain_(std::make_unique<OpenChain>()) {}

HTMLStream::~HTMLStream() {
  if (callbacks != nullptr)
    hash_destroy(callbacks);
  htmlstream_tree_free(root);
  delete buffer;
}

int HTMLStream::Callback(const char* name, htmlstream_callback function,
                         void* data) {
  ASSERT(name != nullptr);
  if (callbacks == nullptr)
    callbacks = hash_create(kCallbackBuckets);
  if (hash_search(callbacks, name) != nullptr)
    return 0;
  auto* entry = alloc_zeroed<CallbackEntry>();
  entry->function = function;
  entry->data = data;
  hash_insert(callbacks, name, entry);
  return 1;
}

ssize_t HTMLStream::Add(const char* bytes, size_t length) {
  const bool flush = bytes == nullptr;
  if (!flush && length > 0)
    buffer->Add(bytes, length);
  warned_ = false;
  const auto size = static_cast<ssize_t>(buffer->size);
  return scan(flush) ? size : size - 4;
}

// Scanning goes on from where the previous Add stopped, not from the marker:
// the bytes in between were already judged, and looking at them again could
// end a comment that is still open at a "->" written before it. Returns
// false when it stopped at a '<' that needs more bytes.
bool HTMLStream::scan(bool flush) {
  const size_t size = buffer->size;
  for (size_t i = resume_; i < size; i++) {
    const char* data = buffer->data;
    const char c = data[i];
    if (in_comment) {
      if (c == '>' && i > 0 && data[i - 1] == '-')
        in_comment = 0;
    } else if (c == '>' && marked_ && data[pos] == '<') {
      tag_end(i);
      set_marker(i);
    } else if (c == '<') {
      const size_t following = size - i - 1;
      // Once the document has ended no more bytes will come to decide, so
      // the flush takes a '<' near the end for what it can be.
      if (following < kCommentLookahead && !flush) {
        resume_ = i;
        return false;
      }
      if (following >= kCommentLookahead && memcmp(data + i, "<!--", 4) == 0) {
        in_comment = 1;
      } else {
        text_run(i);
        set_marker(i);
      }
    } else if (i == size - 1) {
      // The last byte ends the trailing text only at the flush; until then
      // it is looked at again with the bytes that follow it.
      if (!flush) {
        resume_ = i;
        return true;
      }
      text_run(size);
      set_marker(i);
    }
  }
  resume_ = size;
  return true;
}

void HTMLStream::set_marker(size_t at) {
  pos = at;
  marked_ = true;
}

// The text from the byte after the marker (the first byte when there is no
// marker yet) up to end, exclusive; comments inside it are kept as written.
void HTMLStream::text_run(size_t end) {
  const size_t start = marked_ ? pos + 1 : 0;
  if (end <= start)
    return;
  const char* text = buffer->data + start;
  const size_t length = end - start;
  if (isempty(text, length))
    return;
  if (current != nullptr && current->text != nullptr) {
    char* piece = copy_bytes(text, length);
    current->text = string_append(current->text, piece);
    free(piece);
    return;
  }
  auto* node = alloc_zeroed<htmlstream_node>();
  node->text = copy_bytes(text, length);
  append(node);
}

// A tag from the marker's '<' to the '>' at end.
void HTMLStream::tag_end(size_t end) {
  const char* text = buffer->data + pos;
  const size_t length = end - pos + 1;
  if (text[1] == '/') {
    closing_tag(text + 2, length - 3);
    return;
  }
  auto* node = alloc_zeroed<htmlstream_node>();
  node->tag = htmlstream_tag_parse(text, length);
  append(node);
  if (node->tag == nullptr || callbacks == nullptr)
    return;
  HASH_NODE* registered = hash_search(callbacks, node->tag->name);
  if (registered != nullptr) {
    const auto* entry = static_cast<CallbackEntry*>(registered->data);
    entry->function(this, node, entry->data);
  }
}

// Looks back for the start tag that a closing tag names. The node in front
// of that start tag adopts it and every node after it, so the start tag's
// content ends up beside it, under its predecessor. A node deeper than the
// nesting limit met on the way back, the start tag included, stops the
// search.
void HTMLStream::closing_tag(const char* name, size_t length) {
  const size_t start = chain_->find(name, length);
  const size_t deep = chain_->deeper_than_limit();
  if (deep != OpenChain::NONE && (start == OpenChain::NONE || deep >= start)) {
    if (!warned_)
      putlog(LOG_WARNING, "HTML nesting limit %d reached", kNestingLimit);
    warned_ = true;
    return;
  }
  if (start == OpenChain::NONE || start == 0)
    return;
  htmlstream_node* adopter = chain_->at(start - 1);
  if (adopter->child != nullptr)
    return;
  const int deepest = chain_->deepest_from(start);
  htmlstream_node* first = chain_->at(start);
  adopter->child = first;
  first->prev = nullptr;
  first->parent = adopter;
  adopter->next = nullptr;
  adopter->depth = deepest + 1;
  current = adopter;
  chain_->cut(start);
  chain_->last_depth_set(adopter->depth);
}

void HTMLStream::append(htmlstream_node* node) {
  node->prev = current;
  if (current != nullptr)
    current->next = node;
  else
    root = node;
  current = node;
  chain_->push(node);
}
