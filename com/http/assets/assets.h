// The browser scripts and styles that the pages carry inline, embedded at
// build time: the npm packages pinned in package-lock.json beside this file,
// and the pages' own scripts and styles (the .js and .css files here).
#ifndef VIMO_COM_HTTP_ASSETS_ASSETS_H
#define VIMO_COM_HTTP_ASSETS_ASSETS_H

namespace vimo4 {

// jQuery 1.9.1, minified.
extern const char kJqueryScript[];
// SortTable version 2 with its event and forEach helpers.
extern const char kSortTableScript[];

// The home page's form checks and its several-files upload.
extern const char kHomeScript[];
extern const char kUploadScript[];
// The style sheets of the home page, the search result page and the
// not-found page.
extern const char kHomeStyle[];
extern const char kSearchStyle[];
extern const char kNotFoundStyle[];
// The not-found page's script that shows the address asked for.
extern const char kNotFoundScript[];

}  // namespace vimo4

#endif
