#include "ledger/journal.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "ledger/journal_codec.h"
#include "log.h"

namespace {

// Bytes kept for a journal that cannot be written, so that a long failure
// cannot fill the memory; past it the oldest lines are lost.
constexpr size_t kMaxUnwritten = 1 << 20;
// Names tried for a journal moved aside in the same second.
constexpr int kMoveAsideAttempts = 100;

// Reads `file` from `from` to its end, a line at a time, without its "\n":
// `onLine(text, length, whole)` gets each line, `whole` false for a last one
// without its "\n"; a line longer than `maxLine` bytes gets an empty `text`
// and its whole `length`, and is never held in memory. `*endsInNewline`:
// nothing was read, or the last byte is "\n".
Error readLines(
    AppendFile* file, std::uint64_t from, size_t maxLine,
    const std::function<void(const std::string& text, std::uint64_t length, bool whole)>& onLine,
    bool* endsInNewline) {
  *endsInNewline = true;
  std::string line;
  std::uint64_t length = 0;  // of the line so far, also past maxLine
  char buf[65536];
  for (std::uint64_t offset = from;;) {
    size_t n = 0;
    Error err = file->ReadAt(offset, buf, sizeof buf, &n);
    if (!err.ok()) return err;
    if (n == 0) break;
    offset += n;
    for (size_t start = 0; start < n;) {
      const auto* newline = static_cast<const char*>(std::memchr(buf + start, '\n', n - start));
      const size_t end = newline != nullptr ? static_cast<size_t>(newline - buf) : n;
      length += end - start;
      if (length <= maxLine) line.append(buf + start, end - start);
      start = end;
      if (newline == nullptr) break;
      start++;
      if (length > maxLine) line.clear();
      onLine(line, length, true);
      line.clear();
      length = 0;
    }
    *endsInNewline = buf[n - 1] == '\n';
  }
  if (length > 0) {
    if (length > maxLine) line.clear();
    onLine(line, length, false);
  }
  return Error();
}

// Why a line is not taken as an event.
enum class Fault {
  kTooLong,         // longer than kMaxJournalLine; `value` its length
  kNotAnEvent,      // not JSON, not an object, or without its "event"
  kNumberTooLarge,  // "n" past kMaxOperationNumber; `value` the number
};
struct LineFault {
  std::uint64_t number;  // of the line in what was read, from 1
  std::uint64_t offset;  // of its first byte in the file
  Fault fault;
  std::uint64_t value;
  bool whole;  // it ends in "\n"
};

// Reads the events of `file` from `from` (its first line, when `from` is not
// 0, taken as the end of one cut off) into `onEvent`, each with its line's
// number; `onFault` gets every line that is not one. Blank lines are neither.
Error readEvents(AppendFile* file, std::uint64_t from,
                 const std::function<void(JournalEvent&& event, std::uint64_t number)>& onEvent,
                 const std::function<void(const LineFault& fault)>& onFault, bool* endsInNewline) {
  std::uint64_t number = 0;
  std::uint64_t offset = from;
  return readLines(
      file, from, kMaxJournalLine,
      [&](const std::string& text, std::uint64_t length, bool whole) {
        const std::uint64_t start = offset;
        offset += length + 1;
        // The partial line before the first whole one is not read.
        if (from > 0 && number++ == 0) return;
        if (from == 0) number++;
        if (length > kMaxJournalLine) {
          onFault({number, start, Fault::kTooLong, length, whole});
          return;
        }
        if (text.find_first_not_of(" \t\r") == std::string::npos) return;
        JournalEvent event;
        if (!decodeJournalLine(text, &event)) {
          onFault({number, start, Fault::kNotAnEvent, 0, whole});
          return;
        }
        if (event.n > kMaxOperationNumber) {
          onFault({number, start, Fault::kNumberTooLarge, event.n, whole});
          return;
        }
        onEvent(std::move(event), number);
      },
      endsInNewline);
}

// Reads the events of `file` (at `path`) back into `onEvent`, as Open() says;
// `*size` gets its size and `*endsInNewline` whether its last line is whole.
Error readBack(AppendFile* file, const std::string& path,
               const std::function<void(JournalEvent&& event)>& onEvent,
               std::vector<std::string>* warnings, std::uint64_t* size, bool* endsInNewline) {
  Error err = file->Size(size);
  if (!err.ok()) return err;

  // Of a large journal, from the first whole line of its last bytes.
  const std::uint64_t from = *size > kJournalReadBack ? *size - kJournalReadBack - 1 : 0;
  if (from > 0) {
    warnings->push_back("[WARN] diário " + path + ": " + std::to_string(*size >> 20) +
                        " MiB; lidas só as linhas dos últimos " +
                        std::to_string(kJournalReadBack >> 20) + " MiB");
  }
  return readEvents(
      file, from, [&onEvent](JournalEvent&& event, std::uint64_t) { onEvent(std::move(event)); },
      [&](const LineFault& fault) {
        std::string warning =
            "[WARN] diário " + path + ": linha " +
            (from == 0 ? std::to_string(fault.number) : "no byte " + std::to_string(fault.offset));
        switch (fault.fault) {
          case Fault::kTooLong:
            warning += " com " + std::to_string(fault.value) + " bytes, mais que " +
                       std::to_string(kMaxJournalLine);
            break;
          case Fault::kNotAnEvent:
            warning += " ilegível";
            break;
          case Fault::kNumberTooLarge:
            warning += " com o número de operação " + std::to_string(fault.value) + ", maior que " +
                       std::to_string(kMaxOperationNumber);
            break;
        }
        warnings->push_back(warning + ", ignorada");
      },
      endsInNewline);
}

}  // namespace

