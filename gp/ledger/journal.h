// The journal: the ledger's events on disk, one JSON object a line (JSON
// Lines), appended as each event happens and read back at start, so that an
// operation left pending when the manager stopped is pending again.
#ifndef GP_JOURNAL_H_
#define GP_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "platform/append_file.h"

// One event: its kind, the number of the operation it concerns, and text
// fields in the order written. Read back, its fields hold the line's "time"
// too; writing one takes the time of the writing instead.
struct JournalEvent {
  std::string event;
  std::uint64_t n = 0;  // the operation's number in the ledger; 0: none
  std::vector<std::pair<std::string, std::string>> fields;

  // The field's text, or "" when absent.
  std::string Get(const std::string& key) const;
};

// A second reader of the ledger's events, beside the journal: each event as
// the journal gets it, on the loop's thread, after the replies are placed.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual void Event(const JournalEvent& event) = 0;
  // The events of one step of the loop (a request, an operation's end) are in.
  virtual void Flushed() {}
};

// What a start reads back, at most, whatever the journal's size: a longer
// line is skipped, and of a larger journal only its end is read.
constexpr size_t kMaxJournalLine = size_t{64} << 10;
constexpr std::uint64_t kJournalReadBack = std::uint64_t{16} << 20;
// The greatest operation number read back: a line with a greater one is
// skipped, so that the numbering never comes near wrapping.
constexpr std::uint64_t kMaxOperationNumber = 1000000000000000;  // 10^15
// A journal larger than this at start is moved aside (see MoveAside()).
constexpr std::uint64_t kJournalMoveAsideAbove = std::uint64_t{8} << 20;

class Journal {
 public:
  // Opens the journal at `path` as AppendFile::Open() does (the manager's
  // own file, not in or below `notInside`), creating it when missing, and
  // reads its events back, in order, into `onEvent`. A line that cannot be
  // read (the last one, cut short by a crash), one longer than
  // kMaxJournalLine and one whose number is past kMaxOperationNumber are
  // skipped with a line in `warnings`; of a journal larger than
  // kJournalReadBack only the lines of its last kJournalReadBack bytes are
  // read, with a line in `warnings`.
  static Error Open(const std::string& path, const std::vector<std::string>& notInside,
                    const Clock& clock, std::unique_ptr<Journal>* journal,
                    const std::function<void(JournalEvent&& event)>& onEvent,
                    std::vector<std::string>* warnings);
  // The same, every event read back into `past`, the journal anywhere.
  static Error Open(const std::string& path, const Clock& clock, std::unique_ptr<Journal>* journal,
                    std::vector<JournalEvent>* past, std::vector<std::string>* warnings);

  // Reads the whole journal at `path`, a line at a time, whatever its size:
  // for a verdict, which must not miss a line. It is only read: whoever owns
  // it, read-only or not; a link at its name and what is not a regular file
  // are refused. `onEvent` gets each event with its line's number (from 1);
  // `onUnreadable` each line that is not one, with its number and why (not
  // an event, longer than kMaxJournalLine, or an operation number past
  // kMaxOperationNumber). The last line, when it does not end in "\n" and is
  // not an event (a write that a crash cut short), is skipped instead, with
  // a line in `warnings`.
  static Error Read(
      const std::string& path,
      const std::function<void(JournalEvent&& event, std::uint64_t line)>& onEvent,
      const std::function<void(std::uint64_t line, const std::string& why)>& onUnreadable,
      std::vector<std::string>* warnings);

  // Whether the journal was larger than kJournalMoveAsideAbove when opened.
  bool large() const { return large_; }

  // Moves the journal aside, whole, to "<its name>.<YYYYMMDD-hhmmss>" in its
  // directory (a further "-N" when that name is taken) and starts the file
  // again with `kept` as its first lines. `*archive` gets the name.
  Error MoveAside(const std::vector<JournalEvent>& kept, std::string* archive);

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
  bool large_ = false;
};

#endif  // GP_JOURNAL_H_
