/*
 * Turns what happens at a payment terminal and in its ledger into JSON for a web page: a full
 * state to start from and a numbered stream of events to keep it current. An incoming call locks
 * mu_, updates the bounded copies kept here, publishes an event and frees the lock before telling
 * the listener. Ledger events take two stages: Event() gathers row changes and findings, and
 * Flushed(), called after them, places the findings, publishes the rows and tells the listener. A
 * reader follows the state's seq with EventsAfter(), and starts over from the state when that
 * returns false.
 */
#include "web/web_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "ledger/client_identity.h"
#include "log.h"
#include "terminal/responses.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Text from a request may be anything: bytes that are not UTF-8 become
// U+FFFD rather than fail the whole answer.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `text` (JSON) with every "<" written "\u003c": JSON has "<" only inside
// strings, where it reads the same.
std::string noMarkup(std::string text) {
  if (text.find('<') == std::string::npos) return text;
  std::string out;
  // Each "<" grows from one byte to six, so the 64 spare bytes cover twelve of them before the
  // string has to grow again.
  out.reserve(text.size() + 64);
  for (const char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Fractions of a millisecond are cut towards zero, not rounded: 1.9 ms gives 1.
long long millisOf(MonoTime::duration span) {
  return std::chrono::duration_cast<milliseconds>(span).count();
}

// `text` in capitals, as a terminal's screen shows it: ASCII and the
// accented letters of Latin-1 (two bytes in UTF-8).
std::string capitals(const std::string& text) {
  std::string out = text;
  for (size_t i = 0; i < out.size(); i++) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      // The capital sits 0x20 below its small letter in the second byte: "á" is C3 A1 and becomes
      // C3 81, "Á". B7 is left out because C3 B7 is the division sign, and BF because the capital
      // of "ÿ" lies outside Latin-1.
      if (next >= 0xA0 && next <= 0xBE && next != 0xB7) out[i + 1] = static_cast<char>(next - 0x20);
      i++;
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// What the screen says at the end of `op`.
std::string endText(const std::string& op, const std::string& outcome, const std::string& message) {
  // The operation only matters for an approval. An outcome with no fixed text here falls through
  // to the terminal's own message, in capitals and without its final dots.
  if (outcome == "approved") {
    if (op == "CNC") return "CANCELAMENTO APROVADO";
    return op == "CHQ" ? "CHEQUE GARANTIDO" : "TRANSAÇÃO APROVADA";
  }
  if (outcome == "done") return "OPERAÇÃO CONCLUÍDA";
  if (outcome == "no_answer") return "SEM RESPOSTA";
  return capitals(message);
}

// The installments a sale's "018-000" asks for, for the page's box to start
// from: 2 to 99, as the box takes them; 0 for none or anything else.
int installmentsAsked(const SaleAsked& asked) {
  const std::string& text = asked.installments;
  // Digits only from here on, so std::stoi below has nothing to throw on.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  // Leading zeros count for nothing, as the terminal reads the field.
  const size_t first = std::min(text.find_first_not_of('0'), text.size());
  // Measured after the leading zeros: "012" leaves two digits and gives 12, while "100" leaves
  // three and gives 0. The limit of two digits also keeps std::stoi within range.
  if (text.size() - first > 2) return 0;
  const int count = first == text.size() ? 0 : std::stoi(text.substr(first));
  // A single installment counts as none asked for, so "001" gives 0.
  return count >= 2 ? count : 0;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> pageAroundState(
    std::string_view page) {
  const size_t slot = page.find(kWebStateSlot);
  if (slot == std::string_view::npos) return std::nullopt;
  // The -1 drops the literal's terminating null, so the cut falls just after the slot's closing
  // ">". Both halves are views into `page` and last only as long as its text does.
  const size_t at = slot + sizeof(kWebStateSlot) - 1;
  return std::make_pair(page.substr(0, at), page.substr(at));
}

// The entries of each table must start at 0 and rise: screenJson() takes the last step already
// reached as the current one. An operation other than CNC, ADM or CHQ gets the sale's steps.
std::vector<ScreenStep> screenSteps(const std::string& op, MonoTime::duration steps) {
  // At fractions (in hundredths) of the operation's own steps.
  struct Step {
    int at;
    const char* text;
  };
  static const Step kSale[] = {
      {0, "INSIRA OU PASSE O CARTÃO"}, {30, "DIGITE A SENHA"}, {60, "AGUARDE"}};
  static const Step kCancel[] = {{0, "CANCELAMENTO"},
                                 {20, "INSIRA OU PASSE O CARTÃO"},
                                 {50, "DIGITE A SENHA"},
                                 {75, "AGUARDE"}};
  static const Step kAdm[] = {{0, "ADMINISTRATIVO"}, {50, "AGUARDE"}};
  static const Step kCheque[] = {
      {0, "GARANTIA DE CHEQUE"}, {30, "DIGITE O CMC-7 DO CHEQUE"}, {60, "AGUARDE"}};
  const Step* begin = kSale;
  const Step* end = std::end(kSale);
  if (op == "CNC") {
    begin = kCancel;
    end = std::end(kCancel);
  } else if (op == "ADM") {
    begin = kAdm;
    end = std::end(kAdm);
  } else if (op == "CHQ") {
    begin = kCheque;
    end = std::end(kCheque);
  }
  std::vector<ScreenStep> out;
  for (const Step* step = begin; step != end; ++step) {
    // Multiplied before it is divided, so that the fraction is not lost: for steps of 10 s, a
    // sale's entries at 0, 30 and 60 fall at 0, 3000 and 6000 ms.
    out.push_back({std::chrono::duration_cast<milliseconds>(steps * step->at / 100), step->text});
  }
  return out;
}

WebView::WebView(const Clock& clock, bool interactive, bool kinds)
    : clock_(clock), interactive_(interactive), kinds_(kinds) {}

void WebView::publish(const std::string& type, const std::string& members) {
  // This is the one place where seq_ moves, by one for each event, so the numbers in events_ have
  // no gaps. EventsAfter() relies on that to find an event by subtraction.
  seq_++;
  std::string event = "{\"seq\":" + std::to_string(seq_) + ",\"type\":" + dump(type);
  if (!members.empty()) event += "," + members;
  event += "}";
  eventBytes_ += event.size();
  events_.emplace_back(seq_, std::move(event));
  // The newest event stays even when it alone passes the byte limit; otherwise a reader could
  // never receive it. revision_ is left to the callers, since only some events concern the part of
  // the state it covers.
  while (events_.size() > kWebEvents || (eventBytes_ > kWebEventBytes && events_.size() > 1)) {
    eventBytes_ -= events_.front().second.size();
    events_.pop_front();
  }
}

// Called with mu_ free: std::mutex is not recursive, so a listener that read the view back on this
// thread would lock it twice.
void WebView::changed() {
  if (listener_) listener_();
}

// REQUIRES: mu_ held. Serves both the "row" event and the state's rows, so the page gets the same
// shape from either.
std::string WebView::rowJson(const Row& row) const {
  json findings = json::array();
  for (const Finding& finding : row.findings) {
    findings.push_back({{"finding", finding.kind}, {"message", finding.message}});
  }
  json value = {{"n", row.n},
                {"op", row.op},
                {"id", row.id},
                {"amount", row.amount},
                {"amount_text", row.op == "ADM" ? "" : formatAmount(row.amount)},
                {"state", row.state},
                {"nsu", row.nsu},
                {"kind", row.kind},
                {"installments", row.installments},
                {"cash", row.cash},
                {"message", row.message},
                {"findings", findings},
                {"more_findings", row.moreFindings}};
  return dump(value);
}

std::string WebView::screenJson(const Screen& screen, MonoTime now) const {
  json steps = json::array();
  size_t current = 0;
  // The page gets times relative to the start, because a monotonic clock's own values mean nothing
  // outside this process.
  const long long elapsed = millisOf(now - screen.start);
  for (size_t i = 0; i < screen.steps.size(); i++) {
    steps.push_back({{"at_ms", screen.steps[i].at.count()}, {"text", screen.steps[i].text}});
    // Ends on the last step whose time has come: with steps at 0, 3000 and 6000 ms and 4500
    // elapsed, that is index 1.
    if (screen.steps[i].at.count() <= elapsed) current = i;
  }
  json value = {{"n", screen.n},
                {"serial", screen.serial},
                {"op", screen.op},
                {"id", screen.id},
                {"amount", screen.amount},
                {"amount_text", screen.amountText},
                {"steps", steps},
                {"elapsed_ms", elapsed},
                {"running", !screen.ended},
                {"waiting", screen.waiting && !screen.ended},
                {"preselected", screen.preselected},
                {"installments", screen.installments}};
  if (screen.ended) {
    value["outcome"] = screen.outcome;
    value["message"] = screen.message;
    value["text"] = endText(screen.op, screen.outcome, screen.message);
  } else {
    value["step"] = current;
    value["text"] = screen.steps.empty() ? "" : screen.steps[current].text;
    // Held at 0 once the limit has passed, as the end may be reported a little after it.
    if (screen.waiting) value["left_ms"] = std::max(0LL, millisOf(screen.limit - now));
  }
  return dump(value);
}

std::string WebView::unservedJson(const Unserved& request) {
  return dump(json{{"event", request.event},
                   {"op", request.op},
                   {"id", request.id},
                   {"text", inactiveText(request.event, request.op, request.id)}});
}

// Never tells the listener itself: what is published or gathered here is announced by the next
// Flushed().
void WebView::Event(const JournalEvent& event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (event.event == "check") {
    // Held back because the row a finding belongs to may come later in the same step. The
    // identifier is kept as the event gives it, like a row's, since Flushed() compares the two.
    batch_.push_back(
        {event.Get("id"), event.Get("finding"), echoed(event.Get("message"), kWebTextBytes)});
    return;
  }
  if (event.event == "client") {
    // The point of sale's latest identity, whole, in place of the one before.
    const ClientIdentity identity = identityFromEvent(event);
    client_ = dump(json{{"text", identityText(identity)},
                        {"app", identity.app},
                        {"company", identity.company},
                        {"name", identity.name},
                        {"version", identity.version},
                        {"certification", identity.certification}});
    // No change of revision_: the identity goes in the state's head, which is made anew for each
    // reader.
    publish("client", "\"client\":" + client_);
    return;
  }
  if (event.event == "ignored" || event.event == "withdrawn") {
    unserved_.push_back({event.event, echoed(event.Get("op")), echoed(event.Get("id"))});
    while (unserved_.size() > kWebUnserved) unserved_.pop_front();
    revision_++;
    publish("unserved", "\"unserved\":" + unservedJson(unserved_.back()));
    return;
  }
  // Number 0 stands for no operation, so there is no row to make or update.
  if (event.n == 0) return;
  if (event.event == "request") {
    // The row is made here and the code below then treats it like one already known, so a state
    // given by the request replaces "running". Past kWebRows the lowest numbers are dropped first.
    Row& row = rows_[event.n];
    row.n = event.n;
    row.op = event.Get("op");
    row.id = event.Get("id");
    row.amount = event.Get("amount");
    row.state = "running";
    while (rows_.size() > kWebRows) rows_.erase(rows_.begin());
  }
  const auto it = rows_.find(event.n);
  // Later events of an operation whose row has been dropped, or was never made, change nothing.
  if (it == rows_.end()) return;
  Row& row = it->second;
  const std::string state = event.Get("state");
  // An event without a state leaves the row's last one standing.
  if (!state.empty()) row.state = state;
  if (event.event == "end") {
    row.nsu = event.Get("nsu");
    row.kind = event.Get("kind");
    row.installments = event.Get("installments");
    row.cash = event.Get("cash");
    row.message = echoed(event.Get("message"));
  }
  // A state read before Flushed() already shows this change; the "row" event follows with a higher
  // seq and repeats the row whole, so applying it again does no harm.
  touched_.push_back(event.n);
  revision_++;
}

void WebView::Flushed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!batch_.empty()) revision_++;
    // A finding goes with the latest row of its identifier: the operation it
    // concerns, or the one it arrived as.
    for (Finding& finding : batch_) {
      Row* owner = nullptr;
      // Identifiers may repeat, so the search runs from the highest number down: with rows 3 and 7
      // sharing one, the finding goes to row 7.
      for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
        if (it->second.id == finding.id) {
          owner = &it->second;
          break;
        }
      }
      if (owner == nullptr) {
        // Published before the move below, which takes the finding's texts away.
        publish("finding", "\"finding\":" + dump(json{{"id", finding.id},
                                                      {"finding", finding.kind},
                                                      {"message", finding.message}}));
        loose_.push_back(std::move(finding));
        while (loose_.size() > kWebFindings) loose_.pop_front();
        continue;
      }
      if (owner->findings.size() < kWebRowFindings) {
        owner->findings.push_back(std::move(finding));
      } else {
        owner->moreFindings++;
      }
      touched_.push_back(owner->n);
    }
    batch_.clear();
    // A row touched several times in the step is sent once, in its final form, and rows go out in
    // order of number: 7, 3, 7 becomes 3, 7.
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    for (const std::uint64_t n : touched_) {
      const auto it = rows_.find(n);
      // A row may have been touched and then dropped for newer ones within the same step.
      if (it != rows_.end()) publish("row", "\"row\":" + rowJson(it->second));
    }
    touched_.clear();
  }
  changed();
}

