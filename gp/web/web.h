// The web page (-web): an HTTP server on a thread of its own that shows the
// terminal, its receipts, the ledger and the log (web_view.h), and hands the
// tester's choices to the loop as messages (GP::Post()). Nothing of it runs
// without -web.
#ifndef GP_WEB_H_
#define GP_WEB_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "gp.h"
#include "options.h"

class PlanRunner;

// The largest request body taken; a larger one is refused (413).
constexpr size_t kMaxWebBody = size_t{16} * 1024;
// The most connections served at once, and of them event streams; past it a
// new connection is closed at once.
constexpr size_t kMaxWebConnections = 64;
constexpr size_t kMaxWebStreams = 16;
// The most states (each up to kWebLargestState) that replies being written
// may hold at once: the replies of one state share it, however many. Past
// it /api/state answers 503, and the page comes without its state.
constexpr size_t kWebStatesSent = 4;

class WebServer {
 public:
  virtual ~WebServer() = default;

  // Binds options.web and starts serving on a thread of its own, fed by
  // `gp`'s loop: done before the banner, so that an address that cannot be
  // bound fails the start. `gp` must outlive the server, or its Stop().
  static Error Start(const Options& options, GP* gp, std::unique_ptr<WebServer>* out);

  // "[WEB] http://ADDRESS:PORT/", with the port bound.
  virtual std::string line() const = 0;
  // What the operator must know beside it: off the loopback, a warning and
  // the token that state-changing calls need.
  virtual std::vector<std::string> notes() const = 0;

  // The plan that `runner` plays (alive until Stop()), for GET and POST
  // /api/plan; until then those answer 409.
  virtual void ShowPlan(PlanRunner* runner) = 0;

  // Stops serving and lets go of the loop. Idempotent; the destructor calls it.
  virtual void Stop() = 0;
};

#endif  // GP_WEB_H_
