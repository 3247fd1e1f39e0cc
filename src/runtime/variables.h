// Request variables: a map from names to values kept per connection, and
// their substitution into texts written as @NAME@.
#pragma once

#include <map>
#include <string>

class Filebuf;

// Ordered by name in byte order, which is also the order in which pages and
// program environments list them.
using VariableMap = std::map<std::string, std::string>;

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
