#include "config/profiles.h"

#include <string_view>

bool profile_find(const StringList& have, const StringList& want) {
  if (want.empty())
    return true;
  bool any_negated = false;
  for (const std::string& entry : want) {
    std::string_view name(entry);
    const bool negated = !name.empty() && name.front() == '!';
    if (negated)
      name.remove_prefix(1);
    any_negated = any_negated || negated;
    if (have.has(std::string(name)))
      return !negated;
  }
  return any_negated;
}
