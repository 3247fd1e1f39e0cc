// The built-in templates. The HTML pages share one layout; request
// variables (@NAME@) in them are substituted when they are sent. The style
// sheet is put in front of every HTML page and so passes through the same
// substitution: it must hold no at sign.
#include "engine/http/pages/pages.h"

#include "engine/http/templates.h"

namespace {

// The page header: the logo on the left, the edition and version on the
// right. Also the web interface's header fragment.
#define PAGE_BANNER                                                                    \
  "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr>\n"      \
  "<td align=\"left\"><img src=\"/template/logo\" width=\"195\" height=\"42\" "        \
  "alt=\"Kestrune\" border=\"0\"></td>\n"                                              \
  "<td align=\"right\" class=\"header\">Corvane Edition<br>Version-KT.4.2.2</td>\n"    \
  "</tr></table>\n"

// An error or status page: extra head elements, the title, and the message
// shown in the centred dialog.
#define PAGE_LAYOUT(head, title, message)                                              \
  "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "                  \
  "\"http://www.w3.org/TR/html4/loose.dtd\">\n"                                        \
  "<html><head>\n"                                                                     \
  "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"          \
  "<base href=\"http://kestrune.invalid/\">\n" head "<title>" title "</title>\n"       \
  "</head><body>\n" PAGE_BANNER "<br>\n"                                               \
  "<table class=\"centerdialog\" align=\"center\" cellpadding=\"8\"><tr><td "          \
  "align=\"center\"><font size=\"2\">" message "</font></td></tr></table>\n"           \
  "</body></html>\n"

// Both arguments are joined to the layout as adjacent string literals, so they have to be literals
// themselves, not variables, and they enter the markup unescaped. The message may therefore hold
// tags, as the virus page's does, while the title sits inside the title element and should stay
// plain text. PAGE("File not found", "@HTTP_FILE@ not found") puts the first text in the window
// title and the second in the dialog. The empty head adds nothing after the layout's base element,
// which makes the banner's /template/logo resolve against the host named there and not the site
// the user asked for.
#define PAGE(title, message) PAGE_LAYOUT("", title, message)
// A page without a message shows its title in the dialog.
#define PAGE_TITLE(title) PAGE(title, title)

// The text brings its own style tags, so it works when put before a page as it stands. Having no
// at sign also rules out CSS at-rules such as media queries. The order of the rules matters:
// a:hover and .topmenu a have equal specificity, so the later one wins and menu links stay white
// under the mouse. Without the .topmenu, .listhead and .ftphead link rules, links there would be
// #334477 on a #334477 background and vanish. #ToolTip starts hidden and absolutely positioned
// because the tooltip script finds it by that exact id, moves it through left and top, and
// switches its visibility.
const char STYLESHEET[] =
    "<style type=\"text/css\">\n"
    "body { font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 12px; "
    "background-color: #ffffff; color: #000000; margin: 8px; }\n"
    "a { color: #334477; }\n"
    "a:hover { color: #cc3300; }\n"
    "td, th { font-size: 12px; }\n"
    ".header { font-size: 11px; font-weight: bold; color: #334477; padding: 4px; }\n"
    ".topmenu { background-color: #334477; color: #ffffff; font-weight: bold; padding: 3px; }\n"
    ".topmenu a { color: #ffffff; text-decoration: none; }\n"
    ".menu { background-color: #dde3ef; padding: 3px; }\n"
    ".menu a { text-decoration: none; }\n"
    ".nav { font-size: 11px; padding: 2px; }\n"
    ".warning { color: #cc0000; font-weight: bold; }\n"
    ".tblcomment { font-size: 11px; color: #555555; font-style: italic; }\n"
    ".listhead { background-color: #334477; color: #ffffff; font-weight: bold; }\n"
    ".listhead a { color: #ffffff; }\n"
    ".listhead1 { background-color: #5a78be; color: #ffffff; font-weight: bold; }\n"
    ".listeven { background-color: #f2f4f9; }\n"
    ".listodd { background-color: #e1e6f2; }\n"
    ".list { border: 1px solid #334477; border-collapse: collapse; }\n"
    ".entryfieldeven { background-color: #f2f4f9; padding: 2px; }\n"
    ".entryfieldodd { background-color: #e1e6f2; padding: 2px; }\n"
    ".entrydialog { border: 1px solid #334477; background-color: #f8f9fc; }\n"
    ".entrydialoghead { background-color: #334477; color: #ffffff; font-weight: bold; }\n"
    ".entrydialogfoot { background-color: #dde3ef; text-align: center; }\n"
    ".entryeditdialog { border: 1px solid #334477; background-color: #f8f9fc; }\n"
    ".entryeditdialoghead { background-color: #334477; color: #ffffff; font-weight: bold; }\n"
    ".entryeditdialogfoot { background-color: #dde3ef; text-align: center; }\n"
    ".sectiondesc { font-size: 11px; color: #333333; padding: 4px; }\n"
    ".subsectionheader { background-color: #5a78be; color: #ffffff; font-weight: bold; "
    "padding: 3px; }\n"
    ".dialog { border: 1px solid #334477; background-color: #f8f9fc; }\n"
    ".dialoghead { background-color: #334477; color: #ffffff; font-weight: bold; }\n"
    ".dialogfoot { background-color: #dde3ef; text-align: center; }\n"
    ".smalldialog { border: 1px solid #334477; background-color: #f8f9fc; width: 300px; }\n"
    ".bigdialog { border: 1px solid #334477; background-color: #f8f9fc; width: 90%; }\n"
    ".centerdialog { border: 1px solid #334477; background-color: #f8f9fc; "
    "margin-left: auto; margin-right: auto; min-width: 400px; }\n"
    ".checklist { border: 1px solid #dde3ef; }\n"
    ".ftphead { background-color: #334477; color: #ffffff; font-weight: bold; }\n"
    ".ftphead a { color: #ffffff; }\n"
    ".diffadded { background-color: #ddffdd; }\n"
    ".diffremoved { background-color: #ffdddd; }\n"
    ".diffline { background-color: #eeeeee; color: #555555; }\n"
    ".tooltiptitle { background-color: #334477; color: #ffffff; font-weight: bold; "
    "padding: 2px; }\n"
    ".tooltipcontent { background-color: #ffffee; color: #000000; padding: 2px; }\n"
    "#ToolTip { position: absolute; visibility: hidden; z-index: 10; width: 250px; "
    "border: 1px solid #334477; }\n"
    "</style>\n";

// Shows a help box next to the mouse: the page body calls overhere on every
// move, and form fields call Activate/deActivate with EnterContent.
const char TOOLTIP[] =
    "<script type=\"text/javascript\">\n"
    "var tooltipOn = false;\n"
    "var mouseX = 0, mouseY = 0;\n"
    "function overhere(e) {\n"
    "  e = e || window.event;\n"
    "  mouseX = e.pageX || (e.clientX + document.body.scrollLeft);\n"
    "  mouseY = e.pageY || (e.clientY + document.body.scrollTop);\n"
    "  if (tooltipOn) MoveToolTip(mouseX, mouseY);\n"
    "}\n"
    "function MoveToolTip(x, y) {\n"
    "  var tip = document.getElementById('ToolTip');\n"
    "  if (!tip) return;\n"
    "  tip.style.left = (x + 12) + 'px';\n"
    "  tip.style.top = (y + 12) + 'px';\n"
    "}\n"
    "function ReplaceContent(html) {\n"
    "  var tip = document.getElementById('ToolTip');\n"
    "  if (tip) tip.innerHTML = html;\n"
    "}\n"
    "function Activate() {\n"
    "  var tip = document.getElementById('ToolTip');\n"
    "  tooltipOn = true;\n"
    "  if (tip) { MoveToolTip(mouseX, mouseY); tip.style.visibility = 'visible'; }\n"
    "}\n"
    "function deActivate() {\n"
    "  var tip = document.getElementById('ToolTip');\n"
    "  tooltipOn = false;\n"
    "  if (tip) tip.style.visibility = 'hidden';\n"
    "}\n"
    "function EnterContent(title, content) {\n"
    "  ReplaceContent('<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\">' +\n"
    "    '<tr><td class=\"tooltiptitle\">' + title + '</td></tr>' +\n"
    "    '<tr><td class=\"tooltipcontent\">' + content + '</td></tr></table>');\n"
    "}\n"
    "</script>\n";

// A proxy auto-configuration script: the browser calls FindProxyForURL, whose name is fixed by
// that convention, for the addresses it fetches. Both arguments are ignored, so every URL gets the
// same answer. The two placeholders are filled when the script is sent: with INTERFACE as gateway
// and PORT as 8080, the function returns "PROXY gateway:8080;DIRECT". The browser tries the
// entries from left to right, so DIRECT lets it go to the site itself when the proxy does not
// answer. The return line has no closing semicolon, which JavaScript supplies before the brace.
const char PROXY_PAC[] =
    "function FindProxyForURL(url, host) {\n"
    "   return \"PROXY @INTERFACE@:@PORT@;DIRECT\"\n"
    "}\n";

// Carries no charset: the pages built by PAGE_LAYOUT state UTF-8 in their own meta element. The
// interfacehead row has this type too but is only a fragment, without head or meta, so its charset
// depends on the page it is placed in.
const char HTML[] = "text/html";
const char GIF[] = "image/gif";
// Goes in the length column of rows whose body is ordinary zero-terminated text, so that editing a
// page needs no recount. It is negative because 0 is a real length here, that of the "empty" row,
// and so the column has to stay signed. Image rows cannot use it: their data may contain zero
// bytes, and measuring up to the first one would cut the image short.
constexpr int TEXT = -1;

}  // namespace