void WebView::Took(const Terminal::Operation& operation, const SaleAsked& asked, std::uint64_t n,
                   MonoTime::duration steps) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Screen screen;
    screen.serial = operation.serial;
    screen.n = n;
    screen.op = operation.request.op;
    screen.id = echoed(operation.request.id);
    screen.amount = echoed(operation.request.valor);
    screen.amountText = screen.op == "ADM" ? "" : formatAmount(operation.request.valor);
    screen.start = clock_.Now();
    screen.steps = screenSteps(screen.op, steps);
    screen.waiting = operation.waiting;
    screen.limit = operation.end;
    screen.preselected =
        operation.preselected != nullptr ? choiceName(choiceOf(*operation.preselected)) : "";
    screen.installments = installmentsAsked(asked);
    // Replaces the screen before it, ended or not; the serial lets Ended() tell the two apart.
    screen_ = std::move(screen);
    // Drawn as of its own start, so the event carries 0 ms elapsed and the first step.
    publish("screen", "\"screen\":" + screenJson(*screen_, screen_->start));
  }
  changed();
}

void WebView::Ended(const Terminal::Operation& operation, Outcome outcome,
                    const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An end that belongs to a screen already replaced must not close the current one. Nothing has
    // changed then, so the listener is not called either.
    if (!screen_ || screen_->serial != operation.serial) return;
    screen_->ended = true;
    screen_->outcome = outcomeName(outcome);
    screen_->message = echoed(message);
    publish("screen", "\"screen\":" + screenJson(*screen_, clock_.Now()));
  }
  changed();
}

