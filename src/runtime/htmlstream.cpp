// Incremental HTML tag parser.
#include "runtime/htmlstream.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Whether name starts with the first length bytes of prefix, ignoring case.
bool begins_with_nocase(const char* name, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (name[i] == '\0' || tolower(static_cast<unsigned char>(name[i])) !=
                               tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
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

HTMLStream::HTMLStream() : buffer(new Filebuf) {}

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
// content ends up beside it, under its predecessor.
void HTMLStream::closing_tag(const char* name, size_t length) {
  int deepest = 0;
  htmlstream_node* start = current;
  for (; start != nullptr; start = start->prev) {
    if (start->depth > kNestingLimit) {
      if (!warned_)
        putlog(LOG_WARNING, "HTML nesting limit %d reached", kNestingLimit);
      warned_ = true;
      return;
    }
    if (start->depth > deepest)
      deepest = start->depth;
    if (start->tag != nullptr &&
        begins_with_nocase(start->tag->name, name, length))
      break;
  }
  if (start == nullptr)
    return;
  htmlstream_node* adopter = start->prev;
  if (adopter == nullptr || adopter->child != nullptr)
    return;
  adopter->child = start;
  start->prev = nullptr;
  start->parent = adopter;
  adopter->next = nullptr;
  adopter->depth = deepest + 1;
  current = adopter;
}

void HTMLStream::append(htmlstream_node* node) {
  node->prev = current;
  if (current != nullptr)
    current->next = node;
  else
    root = node;
  current = node;
}
