// Request variables: a map from names to values kept per connection, and
// their substitution into texts written as @NAME@.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Filebuf;

// Names to values, ordered by name in byte order, which is also the order in
// which pages and program environments list them.
//
// A connection sets much the same two dozen variables on every request and
// clears them between requests. Clearing therefore only puts the entries to
// sleep: each keeps its name, its place in the order and its buffers, and
// the next request that sets the name wakes it with an empty value, without
// allocating or copying the name. A sleeping entry is invisible (find,
// count, size and iteration skip it), and one that the request after did
// not wake is let go at the next clear.
//
// Entries live in slots that never move (a reference from operator[] stays
// valid until the name is erased or the map cleared, as with std::map); a
// sorted list of references to them gives the name order. Each reference
// carries the name's first bytes as a number, so that most comparisons of
// a look-up touch neither the entry nor its name. Names are changed only
// through operator[], so iteration is read-only.
class VariableMap {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = size_t;

 private:
  // The name's first 16 bytes, big-endian, zero-padded: enough to tell
  // apart the names of one family ("SERVER[content-type]" and
  // "SERVER[content-length]") without reading them.
  struct Head {
    uint64_t high;
    uint64_t low;
    bool operator==(const Head& other) const { return high == other.high && low == other.low; }
    bool operator!=(const Head& other) const { return !(*this == other); }
    bool operator<(const Head& other) const {
      return high != other.high ? high < other.high : low < other.low;
    }
  };
  struct Ref {
    Head head;
    value_type* entry;
    uint32_t size;  // the name's length, at most UINT32_MAX
    bool awake;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = VariableMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *at_->entry; }
    pointer operator->() const { return at_->entry; }
    const_iterator& operator++() {
      ++at_;
      skip_sleeping();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    friend class VariableMap;
    const_iterator(const Ref* at, const Ref* end) : at_(at), end_(end) { skip_sleeping(); }
    void skip_sleeping() {
      while (at_ != end_ && !at_->awake)
        ++at_;
    }
    const Ref* at_ = nullptr;
    const Ref* end_ = nullptr;
  };
  using iterator = const_iterator;

  VariableMap() = default;
  // A name given twice keeps its first value, as std::map would.
  VariableMap(std::initializer_list<value_type> entries);
  // A copy has entries of its own: the awake ones, listed like the original's.
  VariableMap(const VariableMap& other);
  VariableMap& operator=(const VariableMap& other);
  VariableMap(VariableMap&& other);
  VariableMap& operator=(VariableMap&& other);

  // The value of name, entered with an empty value when absent.
  std::string& operator[](std::string_view name);
  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  // Removes name; returns how many entries went (0 or 1).
  size_t erase(std::string_view name);
  // Forgets every entry (see above for what stays behind). A request with
  // more names than an ordinary one, or with long values, leaves nothing of
  // that behind, so that it does not pin memory for the rest of the
  // connection.
  void clear();

  const_iterator begin() const { return const_iterator(order_.data(), order_end()); }
  const_iterator end() const { return const_iterator(order_end(), order_end()); }
  size_t size() const { return awake_; }
  bool empty() const { return awake_ == 0; }

  bool operator==(const VariableMap& other) const;
  bool operator!=(const VariableMap& other) const { return !(*this == other); }

 private:
  const Ref* order_end() const { return order_.data() + order_.size(); }
  // Position in order_ of the first name not less than name, whose head is
  // given; true in found when that name is name itself, awake or asleep.
  size_t lower_bound(std::string_view name, const Head& head, bool* found) const;
  static Head name_head(std::string_view name);
  static uint32_t name_size(std::string_view name);
  static Ref ref_of(value_type* entry, bool awake);
  // Drops every entry and all but a few slots.
  void reset();

  std::deque<value_type> slots_;
  // The entries, awake and asleep, in name order.
  std::vector<Ref> order_;
  size_t awake_ = 0;
  // Slots free for the next new name.
  std::vector<value_type*> spare_;
};

// Longest variable name a reference can hold: the closing at sign must lie
// within the 63 bytes after the opening one.
constexpr size_t VARIABLE_NAME_MAX = 62;
// Longest part of a value that a reference writes.
constexpr size_t VARIABLE_VALUE_MAX = 8191;

// Replaces each @NAME@ in buffer by the variable's value and each "@@" by
// one "@". A name that is not in the map is entered with an empty value, so
// whoever lists the map later sees it. An at sign with no closing one within
// reach is kept as it is. Values go in raw, or HTML-escaped when html is true
// (for pages of type text/html). The buffer's mime stays.
void variables_parse(VariableMap& variables, Filebuf* buffer, bool html = false);
