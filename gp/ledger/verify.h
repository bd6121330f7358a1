// A verdict on a journal after a run, for a CI job: the operations the
// journal holds and the state each ended in, what is left pending, and every
// finding, with an exit status to gate on and, when asked, a JUnit XML report.
#ifndef GP_VERIFY_H_
#define GP_VERIFY_H_

#include <functional>
#include <string>

// Exit statuses of verifyJournal().
constexpr int kVerifyClean = 0;       // nothing pending, no finding, every line read
constexpr int kVerifyFailed = 1;      // something pending, a finding, or a line not read
constexpr int kVerifyUnreadable = 2;  // the journal (or the report) could not be read (written)

// Reads the whole journal at `path` (Journal::Read(): a line that cannot be
// read fails the verdict, but for a last one that a crash cut short, skipped
// with a line in `warn`), replays its events into each operation's state, and
// writes the summary to `out`, a line at a time. With `junit` not empty,
// writes there a JUnit XML report, one test case per operation and one per
// line not read, through a temporary file beside it and a rename. The
// journal is only read: a link and what is not a regular file are refused,
// whoever owns it, and a missing one is not created.
int verifyJournal(const std::string& path, const std::string& junit,
                  const std::function<void(const std::string&)>& out,
                  const std::function<void(const std::string&)>& warn);

// `text` fit for an XML 1.0 attribute or element: markup and quotes escaped,
// and every character XML 1.0 forbids (most control characters, and bytes that
// are not UTF-8) replaced by U+FFFD.
std::string xmlEscape(const std::string& text);

#endif  // GP_VERIFY_H_