void WebView::Printed(const TerminalRequest& request, const std::string& nsu,
                      const std::vector<std::string>& customer,
                      const std::vector<std::string>& merchant) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    revision_++;
    receipts_.push_back({request.op, echoed(request.id), formatAmount(request.valor), echoed(nsu),
                         customer, merchant});
    while (receipts_.size() > kWebReceipts) receipts_.pop_front();
    // Taken after the trimming, and publish() does not touch receipts_, so the reference holds
    // until the event is made.
    const Slip& slip = receipts_.back();
    publish("receipt", "\"receipt\":" + dump(json{{"op", slip.op},
                                                  {"id", slip.id},
                                                  {"amount_text", slip.amountText},
                                                  {"nsu", slip.nsu},
                                                  {"customer", slip.customer},
                                                  {"merchant", slip.merchant}}));
  }
  changed();
}

void WebView::Queued(const std::vector<Choice>& queue) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The queue is replaced and sent whole, so the page needs no record of what was added or used.
    queue_.clear();
    for (const Choice choice : queue) queue_.emplace_back(choiceName(choice));
    publish("queue", "\"queue\":" + dump(queue_));
  }
  changed();
}

void WebView::Logged(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    revision_++;
    log_.push_back(echoed(line, kWebTextBytes));
    while (log_.size() > kWebLogLines) log_.pop_front();
    publish("log", "\"line\":" + dump(log_.back()));
  }
  changed();
}

