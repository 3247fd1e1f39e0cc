#include "runtime/variables.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/filebuf.h"

namespace {

// What a cleared map keeps for reuse: enough slots for the variables of two
// ordinary requests with their headers, and buffers of ordinary size. A
// connection thus holds at most some 128 KB of them.
constexpr size_t VARIABLE_SLOTS_KEPT = 64;
constexpr size_t VARIABLE_BYTES_KEPT = 1024;

void buffer_trim(std::string& text) {
  if (text.capacity() > VARIABLE_BYTES_KEPT)
    std::string().swap(text);
}

// Bytes from..from+8 of the name as a big-endian number, zero-padded.
uint64_t name_bytes(std::string_view name, size_t from) {
  uint64_t number = 0;
  if (from + sizeof number <= name.size()) {
    // Eight bytes at once, straight from the name.
    memcpy(&number, name.data() + from, sizeof number);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    number = __builtin_bswap64(number);
#endif
    return number;
  }
  for (size_t i = from; i < from + sizeof number; i++)
    number = number << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
  return number;
}

struct HtmlEntity {
  char c;
  const char* text;
};

const HtmlEntity html_entities[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"},
};

void add_html_escaped(Filebuf& out, const char* s, size_t len) {
  for (size_t i = 0; i < len; i++) {
    const char* entity = nullptr;
    for (const HtmlEntity& e : html_entities)
      if (e.c == s[i])
        entity = e.text;
    if (entity != nullptr)
      out.Add(entity, strlen(entity));
    else
      out.Add(&s[i], 1);
  }
}

void add_value(Filebuf& out, const std::string& value, bool html) {
  const char* s = value.c_str();
  if (html)
    add_html_escaped(out, s, strnlen(s, VARIABLE_VALUE_MAX));
  else
    out.Addf("%s", s);
}

}  // namespace

VariableMap::VariableMap(std::initializer_list<value_type> entries) {
  for (const value_type& entry : entries)
    if (count(entry.first) == 0)
      (*this)[entry.first] = entry.second;
}

VariableMap::VariableMap(const VariableMap& other) {
  order_.reserve(other.size());
  for (const value_type& entry : other) {
    slots_.push_back(entry);
    order_.push_back(ref_of(&slots_.back(), true));
  }
  awake_ = order_.size();
}

VariableMap& VariableMap::operator=(const VariableMap& other) {
  if (this != &other)
    *this = VariableMap(other);
  return *this;
}

// The slots move with their storage, so the references to them stay good.
VariableMap::VariableMap(VariableMap&& other)
    : slots_(std::move(other.slots_)),
      order_(std::move(other.order_)),
      awake_(std::exchange(other.awake_, 0)),
      spare_(std::move(other.spare_)) {}

VariableMap& VariableMap::operator=(VariableMap&& other) {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    order_ = std::move(other.order_);
    awake_ = std::exchange(other.awake_, 0);
    spare_ = std::move(other.spare_);
  }
  return *this;
}

VariableMap::Head VariableMap::name_head(std::string_view name) {
  return Head{name_bytes(name, 0), name_bytes(name, 8)};
}

uint32_t VariableMap::name_size(std::string_view name) {
  return static_cast<uint32_t>(std::min<size_t>(name.size(), UINT32_MAX));
}

VariableMap::Ref VariableMap::ref_of(value_type* entry, bool awake) {
  return Ref{name_head(entry->first), entry, name_size(entry->first), awake};
}

namespace {

// The bytes a head holds.
constexpr uint32_t HEAD_BYTES = 16;

}  // namespace

// Heads that differ order their names as the names themselves would (the
// zero padding sorts a shorter name first). Equal heads with a name that
// fits in its head make the shorter name a prefix of the other, so the
// lengths decide; only two longer names are compared whole.
size_t VariableMap::lower_bound(std::string_view name, const Head& head, bool* found) const {
  const uint32_t size = name_size(name);
  auto at = std::lower_bound(order_.begin(), order_.end(), name,
                             [&head, size](const Ref& ref, std::string_view wanted) {
                               if (ref.head != head)
                                 return ref.head < head;
                               if (std::min(ref.size, size) <= HEAD_BYTES)
                                 return ref.size < size;
                               return std::string_view(ref.entry->first) < wanted;
                             });
  *found = at != order_.end() && at->head == head && at->size == size &&
           (size <= HEAD_BYTES || at->entry->first == name);
  return static_cast<size_t>(at - order_.begin());
}

