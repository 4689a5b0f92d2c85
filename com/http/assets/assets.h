// The browser scripts that the pages carry inline, taken at build time from
// the npm packages pinned in package-lock.json beside this file.
#ifndef VIMO_COM_HTTP_ASSETS_ASSETS_H
#define VIMO_COM_HTTP_ASSETS_ASSETS_H

namespace vimo4 {

// jQuery 1.9.1, minified.
extern const char kJqueryScript[];
// SortTable version 2 with its event and forEach helpers.
extern const char kSortTableScript[];

}  // namespace vimo4

#endif
