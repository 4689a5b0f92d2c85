#include "tools/xslt.h"

xsltSecurityPrefsPtr xslt_forbidding_prefs() {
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
