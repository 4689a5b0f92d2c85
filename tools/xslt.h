// The one set of security preferences every stylesheet runs under.
#ifndef VIMO_TOOLS_XSLT_H
#define VIMO_TOOLS_XSLT_H

#include <libxslt/security.h>

// No file or network access, neither while a stylesheet is compiled (imports,
// includes) nor while it runs (document(), output documents). Made once and
// installed as the library's default on first use; process-wide.
xsltSecurityPrefsPtr xslt_forbidding_prefs();

#endif
