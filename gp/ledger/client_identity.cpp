/*
 * Converts a point of sale's identity between request records, journal events and log text. One
 * table pairs each field's request key and journal key with its member, and the loops over it read
 * and write both forms, while comparison and text name the fields themselves.
 */
#include "ledger/client_identity.h"

#include <utility>
#include <vector>

#include "log.h"

namespace {

// Each field's key in a request and in the journal.
struct IdentityField {
  const char* request;
  const char* journal;
  // A pointer to member, so one loop can reach each field as identity.*field.value.
  std::string ClientIdentity::*value;
};

// The journal keys must stay as they are, or identities in existing journals would read back
// empty. A new field also needs adding to empty(), operator== and identityText().
const IdentityField kIdentityFields[] = {
    {"701-000", "app", &ClientIdentity::app},
    {"716-000", "company", &ClientIdentity::company},
    {"735-000", "name", &ClientIdentity::name},
    {"736-000", "version", &ClientIdentity::version},
    {"738-000", "certification", &ClientIdentity::certification},
};

// `parts` that are not empty, separated by `separator`.
std::string joinSent(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    // The separator goes in only once there is text, so "A", "", "B" joined by " " give "A B".
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

}  // namespace

bool ClientIdentity::empty() const {
  return app.empty() && company.empty() && name.empty() && version.empty() && certification.empty();
}

bool ClientIdentity::operator==(const ClientIdentity& other) const {
  return app == other.app && company == other.company && name == other.name &&
         version == other.version && certification == other.certification;
}

ClientIdentity identityOf(const KV& record) {
  ClientIdentity identity;
  for (const IdentityField& field : kIdentityFields) {
    identity.*field.value = echoed(record.Get(field.request), kMaxIdentityBytes);
  }
  return identity;
}

std::string identityText(const ClientIdentity& identity) {
  const auto shown = [](const std::string& value) { return logText(value); };
  const std::string application = joinSent(
      {shown(identity.name), shown(identity.version),
       identity.certification.empty() ? ""
                                      : "(certificação " + shown(identity.certification) + ")"},
      " ");
  // The application part may itself be empty, and is then skipped, so a lone company gets no
  // leading ", ".
  return joinSent(
      {application, identity.company.empty() ? "" : "empresa " + shown(identity.company),
       identity.app.empty() ? "" : "701-000 " + shown(identity.app)},
      ", ");
}

JournalEvent identityEvent(const ClientIdentity& identity) {
  JournalEvent event{"client", 0, {}};
  for (const IdentityField& field : kIdentityFields) {
    const std::string& value = identity.*field.value;
    // An unsent field is left out; Get() returns "" for it on reading, so the identity comes back
    // equal.
    if (!value.empty()) event.fields.emplace_back(field.journal, value);
  }
  return event;
}

ClientIdentity identityFromEvent(const JournalEvent& event) {
  ClientIdentity identity;
  for (const IdentityField& field : kIdentityFields) {
    // Cut again here, since the journal's text may be longer than a request's field is allowed to
    // be.
    identity.*field.value = echoed(event.Get(field.journal), kMaxIdentityBytes);
  }
  return identity;
}
