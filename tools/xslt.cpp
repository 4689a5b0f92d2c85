/*
 * Compiles stylesheet text and applies it to a parsed document, with file and network access
 * forbidden and the work bounded. Both entry points first obtain the shared preferences, because
 * compilation follows the library defaults they install, then read the text, compile it and free
 * what they built. xslt_run goes on to set up a transform context, limit it, apply the stylesheet
 * and map each way of ending without a document to an XsltFailure.
 */
#include "tools/xslt.h"

#include <libxml/globals.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltutils.h>

#include "tools/xml.h"

namespace {

void dropMessage(void*, const char*, ...) {}

// The XML library's message handler of this thread, set for a scope.
class GenericErrors {
 public:
  // The initializers save the current handler before the body replaces it, so nested scopes unwind
  // in reverse order.
  GenericErrors(void* ctx, xmlGenericErrorFunc handler) : ctx_(xmlGenericErrorContext), handler_(xmlGenericError) {
    xmlSetGenericErrorFunc(ctx, handler);
  }
  ~GenericErrors() { xmlSetGenericErrorFunc(ctx_, handler_); }
  // A copy would put the saved handler back a second time, at the end of its own scope.
  GenericErrors(const GenericErrors&) = delete;
  GenericErrors& operator=(const GenericErrors&) = delete;

 private:
  void* ctx_;
  xmlGenericErrorFunc handler_;
};

}  // namespace

xsltSecurityPrefsPtr xslt_forbidding_prefs() {
  // The static initializer runs once even when threads race here; later calls return the same
  // pointer, which is not freed.
  static xsltSecurityPrefsPtr prefs = [] {
    xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    // Imports and includes read at compile time follow the default ones.
    xsltSetDefaultSecurityPrefs(p);
    return p;
  }();
  return prefs;
}

void xslt_limit(xsltTransformContextPtr ctxt) {
  if (ctxt == nullptr) return;
  ctxt->maxTemplateDepth = XSLT_MAX_TEMPLATE_DEPTH;
  ctxt->maxTemplateVars = XSLT_MAX_TEMPLATE_VARS;
  ctxt->opLimit = XSLT_MAX_OPERATIONS;
  ctxt->opCount = 0;
}

bool xslt_compiles(const std::string& stylesheet) {
  xslt_forbidding_prefs();
  // The compiler's messages quote the stylesheet, which may come from a
  // client: they are shown to no one (the search handler does the same).
  xsltSetGenericErrorFunc(nullptr, dropMessage);
  GenericErrors quiet(nullptr, dropMessage);
  std::string readError;
  xmlDocPtr styleDoc = vimo4::xml_read_untrusted(stylesheet, &readError);
  if (styleDoc == nullptr) return false;
  xsltStylesheetPtr style = xsltParseStylesheetDoc(styleDoc);  // takes styleDoc over
  if (style == nullptr) {
    // A failed compile leaves the document with the caller; after success, freeing the stylesheet
    // frees it too.
    xmlFreeDoc(styleDoc);
    return false;
  }
  xsltFreeStylesheet(style);
  return true;
}

xmlDocPtr xslt_run(const std::string& stylesheet, xmlDocPtr doc, const char** params, void* messageCtx,
                   xmlGenericErrorFunc onMessage, XsltFailure& failure, std::string& readError) {
  xsltSecurityPrefsPtr prefs = xslt_forbidding_prefs();
  failure = XsltFailure::None;
  readError.clear();
  xsltStylesheetPtr style = nullptr;
  {
    GenericErrors quiet(nullptr, dropMessage);
    xmlDocPtr styleDoc = vimo4::xml_read_untrusted(stylesheet, &readError);
    if (styleDoc == nullptr) {
      failure = XsltFailure::Unreadable;
      return nullptr;
    }
    style = xsltParseStylesheetDoc(styleDoc);  // takes styleDoc over
    if (style == nullptr) {
      xmlFreeDoc(styleDoc);
      failure = XsltFailure::NotCompiled;
      return nullptr;
    }
  }
  // The quiet scope has ended by now, so this saves the thread's original handler, not
  // dropMessage.
  GenericErrors messages(messageCtx, onMessage);
  xmlDocPtr result = nullptr;
  xsltTransformContextPtr ctxt = xsltNewTransformContext(style, doc);
  if (ctxt == nullptr) {
    failure = XsltFailure::NoContext;
  } else {
    xsltSetCtxtSecurityPrefs(prefs, ctxt);
    xslt_limit(ctxt);
    xsltSetTransformErrorFunc(ctxt, messageCtx, onMessage);
    // Quoting makes each value a literal string instead of an XPath expression. If it fails,
    // result stays null and the outcome is NoDocument.
    if (params == nullptr || xsltQuoteUserParams(ctxt, params) == 0)
      result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, ctxt);
    if (result == nullptr) {
      failure = XsltFailure::NoDocument;
    } else if (ctxt->state != XSLT_STATE_OK) {
      // A stopped transformation can still return a partial tree, which is freed here so that the
      // caller gets null.
      xmlFreeDoc(result);
      result = nullptr;
      failure = XsltFailure::Failed;
    }
    // The context refers to the stylesheet, so it goes first.
    xsltFreeTransformContext(ctxt);
  }
  xsltFreeStylesheet(style);
  return result;
}