// Each row gives a name, the body, its content type and its length, then a flag that is 1 on the
// pages, the PAC script and the banner and 0 on the other rows. The row of nulls closes the table,
// so new rows go above it; "empty" is no such end, as its name and body are non-null. The
// "downloading" page uses PAGE_LAYOUT directly because it needs a Refresh element, which loads
// @URL@ again after one second to renew the progress figures. Image lengths leave out the
// literal's final zero: tinygif has 43 bytes in a 44-byte array. When an image changes, update its
// row and the assertion below together.
const TemplatePage PAGES[] = {
    {"unknown", PAGE_TITLE("Error"), HTML, TEXT, 1},
    {"badrequest", PAGE_TITLE("Bad Request"), HTML, TEXT, 1},
    {"badresponse", PAGE_TITLE("Bad Response"), HTML, TEXT, 1},
    {"nodns", PAGE("DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed"), HTML, TEXT, 1},
    {"nofile", PAGE("File not found", "@HTTP_FILE@ not found"), HTML, TEXT, 1},
    {"nocache", PAGE("Cache file not found", "@URL@ not found"), HTML, TEXT, 1},
    {"noconnect", PAGE("Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed"), HTML,
     TEXT, 1},
    {"loop", PAGE("Forwarding loop", "@URL@ came back to this proxy through its parents"), HTML,
     TEXT, 1},
    {"blocked", PAGE("Page Blocked", "@URL@ is blocked"), HTML, TEXT, 1},
    {"blacklisted",
     PAGE("Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category"), HTML, TEXT, 1},
    {"virus",
     PAGE("Virus",
          "@AVSCANNER@ detected:<br>\n<font color=\"red\">@VIRUSNAME@</font><br>\nin<br>\n@URL@"),
     HTML, TEXT, 1},
    {"badprotocol", PAGE_TITLE("Protocol not implemented"), HTML, TEXT, 1},
    {"noaccess", PAGE_TITLE("Access denied"), HTML, TEXT, 1},
    {"badauth", PAGE_TITLE("Authorization failed"), HTML, TEXT, 1},
    {"downloadlimit",
     PAGE("Download transfer limit exceeded",
          "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes"),
     HTML, TEXT, 1},
    {"uploadlimit",
     PAGE("Upload transfer limit exceeded",
          "You have exceeded your upload limit of @UPLOADLIMIT@ bytes"),
     HTML, TEXT, 1},
    {"maxrequests", PAGE_TITLE("Request limit exceeded"), HTML, TEXT, 1},
    {"imgfilter",
     PAGE("Possible pornographic image",
          "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@"),
     HTML, TEXT, 1},
    {"downloading",
     PAGE_LAYOUT("<meta http-equiv=\"Refresh\" content=\"1; URL=@URL@\">\n",
                 "Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes"),
     HTML, TEXT, 1},
    {"proxy.pac", PROXY_PAC, "application/x-ns-proxy-autoconfig", TEXT, 1},
    {"interfacehead", PAGE_BANNER, HTML, TEXT, 1},
    {"tinygif", PAGE_TINYGIF, GIF, 43, 0},
    {"logo1", PAGE_LOGO1, GIF, 4554, 0},
    {"logo", PAGE_LOGO, GIF, 2768, 0},
    {"checkeredgif", PAGE_CHECKEREDGIF, GIF, 64, 0},
    {"tinyswf", PAGE_TINYSWF, "application/x-shockwave", 327, 0},
    {"empty", "", "text/plain", 0, 0},
    {"uparrow", PAGE_UPARROW, GIF, 96, 0},
    {"downarrow", PAGE_DOWNARROW, GIF, 97, 0},
    {"interface.css", STYLESHEET, "text/plain", TEXT, 0},
    {"tooltip", TOOLTIP, "text/plain", TEXT, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The image rows' lengths are the sizes of the generated images.
static_assert(sizeof PAGE_TINYGIF == 43 + 1 && sizeof PAGE_LOGO1 == 4554 + 1 &&
                  sizeof PAGE_LOGO == 2768 + 1 && sizeof PAGE_CHECKEREDGIF == 64 + 1 &&
                  sizeof PAGE_TINYSWF == 327 + 1 && sizeof PAGE_UPARROW == 96 + 1 &&
                  sizeof PAGE_DOWNARROW == 97 + 1,
              "image sizes");
