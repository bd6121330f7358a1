#include <nlohmann/json.hpp>

#include <cstdio>

#include "ledger/journal_codec.h"

namespace {

using Json = nlohmann::ordered_json;

std::string isoTime(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.micros);
  return buf;
}

}  // namespace

std::string journalCodecMissing() {
  return "";
}

std::string encodeJournalLine(const JournalEvent& event, const LocalTime& time) {
  Json line;
  line["time"] = isoTime(time);
  line["event"] = event.event;
  if (event.n != 0) line["n"] = event.n;
  for (const auto& field : event.fields) {
    if (field.first != "time" && field.first != "event" && field.first != "n") {
      line[field.first] = field.second;
    }
  }
  // Text that is not UTF-8 (it cannot come from a request, which is
  // converted) is written with U+FFFD rather than thrown about.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool decodeJournalLine(const std::string& text, JournalEvent* event) {
  const Json line = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (line.is_discarded() || !line.is_object()) return false;
  const auto kind = line.find("event");
  if (kind == line.end() || !kind->is_string()) return false;
  event->event = kind->get<std::string>();
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (it.key() == "event") continue;
    if (it.key() == "n") {
      if (!it->is_number_unsigned()) return false;
      event->n = it->get<std::uint64_t>();
    } else if (it->is_string()) {
      event->fields.emplace_back(it.key(), it->get<std::string>());
    }
  }
  return true;
}
