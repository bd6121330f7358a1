// The liveness file (-liveness): kLivenessName stands in the response
// directory while the manager serves, for the clients that look for it before
// they write a request, and only then: not while the manager plays inactive,
// nor once it stops.
#ifndef GP_EXCHANGE_LIVENESS_H_
#define GP_EXCHANGE_LIVENESS_H_

#include <string>
#include <utility>

#include "platform/fs.h"

class Liveness {
 public:
  explicit Liveness(std::string respDir) : respDir_(std::move(respDir)) {}

  // Whether the file should stand now. Placed as a reply is (the temporary
  // file, then one rename), over one a killed manager left; removed only
  // while it is still the file placed. Done once a change: a failure is told
  // once, in a [WARN] line, and not tried again until it is wanted anew.
  void Follow(bool serving);

  // Whether the file placed was asked for and placed.
  bool placed() const { return placed_.id != 0; }

 private:
  const std::string respDir_;
  bool serving_ = false;
  FileStamp placed_;  // id 0 when none
};

// The file's record: "000-000 = TEF", then the end line.
std::string livenessRecord();

#endif  // GP_EXCHANGE_LIVENESS_H_