VariableMap::const_iterator VariableMap::find(std::string_view name) const {
  bool found;
  size_t at = lower_bound(name, name_head(name), &found);
  if (!found || !order_[at].awake)
    return end();
  return const_iterator(order_.data() + at, order_end());
}

std::string& VariableMap::operator[](std::string_view name) {
  const Head head = name_head(name);
  bool found;
  size_t at = lower_bound(name, head, &found);
  if (found) {
    Ref& ref = order_[at];
    if (!ref.awake) {
      ref.awake = true;
      awake_++;
    }
    return ref.entry->second;
  }
  value_type* entry;
  if (spare_.empty()) {
    entry = &slots_.emplace_back();
  } else {
    entry = spare_.back();
    spare_.pop_back();
  }
  entry->first.assign(name.data(), name.size());
  entry->second.clear();
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), ref_of(entry, true));
  awake_++;
  return entry->second;
}

size_t VariableMap::erase(std::string_view name) {
  bool found;
  size_t at = lower_bound(name, name_head(name), &found);
  if (!found || !order_[at].awake)
    return 0;
  spare_.push_back(order_[at].entry);
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
  awake_--;
  return 1;
}

void VariableMap::clear() {
  if (slots_.size() > VARIABLE_SLOTS_KEPT) {
    reset();
    return;
  }
  // The entries of this request go to sleep, their values emptied; those
  // that slept through it give their slots back.
  size_t kept = 0;
  for (Ref& ref : order_) {
    if (ref.awake && ref.entry->first.capacity() <= VARIABLE_BYTES_KEPT &&
        ref.entry->second.capacity() <= VARIABLE_BYTES_KEPT) {
      ref.awake = false;
      ref.entry->second.clear();
      order_[kept++] = ref;
    } else {
      buffer_trim(ref.entry->first);
      buffer_trim(ref.entry->second);
      spare_.push_back(ref.entry);
    }
  }
  order_.resize(kept);
  awake_ = 0;
}

void VariableMap::reset() {
  order_.clear();
  awake_ = 0;
  // Dropped from the back: the slots that stay do not move.
  if (slots_.size() > VARIABLE_SLOTS_KEPT)
    slots_.resize(VARIABLE_SLOTS_KEPT);
  spare_.clear();
  for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) {
    buffer_trim(slot->first);
    buffer_trim(slot->second);
    spare_.push_back(&*slot);
  }
}

bool VariableMap::operator==(const VariableMap& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

void variables_parse(VariableMap& variables, Filebuf* buffer, bool html) {
  Filebuf out;
  const char* text = buffer->data;
  const size_t size = buffer->size;
  size_t i = 0;
  while (i < size) {
    const char* at = static_cast<const char*>(memchr(text + i, '@', size - i));
    size_t plain = (at == nullptr ? text + size : at) - (text + i);
    out.Add(text + i, plain);
    i += plain;
    if (i == size)
      break;
    // text[i] is an at sign.
    if (i + 1 < size && text[i + 1] == '@') {
      out.Add("@", 1);
      i += 2;
      continue;
    }
    size_t reach = std::min(size - i - 1, VARIABLE_NAME_MAX + 1);
    const char* name = text + i + 1;
    const char* close = static_cast<const char*>(memchr(name, '@', reach));
    if (close == nullptr) {
      // Taking the following bytes as a name would swallow ordinary text
      // such as a mail address; the lone at sign stays as written.
      out.Add("@", 1);
      i++;
      continue;
    }
    // operator[] enters an absent name with an empty value on purpose.
    add_value(out, variables[std::string_view(name, close - name)], html);
    i = close - text + 1;
  }
  buffer->Swap(&out);
}
