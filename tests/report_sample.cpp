// Writes the sample plan's report, with the hostile texts, into the directory
// given, for report_files_test.sh to read with xmllint and python3.
#include <cstdio>

#include "plan/report.h"
#include "report_sample.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: report_sample DIR\n");
    return 2;
  }
  const Error err = writeReport(argv[1], samplePlanReport(true));
  if (!err.ok()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
