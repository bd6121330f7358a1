// The point of sale's own fields: which application sends the requests, in
// which version and certification, and of which company, as it says in each
// request. The manager logs and journals them when they change, so that a
// run's log, journal, page and report say which application was tested.
#ifndef GP_CLIENT_IDENTITY_H_
#define GP_CLIENT_IDENTITY_H_

#include <cstddef>
#include <string>

#include "exchange/kv.h"
#include "ledger/journal.h"

// The longest value kept of each field: a name, a version or a number, not a
// page of text from an untrusted request.
constexpr size_t kMaxIdentityBytes = 64;

struct ClientIdentity {
  std::string app;            // "701-000": the application's name and version, as sent
  std::string company;        // "716-000": the company's name
  std::string name;           // "735-000": the application's name
  std::string version;        // "736-000": its version
  std::string certification;  // "738-000": its certification number

  // No field was sent.
  bool empty() const;
  bool operator==(const ClientIdentity& other) const;
  bool operator!=(const ClientIdentity& other) const { return !(*this == other); }
};

// The fields `record` carries, each cut to kMaxIdentityBytes as echoed()
// cuts; "" for those it does not.
ClientIdentity identityOf(const KV& record);

// "NAME VERSION (certificação N), empresa X, 701-000 Y", leaving out what
// was not sent; each value printable, as logText() makes it.
std::string identityText(const ClientIdentity& identity);

// The journal's event "client" (of no operation): the fields sent, under
// "app", "company", "name", "version" and "certification".
JournalEvent identityEvent(const ClientIdentity& identity);
// The identity an event "client" holds.
ClientIdentity identityFromEvent(const JournalEvent& event);

#endif  // GP_CLIENT_IDENTITY_H_
