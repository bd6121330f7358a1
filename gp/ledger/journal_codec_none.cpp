/*
 * Every line encodes to an empty text and none decodes, so no event passes through this codec.
 */
#include "ledger/journal_codec.h"

std::string journalCodecMissing() {
  return "esta compilação não tem o diário: falta nlohmann-json3-dev ao compilar";
}

std::string encodeJournalLine(const JournalEvent&, const LocalTime&) {
  return "";
}

bool decodeJournalLine(const std::string&, JournalEvent*) {
  return false;
}
