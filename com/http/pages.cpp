/*
 * Builds the HTML pages as strings and writes them to a client's connection. searchResultPage,
 * homePage, faqPage and the joined stats pieces are documents without an HTTP head; writePage can
 * put one in front from a PageFrame. errorPageBody, listPageHead and listPageBody give fragments
 * instead, of the kind responsePage wraps in a head and a document. show_error and show_not_found
 * send such fragments through show_response. No state is kept between calls; the settings are read
 * when a page is made. Escaping depends on where a value lands: escapeText for element text,
 * escapeAttr for attributes, jsString for script strings.
 */
#include "com/http/pages.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "com/http/assets/assets.h"
#include "com/http/html_escape.h"
#include "tools/images.h"
#include "tools/log.h"
#include "tools/settings.h"

namespace vimo4 {

namespace {

// HTTP requires CR LF at the end of each head line. The documents may mix it with a bare line
// feed, which HTML reads as the same white space.
const char* const kCrlf = "\r\n";

// The logo of the header block: a small blue square.
const char kLogoPng[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mOQ3vCMJMQwqmFU"
    "w/DVAABm2rEQvzkKBwAAAABJRU5ErkJggg==";

}  // namespace

// Ends in a line feed, so homePage and statsPageStart append the html element straight after it.
const char kXhtmlTransitional[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";

namespace {

// Ends in a semicolon and a blank so that button() can append more declarations. The order of the
// backgrounds matters: the last one a browser understands wins, so the plain colour is the
// fallback and the standard gradient comes after the prefixed ones.
const char* const kButtonStyle =
    "color: #fff; border: 1px solid #4296c2; border-radius: 5px; -webkit-border-radius: 5px; "
    "-moz-border-radius: 5px; background: #1bb0e6; "
    "background: -webkit-linear-gradient(top, #1bb0e6, #1681b4); "
    "background: -moz-linear-gradient(top, #1bb0e6, #1681b4); "
    "background: linear-gradient(to bottom, #1bb0e6, #1681b4); cursor: pointer; ";

}  // namespace

// Serves the status line and also stands in for an empty title or body in responsePage. A status
// without a case still gives a usable phrase: 507 becomes "Status 507", so its status line reads
// "HTTP/1.0 507 Status 507".
std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status " + std::to_string(status);
  }
}

// There is no Content-Length line, so under HTTP/1.0 the client takes the close of the connection
// as the end of the body. Whoever sends the page must therefore let the connection close after the
// last byte.
std::string pageHead(const PageFrame& frame) {
  std::string out = "HTTP/1.0 " + std::to_string(frame.status) + " " + reasonPhrase(frame.status) + kCrlf;
  if (!frame.disposition.empty()) out += "Content-Disposition: " + frame.disposition + kCrlf;
  out += "Content-Type: " + frame.contentType + kCrlf;
  // The location of a frame counts only for these three statuses and is ignored for the others.
  // Here the line is written even when the location is empty, so a caller that redirects has to
  // supply one. show_response tests for the same three statuses; the two lists must stay alike.
  if (frame.status == 301 || frame.status == 302 || frame.status == 303) out += "Location: " + frame.location + kCrlf;
  // The empty line ends the head. Anything appended after it is body.
  out += kCrlf;
  return out;
}

// mg_write may take fewer bytes than it is given, so the loop goes on from the first byte not yet
// taken: with 1000 bytes and a first result of 600, the second call offers the last 400. Empty
// input writes nothing.
void writeAll(mg_connection* conn, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n = mg_write(conn, bytes.data() + done, bytes.size() - done);
    // A result of zero or less means the connection is closed or failed. Going on would repeat the
    // same call without progress, so the rest is dropped, and the caller is not told.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Head and page are joined first and so start out in the same write. The content type and
// disposition come from the frame, and the length from the string rather than a terminator, so
// page may also hold bytes that are not text.
void writePage(mg_connection* conn, const PageFrame& frame, const std::string& page) {
  writeAll(conn, pageHead(frame) + page);
}

// Returns the complete response, head included, so it goes to writeAll and not to writePage, which
// would add a second head. body and htmlhead are inserted as markup: any plain text in them has to
// be escaped beforehand. With status 404 and both title and body empty, the page shows "Not Found"
// in both places.
std::string responsePage(int status, const std::string& title, const std::string& body, const std::string& location,
                         const std::string& htmlhead) {
  std::string reason = reasonPhrase(status);
  PageFrame frame{status, "text/html", "", location};
  std::string out;
  // The 512 bytes are an allowance for the head and the fixed markup. It only spares
  // reallocations; a longer result still fits, because the string grows.
  out.reserve(body.size() + htmlhead.size() + 512);
  out += pageHead(frame);
  out += std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + kCrlf;
  out += std::string("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                     "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">") + kCrlf;
  out += std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\">") + kCrlf;
  out += std::string("  <head>") + kCrlf;
  out += std::string("   <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>") + kCrlf;
  out += "    <title>" + (title.empty() ? reason : title) + "</title>" + kCrlf;
  if (!htmlhead.empty()) out += htmlhead + kCrlf;
  out += std::string("  </head>") + kCrlf;
  out += "  <body>\n";
  out += (body.empty() ? reason : body) + kCrlf;
  out += std::string("  </body>") + kCrlf;
  out += std::string("</html>") + kCrlf;
  return out;
}

// Sends one whole response, so it is called once per request, with nothing written to the
// connection before it.
void show_response(mg_connection* conn, int status, const std::string& title, const std::string& body,
                   const std::string& location, const std::string& htmlhead) {
  vimo4_log(7, "vimo4::show_response", nullptr, 0, "Start!");
  bool redirect = status == 301 || status == 302 || status == 303;
  // A line end inside the address would finish the Location line early, and the rest would be read
  // as further header lines or as the body. The test is limited to redirections because pageHead
  // writes the location for no other status.
  if (redirect && location.find_first_of("\r\n") != std::string::npos) {
    vimo4_log(3, "vimo4::show_response", nullptr, 0, "a redirection to an address holding a line end is refused");
    // This recursion is one level deep: 500 is not a redirection and the location is empty, so the
    // test above cannot hold again. The client gets a page titled "Internal Server Error".
    show_response(conn, 500, "", "", "", "");
    return;
  }
  writeAll(conn, responsePage(status, title, body, location, htmlhead));
  vimo4_log(7, "vimo4::show_response", nullptr, 0, "End!");
}

// A closed block followed by a rule, so callers append their own markup straight after it. title
// is inserted as markup.
std::string html_bodyheader(const std::string& title, bool logo) {
  std::string out = "    <div class=\"header\" >\n";
  // The image is a data URI held in the page itself, so showing it needs no second request and no
  // path that depends on the prefix.
  if (logo) {
    out += std::string("      <img src=\"") + kLogoPng + "\" alt=\"VIMO logo\" />\n";
    out += "      <br />\n";
  }
  out += "      <h2>" + title + "</h2>\n";
  out += "    </div>\n";
  out += "    <hr />\n";
  return out;
}

// Gives a fragment for the body argument of responsePage, not a document. The prefix and help
// address arrive raw and are escaped once here for the attributes below; passing them already
// escaped would escape them twice. An empty prefix makes the home link "/", and "/vimo" makes it
// "/vimo/".
std::string errorPageBody(const std::string& message, const std::string& rawPrefix, const std::string& helpUrl,
                          const std::string& detail) {
  std::string prefix = escapeAttr(rawPrefix);
  std::string help = escapeAttr(helpUrl);
  std::string body = html_bodyheader("Vimo: " + message, false);
  body += "    <div class=\"vimo-response\" >\n";
  body += "      <a href=\"" + prefix + "/\" >Back to home page</a>&nbsp;&nbsp;&nbsp;\n";
  body += "      <a href=\"" + help + "\" >FAQ page</a>\n";
  body += "      <br /><br />\n";
  body += "      <span class='status'>FAILED</span>\n";
  body += "      <br />\n";
  body += "      <span class='message'>" + message + "</span>\n";
  // The detail is plain text and is escaped as such. When it is empty the paragraph is left out
  // altogether, so no blank block appears.
  if (!detail.empty()) body += "      <p class='detail'>" + escapeText(detail) + "</p>\n";
  body += "   </div>";
  return body;
}

// The message becomes both the page title and the text of the body. No location is passed on, so
// code has to be an error status: a redirection would go out with an empty address.
void show_error(mg_connection* conn, int code, const std::string& message, const std::string& prefix,
                const std::string& detail) {
  show_response(conn, code, message, errorPageBody(message, prefix, currentSettings().helpUrl, detail), "", "");
}

void show_not_found(mg_connection* conn) {
  // The script element is opened here and closed after the optional analytics code, so the markup
  // stays balanced whether or not an account is set. Anything added to head in between is read as
  // script, not as HTML.
  std::string head =
      "<style type=\"text/css\">\n" +
      std::string(kNotFoundStyle) +
      "</style>\n"
      "<script type=\"text/javascript\">\n";
  std::string account = currentSettings().analyticsAccount;
  if (!account.empty()) {
    // The account goes into a script string: only characters an account
    // identifier holds are kept.
    std::string safe;
    // The same filtered text goes into a quoted string and into the query of an address, and the
    // characters kept have no special meaning in either: "G-AB'1" becomes "G-AB1". The cast
    // matters because isalnum is undefined for negative values, which a plain char above 127 can
    // be.
    for (char c : account)
      if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') safe += c;
    // The CDATA markers let an XML parser take the script as plain text, and the slashes before
    // them hide them from the script engine. The loader inserts its element before the first
    // script of the page, which surely exists because this code runs inside one.
    head +=
        "// <![CDATA[\n"
        "window.dataLayer = window.dataLayer || [];\n"
        "function gtag(){dataLayer.push(arguments);}\n"
        "gtag('js', new Date());\n"
        "gtag('config', '" + safe + "');\n"
        "(function() { var s = document.createElement('script'); s.type = 'text/javascript'; s.async = true;\n"
        "  s.src = 'https://www.googletagmanager.com/gtag/js?id=" + safe + "';\n"
        "  var f = document.getElementsByTagName('script')[0]; f.parentNode.insertBefore(s, f); })();\n"
        "// ]]>\n";
  }
  head += "</script>";
  std::string body =
      "    <div id=\"main\">\n"
      "      <div><a href=\"/en/index.html\"><img id=\"logo\" src=\"" + std::string(kLogoPng) +
      "\" alt=\"VIMO logo\" /></a></div>\n"
      "      <div id=\"trait_bleu\"></div>\n"
      "      <div id=\"submain\">\n"
      "        <h1>404 error</h1>\n"
      "        <p>Something is broken.</p>\n"
      "        <p id=\"bg\">The requested URL <span id=\"url\" class=\"url\"></span><br />was not found on "
      "this serveur.</p>\n"
      "        <img alt=\"404 error\" src=\"" + std::string(kLogoPng) + "\" />\n"
      "      </div>\n"
      "    </div>\n"
      "    <script type=\"text/javascript\">\n"
      "// <![CDATA[\n" +
      kNotFoundScript +
      "// ]]>\n"
      "    </script>";
  // As a title is given, the phrase "Not Found" appears only in the status line. The head fragment
  // is the last argument, after the empty location.
  show_response(conn, 404, "Page not found", body, "", head);
}

// A text for a single-quoted script string inside an HTML script element.
std::string jsString(const std::string& text) {
  std::string out;
  // The bytes are taken as unsigned so that those from 0x80 up do not count as control characters
  // below. UTF-8 sequences thus pass through unchanged.
  for (unsigned char c : text) {
    // An escape takes four characters and a terminator, for example \x27 for a single quote, so
    // eight bytes are enough.
    char buf[8];
    // Quotes, backslashes and control characters would end or alter the string itself. Angle
    // brackets are escaped too, because the HTML parser looks for the closing script tag even
    // inside a string, and a CDATA section would end at its closing marker. The text it's becomes
    // it\x27s.
    if (c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c < 0x20) {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Rounds to two decimals and always prints both: 1.5 gives "1.50" and 0.126 gives "0.13". The
// largest float has 39 digits before the point, so 64 bytes hold any value with its sign.
std::string fixed2(float value) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// The two links at the top of a response block.
std::string homeAndListLinks(const std::string& prefix, const std::string& listText) {
  // prefix and listText are inserted as they are, unlike in errorPageBody, so the caller passes
  // them already escaped.
  return "      <a href=\"" + prefix + "/\" >Back to home page</a>&nbsp;&nbsp;&nbsp;\n"
         "      <a href=\"" + prefix + "/list\" >" + listText + "</a>\n"
         "      <br /><br />\n";
}

// The memory in use as the bars show it: percent, truncated.
int memoryPercent(float usage) { return static_cast<int>(usage * 100.0f); }

// size holds the declarations that differ between buttons, such as "height: 35px;". The result is
// the value of a style attribute, without its quotes.
std::string button(const char* size) { return std::string(kButtonStyle) + size; }

// The memory bar and the start of its legend (left open for the caller).
// The home page's text starts with a blank, the 507 page's does not.
std::string memoryBar(int percent, const char* fill, const char* legendUsed, bool leadingBlank) {
  // The number is both the width of the coloured part and the text, so 37 gives "width: 37%" and
  // "37 of 100". It is not clamped here, so percent should lie between 0 and 100. The layers rely
  // on their order: the text comes last and is painted over the bar and its black background.
  std::string n = std::to_string(percent);
  return "      <div class=\"memory-usage\" style=\"margin-bottom: 10px;\">\n"
         "        <div style=\"position: relative; width: 20%; height: 18px; background-color: #000;\">\n"
         "          <div style=\"position: absolute; left: 0; top: 0; height: 18px; width: " + n +
         "%; background-color: " + fill + ";\"></div>\n"
         "          <div style=\"position: absolute; left: 0; top: 0; width: 100%; height: 18px; "
         "text-align: center; color: #fff;\">" + (leadingBlank ? " " : "") + n + " of 100</div>\n"
         "        </div>\n"
         "      </div>\n"
         "      <div class=\"memory-legend\">\n"
         "        <span style=\"display: inline-block; width: 12px; height: 12px; background-color: " + fill +
         ";\"></span> " + legendUsed + "\n"
         "        <span style=\"display: inline-block; width: 12px; height: 12px; background-color: #000;\"></span>"
         " total free memory\n";
}

// Returns a bare document. list may be null, but image must be valid whenever there are no
// results, because its first bytes then decide the message.
std::string searchResultPage(const std::string& prefix, const std::string& helpUrl, float seconds,
                             const ivf_result_list_t* list, const RawData* image) {
  std::string help = escapeAttr(helpUrl);
  std::string page =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
      "<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
      "<title>VIMO Request </title>\n"
      "<style type=\"text/css\">\n" + std::string(kSearchStyle) +
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"header\">\n<h2>VIMO4 search result</h2>\n<br />\n<hr />\n</div>\n"
      "<div class=\"main-content\">\n"
      "<a href=\"" + escapeAttr(prefix) + "/\">Back to home page</a>\n<br />\n<br />\n"
      "<div class=\"vimo_request\">\n"
      "<span class=\"legend\">Status: </span>\n<span class=\"status\">OK</span>\n<br />\n<br />\n"
      "<span class=\"legend\">Execution time (seconds): </span>\n<span class=\"time\">" + fixed2(seconds) +
      "</span>\n<br />\n<br />\n";
  // A null list and an empty one are treated alike, as no result.
  int n = list != nullptr ? list->size : 0;
  if (n >= 1) {
    page += "<span class=\"legend\">" + std::to_string(n) + " results found: </span>\n<br />\n";
    page += "<ul class=\"vimo_results\">\n";
    for (int i = 0; i < n; ++i) {
      // Each of the n pointers must be set. Only the id and summary inside a record may be null,
      // and they are then shown as empty text.
      const ivf_result_t* r = list->data[i];
      // A stream prints up to six significant digits without padding zeros, so a score of 12.5
      // shows as "12.5", where fixed2 would give "12.50".
      std::ostringstream score;
      score << r->score;
      page += "<li class=\"vimo_result_count\"> " + std::to_string(i + 1) + " / " + std::to_string(n) + "</li>\n";
      page += "<li class=\"vimo_result\">\n"
              "<span class=\"vimo_legend\">Entry id: </span>\n"
              "<span class=\"id\">" + escapeText(r->id != nullptr ? r->id : "") + "</span>\n<br />\n"
              "<span class=\"vimo_legend\">Entry summary: </span>\n"
              "<span class=\"summary\">" + escapeText(r->summary != nullptr ? r->summary : "") +
              "</span>\n<br />\n"
              "<span class=\"vimo_legend\">Recognition score<a href=\"" + help + "\">(?)</a>: </span>\n"
              "<span class=\"score\">" + score.str() + "</span>\n<br />\n<br />\n"
              "</li>\n";
    }
    page += "</ul>\n";
  } else {
    // Only a search without results looks at the format, to tell an unreadable image from one that
    // matched nothing. The sizes are compared first so that the signature tests are not run on
    // fewer bytes than these minimums; an empty image therefore counts as an invalid format.
    bool jpeg = image->size >= 2 && is_jpeg(image->data);
    bool tiff = image->size >= 3 && is_tiff(image->data);
    if (!jpeg && !tiff) {
      page += "<span class=\"response\" style=\"font-weight: bold;\">FAILED</span>\n<br />\n"
              "<span class=\"response-info\">Invalid image format. Supported format : jpg, tiff.</span>\n<br />\n";
    } else {
      page += "<span class=\"response-legend\">No result found for this image.</span>\n<br />\n";
    }
  }
  page += "</div>\n</div>\n</body>\n</html>\n";
  return page;
}

namespace {

// The form that adds one entry.
std::string homeAddForm(const std::string& p, const std::string& frame, const char* fraction) {
  // p must already be escaped for an attribute. fraction is written without quotes as a script
  // argument, so it has to be a valid number literal, such as 0.372500.
  std::string out;
  // The multipart encoding is required for the file: with the default encoding a browser would
  // send its name and not its content. The input names are the field names the request carries, so
  // renaming one changes what the server receives.
  out += "<h2>Add or update entry in the VIMO4 index</h2>\n"
         "<div style=\"" + frame + " width: 550px;\">\n"
         "<form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p +
         "/add\" onsubmit=\"return formAddValidate(this, " + fraction + ");\">\n<table>\n"
         "<tr><td>Entry id: </td><td><input type=\"text\" name=\"id\" /></td></tr>\n"
         "<tr><td></td><td><i>A unique identifier for your image. If you provide an existing id, the summary "
         "and the image will be updated.</i></td></tr>\n"
         "<tr><td>&#160;</td></tr>\n"
         "<tr><td>Entry summary: </td><td><textarea name=\"summary\" rows=\"10\" cols=\"60\"></textarea></td></tr>\n"
         "<tr><td></td><td><i>Associated content for your image. VIMO4 will return the id &amp; the summary "
         "every time your image is recognized.</i></td></tr>\n"
         "<tr><td>&#160;</td></tr>\n"
         "<tr><td>Entry image: </td><td><input type=\"file\" name=\"fname\" /></td></tr>\n"
         "<tr><td></td><td><i>Allowed format: jpg, tiff.</i></td></tr>\n"
         "<tr><td>&#160;</td></tr>\n"
         "<tr><td></td><td><input type=\"submit\" value=\"Index Entry\" style=\"" +
         button("font-size: 15px; height: 35px; width: 110px;") + "\" /></td></tr>\n"
         "</table>\n</form>\n</div>\n";
  return out;
}

// The form that adds several entries.
std::string homeAddSeveralForm(const std::string& frame) {
  // The form has neither an action nor a submit button, so a click sends nothing by itself. A
  // script has to start the upload and can find the elements by their ids, which therefore must
  // not be renamed here alone. The file and reset inputs are hidden and are there for the script
  // to operate.
  std::string out;
  out += "<br /><br />\n<div id=\"multipleFiles\" style=\"" + frame + " width: 550px;\">\n"
         "<h3>Add multiple entries</h3>\n"
         "<form id=\"formFiles\" enctype=\"multipart/form-data\">\n<table>\n"
         "<tr><td><i>Entry id will be assigned randomly. Entry summary will be the original image file "
         "name.</i></td></tr>\n"
         "<tr><td><div id=\"uploadInfo\" style=\"display: none;\">\n"
         "<ul id=\"listeUploadFiles\" style=\"display: none;\"></ul>\n"
         "<p style=\"display: none;\"><span id=\"uploadOk\"></span> / <span id=\"uploadMax\"></span> "
         "<progress id=\"uploadProgress\"></progress></p>\n"
         "</div></td></tr>\n"
         "<tr><td><input type=\"button\" id=\"submitMultiplFiles\" value=\"Index Multiple Entries\" style=\"" +
         button("font-size: 15px; height: 35px; width: 170px;") + "\" /></td></tr>\n"
         "</table>\n"
         "<input type=\"file\" id=\"files\" name=\"file[]\" multiple=\"multiple\" style=\"display: none;\" />\n"
         "<input type=\"reset\" id=\"resetFiles\" style=\"display: none;\" />\n"
         "</form>\n"
         "<p id=\"error\" style=\"color: red; font-weight: bold;\"></p>\n"
         "</div>\n";
  return out;
}

// The search forms.
std::string homeSearchForms(const std::string& p, const std::string& frame, const std::string& frame0) {
  // The forms share the path /search and differ in what they send: an uploaded image by POST, or
  // one of the parameters uri, id and subid by GET. frame0 already holds a width, whereas frame
  // gets one appended for each box.
  std::string out;
  out += "<br />\n<h2>Search for an entry in the VIMO4 index</h2>\n<h3>Search by image content</h3>\n"
         "<div style=\"" + frame0 + "\">\n<p>Submit local image file:</p>\n"
         "<form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p +
         "/search\" onsubmit=\"return formSearchValidate(this,'image');\">\n"
         "<a href=\"#\" id=\"upfile1\" style=\"display: inline-block; text-align: center; line-height: 32px; "
         "text-decoration: none; " + button("font-size: 15px; height: 32px; width: 110px;") + "\">Search</a>\n"
         "<input type=\"file\" id=\"file1\" name=\"fname\" style=\"display: none;\" "
         "onchange=\"return formSearchValidate(this,'image');\" />\n"
         "</form>\n</div>\n"
         "<div style=\"" + frame0 + "\">\n<p>or provide image URL:</p>\n"
         "<form method=\"get\" action=\"" + p + "/search\" onsubmit=\"return formSearchValidate(this,'URL');\">\n"
         "<input type=\"text\" name=\"uri\" />\n"
         "<input type=\"submit\" value=\"Search\" style=\"" + button("font-size: 15px; height: 35px; width: 80px;") +
         "\" />\n</form>\n</div>\n";
  out += "<br />\n<h3>Search by entry id</h3>\n<div style=\"" + frame + " width: 430px;\">\n"
         "<form method=\"get\" action=\"" + p + "/search\" onsubmit=\"return formIDValidate(this);\">\n"
         "id: <input type=\"text\" name=\"id\" />\n"
         "<input type=\"submit\" value=\"Search\" style=\"" + button("font-size: 15px; height: 35px; width: 80px;") +
         "\" />\n<br /><small><i>Exact match search.</i></small>\n</form>\n</div>\n";
  out += "<br />\n<div style=\"" + frame + " width: 430px;\">\n"
         "<form method=\"get\" action=\"" + p + "/search\" onsubmit=\"return formSubIDValidate(this);\">\n"
         "sub-id: <input type=\"text\" name=\"subid\" />\n"
         "<input type=\"submit\" value=\"Search\" style=\"" + button("font-size: 15px; height: 35px; width: 80px;") +
         "\" />\n<br /><small><i>Your query string is a substring of the id.</i></small>\n</form>\n</div>\n";
  return out;
}

// The delete and clear forms.
std::string homeDeleteForms(const std::string& p, const std::string& frame) {
  std::string out;
  // The ampersands are written as entities because they stand in an attribute; the browser decodes
  // them before running the code. The id is validated first, so the question appears only for an
  // id that passes, and a false result from either step stops the submission.
  out += "<br />\n<h2>Delete entry</h2>\n<div style=\"" + frame + " width: 530px;\">\n"
         "<form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p + "/delete\">\n"
         "Entry id: <input type=\"text\" name=\"id\" id=\"deleteID\" />\n"
         "<input type=\"submit\" value=\"Delete entry\" onclick=\"return formDeleteIDValidate('#deleteID') &amp;&amp; "
         "confirm('Are you sure to delete this entry ?');\" style=\"" +
         button("font-size: 15px; height: 35px; width: 110px;") + "\" />\n</form>\n</div>\n";
  // This form has no fields: the path alone says what to do, and the confirmation is the only step
  // between the click and the request.
  out += "<br />\n<form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p +
         "/clear\" style=\"display: inline;\">\n"
         "<input type=\"submit\" value=\"Clear all entries\" onclick=\"return confirm('WARNING: You are about to "
         "delete all indexed data. Click OK to continue ?');\" style=\"" +
         button("font-size: 17px; height: 40px; width: 150px;") + "\" />\n</form>\n";
  return out;
}

}  // namespace

// Returns a bare document. prefix and docLink arrive raw and are escaped here; the form builders
// below get the escaped prefix p.
std::string homePage(const std::string& prefix, const std::string& docLink, const HomeFigures& figures) {
  std::string p = escapeAttr(prefix);
  std::string docUrl = escapeAttr(docLink);
  // The bar shows a truncated whole number while the add form's script gets the fraction itself: a
  // usage of 0.379 gives 37 for the bar and "0.379000" for the script.
  int percent = memoryPercent(figures.memoryUsage);
  char fraction[32];
  snprintf(fraction, sizeof fraction, "%.6f", static_cast<double>(figures.memoryUsage));
  int32_t entries = figures.entries;
  std::string frame = "border: 2px solid #1bb0e6; padding: 20px 10px 10px 10px;";
  std::string frame0 = "border: 2px solid #1bb0e6; padding: 0px 10px 10px 10px; width: 430px;";

  std::string out = kXhtmlTransitional;
  out += "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
         "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\n"
         "<title>VIMO4 Instance 4.1</title>\n"
         "<script type=\"text/javascript\">\n// <![CDATA[\n";
  // The library comes first because scripts run in document order and the ones after it may call
  // it. Being inlined, the scripts need no further requests.
  out += kJqueryScript;
  out += "\n// ]]>\n</script>\n<script type=\"text/javascript\">\n// <![CDATA[\n";
  out += kHomeScript;
  out += "// ]]>\n</script>\n"
         "<style type=\"text/css\">\n";
  out += kHomeStyle;
  out += "</style>\n</head>\n"
         "<body style=\"margin-left: 10px;\">\n<div class=\"vimo-container\">\n"
         "<br />\n<h1>VIMO4 instance</h1>\n<br />\n"
         "<h2>Memory usage</h2>\n";
  out += memoryBar(percent, "#0a0", "total used memory *", true);
  // Adds the footnote to the legend and closes the div that memoryBar leaves open. Without the
  // closing tag the rest of the page would be nested inside the legend.
  out += "        <br />\n        <i>*1-(RAM free + RAM cached)/(Total RAM)</i>\n      </div>\n";
  out += "<br />\n<span style=\"font-weight: bold;\">Indexed entries: </span>" + std::to_string(entries) +
         "&nbsp;&nbsp;<a href=\"" + p + "/list\">List index entries</a>\n<br /><br />\n";
  out += homeAddForm(p, frame, fraction);
  out += homeAddSeveralForm(frame);
  out += homeSearchForms(p, frame, frame0);
  out += homeDeleteForms(p, frame);
  out += "<br /><br /><br />\n<div class=\"vimo-help\"><a href=\"" + docUrl +
         "\">FAQ, Resources for developers, API Documentation, Mobile SDK</a></div>\n<br />\n<hr />\n"
         "<center><small>VIMO version 4.1</small></center>\n"
         "</div>\n";
  // This script stands at the end of the body so that the elements above exist when it runs, and
  // the variable is set before kUploadScript. It takes the raw prefix through jsString rather than
  // p, because HTML entities are not decoded inside a script and would stay in the path.
  out += "<script type=\"text/javascript\">\n// <![CDATA[\nvar vimoPrefix = '" + jsString(prefix) + "';\n";
  out += kUploadScript;
  out += "// ]]>\n</script>\n</body>\n</html>\n";
  return out;
}

// The page comes in three pieces, sent in order: this one, kStatsPageMiddle and statsPageEnd. This
// one stops in the middle of a heading, and the "OK" that completes it opens the next piece. If
// each piece is sent only once the lock named before it is held, a page that stops short shows
// which lock is being waited for.
std::string statsPageStart(int32_t readLocks, int32_t writeLocks) {
  std::string head = kXhtmlTransitional;
  head += "<html>\n  <head>\n    <meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\n"
          "    <title>vimo_manager</title>\n  </head>\n  <body>\n";
  head += "    <h2>Nb of RO locks : " + std::to_string(readLocks) + "</h2>\n";
  head += "    <h2>Nb of RW locks : " + std::to_string(writeLocks) + "</h2>\n";
  head += "    <h2>Trying to lock RO ... ";
  return head;
}

// Completes the heading for the read lock and opens the one for the write lock, which statsPageEnd
// completes in turn.
const char kStatsPageMiddle[] = " OK </h2>\n    <h2>Trying to lock RW ... ";

std::string statsPageEnd(const std::string& prefix) {
  return " OK </h2>\n    <div class=\"vimo-info\">\n      <a href=\"" + escapeAttr(prefix) +
         "/\" >Back to home page</a>\n  </body>\n</html>\n";
}

// Returns a bare document with prefix escaped here. The answers describe how other code behaves,
// such as overwriting an existing id, judging the format by the file's header and logging ids, so
// a change there has to be reflected in this text.
std::string faqPage(const std::string& rawPrefix) {
  std::string prefix = escapeAttr(rawPrefix);
  // The same declaration as kXhtmlTransitional, written out because the lines here end in CR LF
  // and that constant ends in a bare line feed.
  std::string out = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n<html>\r\n<head>\r\n"
         "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\r\n"
         "<title>VIMO: FAQ</title>\r\n</head>\r\n<body>\r\n";
  out += html_bodyheader("Frequently Asked Questions", false);
  out += "<div class=\"vimo-faq\">\r\n<a href=\"" + prefix + "/\" >Back to home page</a>\r\n"
         "<h3>Can I index an image several times ?</h3>\r\n<p>Yes, under different ids. When the image is "
         "recognised, every one of its entries is returned.</p>\r\n"
         "<h3>Can I index several entries with the same id ?</h3>\r\n<p>No. The id is a unique key: indexing "
         "an existing id overwrites its entry.</p>\r\n"
         "<h3>What characters are allowed for entry fields (id, summary) ?</h3>\r\n<p>All "
         "<a href=\"https://www.unicode.org/charts/\">Unicode characters</a>.</p>\r\n"
         "<h3>Indexation fails. I am trying to index  a .jpg file but I receive the message : 'Incorrect image "
         "format' ?</h3>\r\n<p>The file's header decides the format, not its name.</p>\r\n"
         "<h3>(Privacy) Are images stored ?</h3>\r\n<p>Never: an image is only held in memory while its "
         "descriptor is computed.</p>\r\n"
         "<h3>(Privacy) Could anyone possibly get my images ? What are the traces left by an entry submission "
         "?</h3>\r\n<p>The index keeps ids and summaries; clearing the database removes them. Ids also appear "
         "in the system log.</p>\r\n</div>\r\n</body>\r\n</html>\r\n";
  return out;
}

// A fragment for the htmlhead argument of show_response. It carries the sorting script for the
// table that listPageBody marks with the class sortable.
std::string listPageHead() {
  std::string head = "<script type='text/javascript'>\n// <![CDATA[\n";
  head += kSortTableScript;
  head += "\n// ]]>\n</script>\n";
  return head;
}

// count is only printed, and the table is built from entries alone; nothing here compares the two,
// so the caller has to pass figures that agree. Rows follow the order of the map, which is the
// byte order of the ids.
std::string listPageBody(const std::string& prefix, int32_t count, const std::map<std::string, std::string>& entries) {
  std::string p = escapeAttr(prefix);
  std::string body = html_bodyheader("VIMO entry list", false);
  body += "    <div class=\"vimo-list\" >\n";
  body += "      <a href=\"" + p + "/\" >Back to home page</a>\n";
  body += "      <br />\n";
  body += "      <h4 style=\"display: block; margin-right:20px;\">You have " + std::to_string(count) +
          " indexed entries(s).</h4>\n";
  // With no entries the table is left out, and with it the "Del. All" button in its last row.
  if (!entries.empty()) {
    body += "        <table class='sortable' style=\"width: 55%; background-color: #b9c9fe;\">\n"
            "          <thead style=\"cursor: default;\">\n"
            "          <tr>\n"
            "            <th  align='left' style='background-color: #1c6dbf; color:#fff;'>Entry id</th>\n"
            "            <th  align='left' style='background-color: #1c6dbf; color:#fff;'>Entry summary</th>\n"
            // The delete column is not sorted: SortTable cannot read its cells.
            "            <th  class='sorttable_nosort' align='left' style='background-color: #b9c9fe; color:#fff;'></th>\n"
            "          </tr>\n"
            "          </thead>\n"
            "          \n";
    bool first = true;
    // first is captured by reference, so each call flips the colour for the next row. With three
    // entries the rows get #a5caef, #b9c9fe and #a5caef, and the closing "Del. All" row continues
    // with #b9c9fe.
    auto rowStart = [&first]() {
      std::string colour = first ? "#a5caef" : "#b9c9fe";
      first = !first;
      return "            <tr style=\"background-color: " + colour + ";\">\n";
    };
    for (const auto& entry : entries) {
      body += rowStart();
      body += "              <td class='id' style=\"width:50%;\" >" + escapeText(entry.first) + "</td>\n";
      body += "              <td class='summary' style=\"width:50%;\">" + escapeText(entry.second) + "</td>\n";
      body += "              <td class='delete' style=\"width:5%;\">\n";
      // Each row is a form of its own, so its button sends just the id of that row.
      body += "              <form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p + "/delete\">\n";
      body += "                <fieldset style=\"border:none;\" >\n";
      // The browser decodes the escaped value before sending it, so the id goes back as it stands
      // in the index. The attribute is in single quotes, which the escaping therefore has to
      // cover.
      body += "                  <input  type=\"hidden\" name=\"id\" value='" + escapeAttr(entry.first) + "'/>\n";
      body += "                  <input type=\"submit\" value=\"Delete\" />\n";
      body += "                </fieldset>\n              </form>\n              </td>\n            </tr>\n";
    }
    // The last row is added after the loop through the same lambda, which keeps the colours
    // alternating. Its first two cells are empty so that the button falls in the delete column.
    body += rowStart();
    body += "              <td  class='id' style=\"width:50%;\"></td>\n"
            "              <td  class='summary' style=\"width:50%;\"></td>\n"
            "              <td class='deleteall' style=\"width:5%;\">\n";
    body += "              <form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p + "/clear\">\n";
    body += "                <fieldset style=\"border:none;\">\n"
            "                  <input type=\"submit\" onclick=\"return confirm('WARNING: You are about to delete all "
            "indexed data. Click OK to continue ?');\" value=\"Del. All\" />\n"
            "                </fieldset>\n              </form>\n              </td>\n            </tr>\n";
    body += "          \n        </table>\n";
  }
  body += "      </div>\n";
  return body;
}

}  // namespace vimo4
