// The page's files, embedded at build time from gp/web/ (cmake/embed_web.cmake):
// nothing is served from disk.
#ifndef GP_WEB_PAGE_H_
#define GP_WEB_PAGE_H_

extern const char kWebIndexHtml[];
extern const char kWebAppJs[];
extern const char kWebAppCss[];

#endif  // GP_WEB_PAGE_H_