std::string WebView::State() const {
  std::string head;
  StateRest rest;
  // `rest` starts without a text and `build` is true, so the text is always made and the pointer
  // below is never null.
  StateParts(true, &head, &rest);
  return head + *rest.text;
}

bool WebView::StateParts(bool build, std::string* head, StateRest* rest) const {
  // One reading of the clock serves the whole head, so the elapsed and the remaining time agree.
  const MonoTime now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  *head = noMarkup(
      "{\"seq\":" + std::to_string(seq_) + ",\"interactive\":" + (interactive_ ? "true" : "false") +
      ",\"kinds\":" + (kinds_ ? "true" : "false") +
      ",\"choices\":[\"approve\",\"deny\",\"disconnected\",\"busy\",\"no_answer\"],\"screen\":" +
      (screen_ ? screenJson(*screen_, now) : "null") + ",\"queue\":" + dump(queue_) +
      ",\"client\":" + (client_.empty() ? "null" : client_));
  // The head is already written at this point, even when the answer is false. It is an object left
  // open: the rest starts with a comma and ends with the closing brace. Both are taken under one
  // lock, so they match the same seq.
  if (rest->text != nullptr && rest->revision == revision_) return true;
  if (!build) return false;
  std::string rows = "[";
  for (const auto& [n, row] : rows_) rows += (rows.size() > 1 ? "," : "") + noMarkup(rowJson(row));
  rows += "]";
  json receipts = json::array();
  for (const Slip& slip : receipts_) {
    receipts.push_back({{"op", slip.op},
                        {"id", slip.id},
                        {"amount_text", slip.amountText},
                        {"nsu", slip.nsu},
                        {"customer", slip.customer},
                        {"merchant", slip.merchant}});
  }
  json findings = json::array();
  for (const Finding& finding : loose_) {
    findings.push_back(
        {{"id", finding.id}, {"finding", finding.kind}, {"message", finding.message}});
  }
  std::string unserved = "[";
  for (const Unserved& request : unserved_) {
    unserved += (unserved.size() > 1 ? "," : "") + unservedJson(request);
  }
  unserved += "]";
  std::string log = "[";
  for (const std::string& line : log_) log += (log.size() > 1 ? "," : "") + noMarkup(dump(line));
  log += "]";
  // Put together once: the rest may be megabytes.
  const std::string parts[] = {",\"rows\":",
                               std::move(rows),
                               ",\"receipts\":" + noMarkup(dump(receipts)),
                               ",\"findings\":" + noMarkup(dump(findings)),
                               ",\"unserved\":",
                               noMarkup(unserved),
                               ",\"log\":",
                               std::move(log),
                               "}"};
  size_t size = 0;
  for (const std::string& part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string& part : parts) text += part;
  // Recorded under the same lock as the text was made, so that the reader's next call can tell
  // whether its copy still holds.
  rest->revision = revision_;
  // A new string each time, never a change to the old one: readers still sending the earlier text
  // keep it through their own pointer.
  rest->text = std::make_shared<const std::string>(std::move(text));
  return true;
}

bool WebView::EventsAfter(std::uint64_t after, size_t most, size_t bytes,
                          std::vector<std::string>* events, std::uint64_t* last) const {
  std::lock_guard<std::mutex> lock(mu_);
  *last = after;
  // Nothing new is not a failure: the reader keeps its number and asks again later.
  if (after >= seq_) return true;
  // Some of those asked for are gone.
  if (events_.empty() || events_.front().first > after + 1) return false;
  // With 101 as the oldest event kept, a reader at 103 skips 3 and starts at 104. One at 100
  // starts at the front, while one at 99 has lost event 100 and was turned away above.
  const size_t skip = static_cast<size_t>(after + 1 - events_.front().first);
  size_t taken = 0;
  // The bytes are checked before each event is added, so the last one may pass the limit, and an
  // event larger than `bytes` still gets through. `most` also counts what `events` held on entry.
  for (size_t i = skip; i < events_.size() && events->size() < most && taken < bytes; i++) {
    events->push_back(events_[i].second);
    taken += events_[i].second.size();
    *last = events_[i].first;
  }
  return true;
}

size_t WebView::eventBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return eventBytes_;
}

std::uint64_t WebView::lastSeq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}
