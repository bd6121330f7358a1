// Without nlohmann-json at build time no plan can be read: -plan is refused.
#include "plan/plan.h"

Error parsePlan(const std::string& /*json*/, const std::string& source, Plan* /*plan*/) {
  return Error::New("plano " + source +
                    ": este gp foi compilado sem nlohmann-json (apt-get install "
                    "nlohmann-json3-dev), e não lê planos");
}
