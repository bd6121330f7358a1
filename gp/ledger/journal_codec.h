// The journal's lines in and out of JSON. Built with nlohmann-json where the
// build machine has it (journal_codec_json.cpp); without it the manager is
// built all the same and only -journal is refused (journal_codec_none.cpp).
#ifndef GP_JOURNAL_CODEC_H_
#define GP_JOURNAL_CODEC_H_

#include <string>

#include "ledger/journal.h"

// Empty when lines can be written and read; otherwise why not.
std::string journalCodecMissing();

// One JSON Lines line of `event` at `time`, ending in "\n".
std::string encodeJournalLine(const JournalEvent& event, const LocalTime& time);

// The event `line` holds; false when it is not one (not JSON, not an object,
// or without its "event").
bool decodeJournalLine(const std::string& line, JournalEvent* event);

#endif  // GP_JOURNAL_CODEC_H_