std::string JournalEvent::Get(const std::string& key) const {
  for (const auto& field : fields) {
    if (field.first == key) return field.second;
  }
  return "";
}

Error Journal::Open(const std::string& path, const std::vector<std::string>& notInside,
                    const Clock& clock, std::unique_ptr<Journal>* journal,
                    const std::function<void(JournalEvent&& event)>& onEvent,
                    std::vector<std::string>* warnings) {
  const std::string missing = journalCodecMissing();
  if (!missing.empty()) return Error::New(missing);
  std::unique_ptr<AppendFile> file;
  Error err = AppendFile::Open(path, notInside, &file);
  if (!err.ok()) return err;
  std::uint64_t size = 0;
  bool endsInNewline = true;
  err = readBack(file.get(), path, onEvent, warnings, &size, &endsInNewline);
  if (!err.ok()) return err;
  journal->reset(new Journal(std::move(file), clock, endsInNewline));
  (*journal)->large_ = size > kJournalMoveAsideAbove;
  return Error();
}

Error Journal::Read(
    const std::string& path,
    const std::function<void(JournalEvent&& event, std::uint64_t line)>& onEvent,
    const std::function<void(std::uint64_t line, const std::string& why)>& onUnreadable,
    std::vector<std::string>* warnings) {
  const std::string missing = journalCodecMissing();
  if (!missing.empty()) return Error::New(missing);
  std::unique_ptr<AppendFile> file;
  Error err = AppendFile::OpenToRead(path, &file);
  if (!err.ok()) return err;
  bool endsInNewline = true;
  return readEvents(
      file.get(), 0, onEvent,
      [&](const LineFault& fault) {
        switch (fault.fault) {
          case Fault::kTooLong:
            // No line the manager writes comes near it, cut short or not.
            onUnreadable(fault.number, std::to_string(fault.value) + " bytes, mais que " +
                                           std::to_string(kMaxJournalLine));
            return;
          case Fault::kNotAnEvent:
            if (!fault.whole) {
              // The last line, without its "\n": a write that a crash cut short.
              warnings->push_back("[WARN] diário " + path + ": linha " +
                                  std::to_string(fault.number) + " ilegível, ignorada");
              return;
            }
            onUnreadable(fault.number, "não é um evento do diário");
            return;
          case Fault::kNumberTooLarge:
            onUnreadable(fault.number, "número de operação " + std::to_string(fault.value) +
                                           ", maior que " + std::to_string(kMaxOperationNumber));
            return;
        }
      },
      &endsInNewline);
}

Error Journal::Open(const std::string& path, const Clock& clock, std::unique_ptr<Journal>* journal,
                    std::vector<JournalEvent>* past, std::vector<std::string>* warnings) {
  return Open(
      path, {}, clock, journal, [past](JournalEvent&& event) { past->push_back(std::move(event)); },
      warnings);
}

Error Journal::MoveAside(const std::vector<JournalEvent>& kept, std::string* archive) {
  const LocalTime t = clock_.Local();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  const size_t slash = file_->path.find_last_of("/\\");
  const std::string name =
      (slash == std::string::npos ? file_->path : file_->path.substr(slash + 1)) + stamp;
  Error err;
  for (int attempt = 1; attempt <= kMoveAsideAttempts; attempt++) {
    *archive = attempt == 1 ? name : name + "-" + std::to_string(attempt);
    err = file_->MoveAside(*archive);
    if (err.ok()) break;
  }
  if (!err.ok()) return err;
  unwritten_.clear();
  for (const JournalEvent& event : kept) Write(event);
  return Error();
}

void Journal::Write(const JournalEvent& event) {
  unwritten_ += encodeJournalLine(event, clock_.Local());
  if (unwritten_.size() > kMaxUnwritten) {
    const size_t cut = unwritten_.find('\n', unwritten_.size() - kMaxUnwritten);
    unwritten_.erase(0, cut == std::string::npos ? unwritten_.size() : cut + 1);
  }
  size_t written = 0;
  std::string notice;
  const Error err = file_->Append(unwritten_, &written, &notice);
  unwritten_.erase(0, written);
  if (!notice.empty()) logLine("[WARN] diário " + notice);
  if (err.ok()) {
    failing_ = false;
    return;
  }
  if (!failing_) logLine("[WARN] diário: " + err.message());
  failing_ = true;
}
