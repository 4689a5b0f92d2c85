// The one set of security preferences every stylesheet runs under, and the
// one runner of the service's stylesheets (result pages and request log).
#ifndef VIMO_TOOLS_XSLT_H
#define VIMO_TOOLS_XSLT_H

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxslt/security.h>
#include <libxslt/xsltInternals.h>

#include <string>

// No file or network access, neither while a stylesheet is compiled (imports,
// includes) nor while it runs (document(), output documents). Made once and
// installed as the library's default on first use; process-wide.
xsltSecurityPrefsPtr xslt_forbidding_prefs();

// Bounds of one transformation: template calls nested at most
// XSLT_MAX_TEMPLATE_DEPTH deep, at most XSLT_MAX_TEMPLATE_VARS variables
// alive, at most XSLT_MAX_OPERATIONS XPath operations in all. A stylesheet
// past them stops with an error (the transform context's state is then
// stopped or in error, and the error function is called).
#define XSLT_MAX_TEMPLATE_DEPTH 1000
#define XSLT_MAX_TEMPLATE_VARS 15000
#define XSLT_MAX_OPERATIONS 1000000UL
void xslt_limit(xsltTransformContextPtr ctxt);

// Whether the text reads (as xslt_run reads it) and compiles as a
// stylesheet under the forbidding preferences; nothing is logged.
bool xslt_compiles(const std::string& stylesheet);

// Why xslt_run gave no document.
enum class XsltFailure {
  None,
  Unreadable,   // the text is not a document this program reads (see xml_read_untrusted)
  NotCompiled,  // the document is no stylesheet
  NoContext,    // no transformation could be set up (memory)
  NoDocument,   // the transformation gave no document
  Failed,       // the transformation stopped with an error (or past the bounds)
};

// The stylesheet text read as a document from outside, compiled and applied
// to doc with the forbidding preferences and the bounds above. params is a
// null-terminated list of names and values, each value passed as a string,
// or null. The messages of the transformation (those of the processor and
// of the XML library on this thread) go to onMessage with messageCtx; those
// of reading and compiling are dropped. The XML library's handler of the
// thread is left as it was. Returns the result document, which the caller
// frees, or null with failure saying why and readError why the text was
// refused when it was unreadable.
xmlDocPtr xslt_run(const std::string& stylesheet, xmlDocPtr doc, const char** params, void* messageCtx,
                   xmlGenericErrorFunc onMessage, XsltFailure& failure, std::string& readError);

#endif
