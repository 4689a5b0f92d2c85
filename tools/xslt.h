// The one set of security preferences every stylesheet runs under.
#ifndef VIMO_TOOLS_XSLT_H
#define VIMO_TOOLS_XSLT_H

#include <libxslt/security.h>
#include <libxslt/xsltInternals.h>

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

#endif
