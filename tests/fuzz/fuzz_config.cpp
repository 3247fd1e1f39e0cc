// Configuration documents, loaded into the built-in sections as a master's
// document is loaded by a slave (config_text_load), then written back out
// of the sections. What was written loads again and writes the same
// sections.
//
// The cache and the site-category sections are left out: loading them
// creates store and hint directories at whatever paths the document names,
// which a fuzz run must not do to the machine it runs on.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cache/forward.h"
#include "config/definition.h"
#include "config/document.h"
#include "config/profiles.h"
#include "config/section.h"
#include "engine/core/general.h"
#include "engine/http/templates.h"
#include "engine/net/network.h"
#include "fuzz_input.h"
#include "policy/access.h"
#include "policy/clamav.h"
#include "policy/cookies.h"
#include "policy/dnsbl.h"
#include "policy/external.h"
#include "policy/headerfilter.h"
#include "policy/keywords.h"
#include "policy/limits.h"
#include "policy/mime.h"
#include "policy/redirect.h"
#include "policy/urlblacklist.h"
#include "policy/urlfilter.h"

namespace {

void sections_construct() {
  std::string error;
  sectionxml = definition_read(KESTRUNE_SOURCE_DIR "data/section.xml", error).release();
  FUZZ_CHECK(sectionxml != nullptr);
  access_section = new AccessSection();
  filter_section = new FilterSection();
  general_section = new GeneralSection();
  dnsbl_section = new DnsblSection();
  network_section = new NetworkSection();
  header_section = new HeaderSection();
  template_section = new TemplateSection();
  cookie_section = new CookieSection();
  external_section = new ExternalSection();
  ftp_section = new FtpSection();
  profile_section = new ProfileSection();
  mime_section = new MimeSection();
  redirect_section = new RedirectSection();
  keyword_section = new KeywordSection();
  forward_section = new ForwardSection();
  limit_section = new LimitSection();
  clamav_section = new ClamAVSection();
  urlbl_section = new URLBLSection();
}

// Every section written into the document in memory: the whole document
// as text, and the section elements alone. Text that the document holds
// outside the sections is the XML library's to print, and it does not
// print white space around such text the same way twice.
struct Written {
  std::string document;
  std::string sections;
};

Written sections_written() {
  std::lock_guard<std::mutex> guard(documentlock);
  config_xml_build();
  Written w;
  TiXmlPrinter whole;
  document->Accept(&whole);
  w.document = whole.Str();
  for (const auto& [name, section] : Section::map) {
    const TiXmlElement* element = document->RootElement()->FirstChildElement(name);
    if (element == nullptr)
      continue;
    TiXmlPrinter printer;
    element->Accept(&printer);
    w.sections += printer.Str();
  }
  return w;
}

bool utf8_valid(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > text.size())
      return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
        return false;
    i += n;
  }
  return true;
}

// Every section as constructed: each run starts from it, since a section
// that a document leaves out keeps what the run before loaded.
std::string defaults;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_log();
  sections_construct();
  FUZZ_CHECK(config_text_load(1, "<kestrune/>", "empty") == 1);
  defaults = sections_written().document;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_CHECK(config_text_load(1, defaults, "defaults") == 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (config_text_load(1, bytes, "fuzz") != 1)
    return 0;
  const Written written = sections_written();
  // The XML library reads a document with an XML declaration as UTF-8 and
  // takes a lead byte's length on trust: bytes that are not UTF-8 can
  // swallow the "&" of the entity after them, so only UTF-8 text is
  // expected to come back unchanged.
  if (!utf8_valid(written.document))
    return 0;
  FUZZ_CHECK(config_text_load(1, written.document, "fuzz, written back") == 1);
  const Written again = sections_written();
  if (again.sections != written.sections)
    fprintf(stderr, "written:\n%s\nwritten again:\n%s\n", written.sections.c_str(),
            again.sections.c_str());
  FUZZ_CHECK(again.sections == written.sections);
  return 0;
}
