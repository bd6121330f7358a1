// The journal: the ledger's events on disk, one JSON object a line (JSON
// Lines), appended as each event happens and read back at start, so that an
// operation left pending when the manager stopped is pending again.
#ifndef GP_JOURNAL_H_
#define GP_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "platform/append_file.h"

// One event: its kind, the number of the operation it concerns, and text
// fields in the order written.
struct JournalEvent {
  std::string event;
  std::uint64_t n = 0;  // the operation's number in the ledger; 0: none
  std::vector<std::pair<std::string, std::string>> fields;

  // The field's text, or "" when absent.
  std::string Get(const std::string& key) const;
};

class Journal {
 public:
  // Opens the journal at `path`, creating it when missing, and reads back
  // its events into `past`. A line that cannot be read (the last one, cut
  // short by a crash) is skipped with a line in `warnings`.
  static Error Open(const std::string& path, const Clock& clock, std::unique_ptr<Journal>* journal,
                    std::vector<JournalEvent>* past, std::vector<std::string>* warnings);

  // Appends `event` with the local time as one line. A failure is logged
  // once; the lines not written go with the next event.
  void Write(const JournalEvent& event);

  const std::string& path() const { return file_->path; }

 private:
  Journal(std::unique_ptr<AppendFile> file, const Clock& clock, bool endsInNewline)
      : file_(std::move(file)), clock_(clock), unwritten_(endsInNewline ? "" : "\n") {}

  std::unique_ptr<AppendFile> file_;
  const Clock& clock_;
  std::string unwritten_;  // lines that a failed write left, in order
  bool failing_ = false;   // a failure was logged and no write has worked since
};

#endif  // GP_JOURNAL_H_
