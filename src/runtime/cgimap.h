// The form arguments of one request: the pairs of a query string or a
// form body, decoded, ordered by name. Looking up an absent name gives the
// empty text (and adds it).
#pragma once

#include <map>
#include <string>

class CGIMap : public std::map<std::string, std::string> {
 public:
  CGIMap() = default;
  // An empty map, then parse(args).
  explicit CGIMap(char* args);
  // Adds the pairs of args; a null or empty text adds nothing.
  void parse(char* args);
};
