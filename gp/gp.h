// Request intake: watches the request directory, waits until "intpos.001" has
// been still for 50 ms, reads, deletes and parses it, and hands the record to
// the Handler. Also the safe placing of reply files.
#ifndef GP_GP_H_
#define GP_GP_H_

#include <memory>
#include <string>

#include "error.h"
#include "handler.h"

class GP {
 public:
  GP(std::string reqDir, std::string respDir, int logLevel, std::unique_ptr<Handler> handler);

  // The main loop. Returns only when the directory can no longer be watched,
  // always with an error.
  Error Run();

  // Handles one request file; reports through the log.
  void processReq(const std::string& path);

  const std::string reqDir;
  const std::string respDir;  // the replies use the Handler's own copy
  const int logLevel;
  const std::unique_ptr<Handler> handler;
};

std::unique_ptr<GP> NewGP(const std::string& reqDir, const std::string& respDir, int logLevel);

// The name of the request file, in the request directory; of the final
// response, in the response directory.
constexpr const char* kRequestName = "intpos.001";

// Places `data` in `dir` under `name` through the temporary file
// "intpos.temp" and one rename, so that `name` only ever shows a whole file.
// Writes from several threads take turns on the temporary file.
Error writeAtomic(const std::string& dir, const std::string& data, const std::string& name);

#endif  // GP_GP_H_
