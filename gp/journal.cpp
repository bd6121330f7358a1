#include "journal.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "log.h"

namespace {

using Json = nlohmann::ordered_json;

// Bytes kept for a journal that cannot be written, so that a long failure
// cannot fill the memory; past it the oldest lines are lost.
constexpr size_t kMaxUnwritten = 1 << 20;

std::string isoTime(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.micros);
  return buf;
}

// The event a parsed line holds, if it is one.
bool toEvent(const Json& line, JournalEvent* event) {
  if (!line.is_object()) return false;
  const auto kind = line.find("event");
  if (kind == line.end() || !kind->is_string()) return false;
  event->event = kind->get<std::string>();
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (it.key() == "event" || it.key() == "time") continue;
    if (it.key() == "n") {
      if (!it->is_number_unsigned()) return false;
      event->n = it->get<std::uint64_t>();
    } else if (it->is_string()) {
      event->fields.emplace_back(it.key(), it->get<std::string>());
    }
  }
  return true;
}

}  // namespace

std::string JournalEvent::Get(const std::string& key) const {
  for (const auto& field : fields) {
    if (field.first == key) return field.second;
  }
  return "";
}

std::string journalLine(const JournalEvent& event, const LocalTime& time) {
  Json line;
  line["time"] = isoTime(time);
  line["event"] = event.event;
  if (event.n != 0) line["n"] = event.n;
  for (const auto& field : event.fields) line[field.first] = field.second;
  // Text that is not UTF-8 (it cannot come from a request, which is
  // converted) is written with U+FFFD rather than thrown about.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Error Journal::Open(const std::string& path, const Clock& clock, std::unique_ptr<Journal>* journal,
                    std::vector<JournalEvent>* past, std::vector<std::string>* warnings) {
  std::unique_ptr<AppendFile> file;
  Error err = AppendFile::Open(path, &file);
  if (!err.ok()) return err;
  std::string data;
  err = file->ReadAll(&data);
  if (!err.ok()) return err;

  size_t lineNumber = 0;
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    const std::string text = data.substr(start, end - start);
    start = end + 1;
    lineNumber++;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    JournalEvent event;
    if (parsed.is_discarded() || !toEvent(parsed, &event)) {
      warnings->push_back("[WARN] diário " + logText(path) + ": linha " +
                          std::to_string(lineNumber) + " ilegível, ignorada");
      continue;
    }
    past->push_back(std::move(event));
  }
  const bool endsInNewline = data.empty() || data.back() == '\n';
  journal->reset(new Journal(std::move(file), clock, endsInNewline));
  return Error();
}

void Journal::Write(const JournalEvent& event) {
  unwritten_ += journalLine(event, clock_.Local());
  if (unwritten_.size() > kMaxUnwritten) {
    const size_t cut = unwritten_.find('\n', unwritten_.size() - kMaxUnwritten);
    unwritten_.erase(0, cut == std::string::npos ? unwritten_.size() : cut + 1);
  }
  size_t written = 0;
  const Error err = file_->Append(unwritten_, &written);
  unwritten_.erase(0, written);
  if (err.ok()) {
    failing_ = false;
    return;
  }
  if (!failing_) logLine("[WARN] diário: " + err.message());
  failing_ = true;
}
