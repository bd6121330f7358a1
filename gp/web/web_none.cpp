// A build without Boost.Beast: -web is refused at start.
#include "web/web.h"

Error WebServer::Start(const Options&, GP*, std::unique_ptr<WebServer>*) {
  return Error::New("este gp foi compilado sem a página (-web): falta Boost.Beast (libboost-dev)");
}
