/*
 * Keeps events as lines of a file that is only added to. Opening reads the lines back into events
 * and readies the journal for appending; each later write encodes one event behind whatever
 * earlier writes left, then tries to append it all.
 */
#include "journal.h"

#include "journal_codec.h"
#include "log.h"

namespace {

// Bytes kept for a journal that cannot be written, so that a long failure
// cannot fill the memory; past it the oldest lines are lost.
constexpr size_t kMaxUnwritten = 1 << 20;

}  // namespace

std::string JournalEvent::Get(const std::string& key) const {
  for (const auto& field : fields) {
    if (field.first == key) return field.second;
  }
  return "";
}

Error Journal::Open(const std::string& path, const Clock& clock, std::unique_ptr<Journal>* journal,
                    std::vector<JournalEvent>* past, std::vector<std::string>* warnings) {
  const std::string missing = journalCodecMissing();
  if (!missing.empty()) return Error::New(missing);
  std::unique_ptr<AppendFile> file;
  Error err = AppendFile::Open(path, &file);
  if (!err.ok()) return err;
  std::string data;
  err = file->ReadAll(&data);
  if (!err.ok()) return err;

  size_t lineNumber = 0;
  // A last line without "\n" is still decoded: for "a\nb", end becomes 3 and start 4, which ends
  // the loop.
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    const std::string text = data.substr(start, end - start);
    start = end + 1;
    lineNumber++;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    JournalEvent event;
    if (!decodeJournalLine(text, &event)) {
      warnings->push_back("[WARN] diário " + logText(path) + ": linha " +
                          std::to_string(lineNumber) + " ilegível, ignorada");
      continue;
    }
    past->push_back(std::move(event));
  }
  // When false, the constructor puts "\n" in unwritten_, so the first event written does not join
  // the broken line.
  const bool endsInNewline = data.empty() || data.back() == '\n';
  journal->reset(new Journal(std::move(file), clock, endsInNewline));
  return Error();
}

void Journal::Write(const JournalEvent& event) {
  unwritten_ += encodeJournalLine(event, clock_.Local());
  if (unwritten_.size() > kMaxUnwritten) {
    // Cuts at a line end: with 10 bytes too many, the search starts at index 10 and everything
    // through the newline found goes.
    const size_t cut = unwritten_.find('\n', unwritten_.size() - kMaxUnwritten);
    unwritten_.erase(0, cut == std::string::npos ? unwritten_.size() : cut + 1);
  }
  size_t written = 0;
  const Error err = file_->Append(unwritten_, &written);
  // Even a failed append may have written some bytes; dropping just those lets the next call
  // resume without repeating them.
  unwritten_.erase(0, written);
  if (err.ok()) {
    failing_ = false;
    return;
  }
  if (!failing_) logLine("[WARN] diário: " + err.message());
  failing_ = true;
}
