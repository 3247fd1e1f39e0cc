#include "runtime/variables.h"

#include <algorithm>
#include <cstring>

#include "runtime/filebuf.h"

namespace {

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
    add_value(out, variables[std::string(name, close - name)], html);
    i = close - text + 1;
  }
  buffer->Swap(&out);
}
