// A verdict on a journal after a run, for a CI job: the operations the
// journal holds and the state each ended in, what is left pending, and every
// finding, with an exit status to gate on and, when asked, a JUnit XML report.
#ifndef GP_VERIFY_H_
#define GP_VERIFY_H_

#include <cstddef>
#include <functional>
#include <string>

// Exit statuses of verifyJournal().
constexpr int kVerifyClean = 0;       // nothing pending, no finding, every line read
constexpr int kVerifyFailed = 1;      // something pending, a finding, or a line not read
constexpr int kVerifyUnreadable = 2;  // the journal (or the report) could not be read (written)

// Lines of each kind ([PENDENTE], [CHECK], [ILEGÍVEL]) that the summary lists
// at most; one more line counts the rest. The verdict and the report have
// every one.
constexpr size_t kVerifyListed = 1000;

// Reads the whole journal at `path` (Journal::Read(): a line that cannot be
// read fails the verdict, but for a last one that a crash cut short, skipped
// with a line in `warn`), replays its events into each operation's state, and
// writes the summary to `out`, a line at a time. Memory holds the operations
// still awaited and the latest ones settled, not the journal: the rest are
// counted as they settle. A finding goes with the latest operation of its
// request identifier then held (or with the request it came with, journaled
// just after it), otherwise with none. An event of an operation whose
// request was not read starts it, as a request would.
//
// With `junit` not empty, writes there a JUnit XML report: a test case an
// operation, failed when it is left pending or a finding names it; one a
// finding that names no operation (classname "CHECK", named after the
// finding's kind, identifier and line), failed; one a line not read
// (classname "ILEGÍVEL"), an error. Test cases are gathered in temporary
// files beside it as they are settled; the report is then written whole
// beside it and renamed onto it. It fails exactly when the verdict does.
//
// The journal is only read: a link and what is not a regular file are
// refused, whoever owns it, and a missing one is not created.
int verifyJournal(const std::string& path, const std::string& junit,
                  const std::function<void(const std::string&)>& out,
                  const std::function<void(const std::string&)>& warn);

// `text` fit for an XML 1.0 attribute or element: markup and quotes escaped,
// and every character XML 1.0 forbids (most control characters, and bytes that
// are not UTF-8) replaced by U+FFFD.
std::string xmlEscape(const std::string& text);

#endif  // GP_VERIFY_H_
