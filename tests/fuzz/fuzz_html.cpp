// The incremental HTML tag parser as the HTTP handler feeds it a response
// body: in pieces whose sizes the input chooses, with link callbacks
// registered as the prefetcher registers them, then flushed. Also one tag's
// text parsed alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_peer.h"
#include "runtime/htmlstream.h"

namespace {

// Reads every attribute, as the link finder does.
int tag_seen(HTMLStream*, htmlstream_node* node, void* data) {
  size_t* count = static_cast<size_t*>(data);
  FUZZ_CHECK(node->tag != nullptr && node->tag->name != nullptr);
  for (const htmlstream_attr* a = node->tag->attributes; a != nullptr; a = a->next)
    *count += (a->name != nullptr ? std::string_view(a->name).size() : 0) +
              (a->value != nullptr ? std::string_view(a->value).size() : 0);
  return 0;
}

// Checks the links of the tree and returns its nodes.
size_t tree_walk(const htmlstream_node* node, const htmlstream_node* parent, int depth) {
  size_t nodes = 0;
  for (const htmlstream_node* n = node; n != nullptr; n = n->next) {
    FUZZ_CHECK(n->next == nullptr || n->next->prev == n);
    FUZZ_CHECK(n == node || n->parent == nullptr);
    FUZZ_CHECK(depth < 1000);
    ++nodes;
    if (n->child != nullptr) {
      FUZZ_CHECK(n->child->parent == n);
      nodes += tree_walk(n->child, n, depth + 1);
    }
  }
  (void)parent;
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const std::vector<size_t> sizes = piece_sizes(in);
  const std::string_view page = in.rest();

  size_t seen = 0;
  {
    HTMLStream stream;
    for (const char* name : {"a", "A", "img", "link", "frame", "script"})
      stream.Callback(name, tag_seen, &seen);
    size_t pos = 0;
    for (size_t i = 0; pos < page.size(); ++i) {
      const size_t n = std::min(sizes[i % sizes.size()], page.size() - pos);
      const ssize_t kept = stream.Add(page.data() + pos, n);
      pos += n;
      FUZZ_CHECK(kept == static_cast<ssize_t>(pos) || kept == static_cast<ssize_t>(pos) - 4);
    }
    stream.Add(nullptr, 0);
    tree_walk(stream.root, nullptr, 0);
  }

  htmlstream_tag_free(htmlstream_tag_parse(page.data(), page.size()));
  return 0;
}
