/*
 * Keeps the record of the terminal's operations, from request through end to the CNF or NCN that
 * settles them, and rebuilds it from the journal's events at start. Arrived() notes a request's
 * date and time, which Begin() and the search for a cancelled sale use; Begin() gives the number
 * by which Ended() and StateOf() find the operation, and Decided() finds it by the approval's
 * texts. After the replay, states change through changeState(), which queues an event; log,
 * journal and sinks get nothing queued until Flush(). With checking on, the client's mistakes are
 * queued as findings in the same way.
 */
#include "ledger/ledger.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "log.h"
#include "terminal/generator.h"

namespace {

// The journal's approvals that a start goes past at most (some 60 ms): a bound
// on the first approval's cost. Past it, the NSUs kept are still never drawn
// again.
constexpr std::uint64_t kMaxCatchUp = 1000000;

// A number of the journal's text fields; 0 for none, or for one past
// kMaxOperationNumber, which no run reaches.
std::uint64_t numberIn(const std::string& text) {
  // strtoull() gives 0 for text without digits and its greatest value on overflow, which the next
  // line turns into 0 too.
  const std::uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
  return value > kMaxOperationNumber ? 0 : value;
}

// Whether a sale whose end was journaled at `sold` ("YYYY-MM-DDThh:mm:ss",
// read back) is the one of the final response with `date` (DDMMYYYY) and
// `time` (hhmmss): the line is written as the response is placed, in the
// same second but for a few microseconds.
bool soldAt(const std::string& sold, const std::string& date, const std::string& time) {
  // The lengths come first because compare() throws when its start is past the end. A longer
  // `sold`, with a fraction of a second, is accepted and the fraction ignored.
  if (sold.size() < 19 || date.size() != 8 || time.size() != 6) return false;
  // For "2024-05-31T14:07:09", date "31052024" and time "140709" agree: "31" at 8, "05" at 5,
  // "2024" at 0, then "14", "07" and "09" at 11, 14 and 17.
  return sold.compare(8, 2, date, 0, 2) == 0 && sold.compare(5, 2, date, 2, 2) == 0 &&
         sold.compare(0, 4, date, 4, 4) == 0 && sold.compare(11, 2, time, 0, 2) == 0 &&
         sold.compare(14, 2, time, 2, 2) == 0 && sold.compare(17, 2, time, 4, 2) == 0;
}

// `t` as "YYYY-MM-DDThh:mm:ss".
std::string isoLocal(const LocalTime& t) {
  const auto two = [](int value) { return zeroPadded(static_cast<std::uint64_t>(value), 2); };
  return zeroPadded(static_cast<std::uint64_t>(t.year), 4) + "-" + two(t.month) + "-" + two(t.day) +
         "T" + two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
}

// What stateNamed() searches: a state left out here could be written to the journal but not read
// back.
const OperationState kStates[] = {
    OperationState::kRunning,    OperationState::kPending,   OperationState::kConfirmed,
    OperationState::kUndone,     OperationState::kCancelled, OperationState::kFailed,
    OperationState::kUnanswered, OperationState::kDone,
};

std::optional<OperationState> stateNamed(const std::string& name) {
  for (const OperationState state : kStates) {
    if (name == stateName(state)) return state;
  }
  // No state rather than a default, so that Replay() leaves the entry's state as it was when an
  // event has none or an unknown one.
  return std::nullopt;
}

// "CRT id=..." : how a line names an operation.
std::string named(const std::string& op, const std::string& id) {
  return op + " id=" + logText(id);
}

}  // namespace

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kApproved:
      return "approved";
    case Outcome::kDone:
      return "done";
    case Outcome::kDenied:
      return "denied";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kNoAnswer:
      return "no_answer";
  }
  return "";
}

// These words are also the journal's "state" field, which stateNamed() reads back: with one
// changed, journals already written would lose that state.
const char* stateName(OperationState state) {
  switch (state) {
    case OperationState::kRunning:
      return "running";
    case OperationState::kPending:
      return "pending";
    case OperationState::kConfirmed:
      return "confirmed";
    case OperationState::kUndone:
      return "undone";
    case OperationState::kCancelled:
      return "cancelled";
    case OperationState::kFailed:
      return "failed";
    case OperationState::kUnanswered:
      return "unanswered";
    case OperationState::kDone:
      return "done";
  }
  return "";
}

Ledger::Ledger(bool check, std::unique_ptr<Journal> journal, const std::vector<JournalEvent>& past)
    : check_(check), journal_(std::move(journal)) {
  // In the order written, since a later event changes the entry that an earlier one made.
  for (const JournalEvent& event : past) Replay(event);
  // An operation that was on the terminal when the manager stopped never got
  // its final response.
  for (const auto& [n, entry] : entries_) {
    if (entry.state != OperationState::kRunning) continue;
    // changeState() neither adds nor removes entries, so it can be called while the loop goes over
    // them.
    changeState(n, OperationState::kUnanswered, "end",
                {{"outcome", outcomeName(Outcome::kNoAnswer)},
                 {"message", "o gerenciador parou durante a operação"}});
  }
  // Written at once, so that the next start reads these operations back as ended.
  Flush();
}

// Applies one past event to the entries without queueing anything or touching the counters of
// Summary(), which are therefore about this run.
void Ledger::Replay(const JournalEvent& event) {
  if (event.event == "numbers") {
    // The greater value wins, so neither number ever goes back, whichever order the lines come in.
    last_ = std::max(last_, numberIn(event.Get("last")));
    draws_ = std::max(draws_, numberIn(event.Get("draws")));
    return;
  }
  // Events without an operation, such as "check", "ignored" and "withdrawn", change nothing here.
  if (event.n == 0) return;
  // Raised even when the event's entry is not found below, so that Begin() does not give a number
  // the journal already uses.
  last_ = std::max(last_, event.n);
  if (event.event == "request" || event.event == "kept") {
    Entry entry;
    entry.op = event.Get("op");
    entry.id = event.Get("id");
    entry.valor = event.Get("amount");
    entry.cancels = event.Get("cancels");
    entry.nsu = event.Get("nsu");
    entry.aut = event.Get("aut");
    entry.dados = event.Get("data");
    entry.cancelled = numberIn(event.Get("cancelled"));
    entry.sold = event.Get("sold");
    // A "request" line has no state and keeps the one a new Entry starts with; a "kept" line
    // carries its own.
    if (const auto state = stateNamed(event.Get("state"))) entry.state = *state;
    entries_[event.n] = entry;
    while (entries_.size() > kMaxEntries) entries_.erase(entries_.begin());
    return;
  }
  const auto it = entries_.find(event.n);
  // The operation was dropped from the entries, or its request was not read back: its later events
  // have nothing to change.
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (event.event == "end") {
    entry.nsu = event.Get("nsu");
    entry.aut = event.Get("aut");
    entry.dados = event.Get("data");
    entry.kind = event.Get("kind");
    entry.installments = event.Get("installments");
    entry.cash = event.Get("cash");
    // An NSU means an approval, so the time of this line is the time of the sale, to be compared
    // by soldAt() and given by SaleTime().
    if (!entry.nsu.empty()) entry.sold = event.Get("time");
    // "draw" is the running count of approvals drawn, not this operation's own: after a line with
    // 40, draws_ is at least 40.
    const std::string draw = event.Get("draw");
    if (!draw.empty()) {
      draws_ = std::max(draws_, numberIn(draw));
    } else if (!entry.nsu.empty()) {
      draws_++;  // written before approvals were counted: one draw each
    }
  }
  if (const auto state = stateNamed(event.Get("state"))) entry.state = *state;
  if (event.event == "cancelled") {
    // The CNC that cancelled it is journaled before, so it can be found.
    const auto cnc = entries_.find(std::strtoull(event.Get("by_n").c_str(), nullptr, 10));
    // The event's number is the sale's and "by_n" the CNC's. The link lets undo() give the sale
    // back when the CNC is undone after a restart.
    if (cnc != entries_.end()) cnc->second.cancelled = event.n;
  }
}

// Turns the entries into the events that rebuild them: Replay() takes each "kept" line as a
// request and its later events in one.
std::vector<JournalEvent> Ledger::Kept(std::vector<std::string>* warnings) const {
  const size_t waiting = pending();
  // The entries go by rising number, so the first `skip` pending ones are the oldest: with 3 more
  // than kMaxPending, the three lowest numbers are left out.
  size_t skip = waiting > kMaxPending ? waiting - kMaxPending : 0;
  if (skip > 0) {
    warnings->push_back("[WARN] diário: " + std::to_string(waiting) +
                        " operações pendentes; só as " + std::to_string(kMaxPending) +
                        " mais recentes são retomadas");
  }
  std::vector<JournalEvent> kept;
  kept.reserve(entries_.size() + 1);
  for (const auto& [n, e] : entries_) {
    if (e.state == OperationState::kPending && skip > 0) {
      skip--;
      continue;
    }
    JournalEvent event{"kept", n, {{"op", e.op}, {"id", e.id}, {"state", stateName(e.state)}}};
    const std::pair<const char*, const std::string*> texts[] = {
        {"amount", &e.valor}, {"cancels", &e.cancels}, {"nsu", &e.nsu},
        {"aut", &e.aut},      {"data", &e.dados},      {"sold", &e.sold},
    };
    for (const auto& [key, value] : texts) {
      // An empty text needs no field, since Get() gives "" for an absent one.
      if (!value->empty()) event.fields.emplace_back(key, *value);
    }
    if (e.cancelled != 0) event.fields.emplace_back("cancelled", std::to_string(e.cancelled));
    kept.push_back(std::move(event));
  }
  // Operations left out or dropped earlier no longer show how far the numbering and the draws
  // went, so both are written on their own.
  kept.push_back(
      {"numbers", 0, {{"last", std::to_string(last_)}, {"draws", std::to_string(draws_)}}});
  return kept;
}

// Draws an approval that no kept operation has. With 40 draws journaled and none skipped yet, 40
// are skipped, the next is the 41st, and skipped_ and draws_ both become 41; being equal from then
// on, they cause no second catch-up.
Approval Ledger::Draw(std::mt19937_64* generator) {
  if (!journal_) return drawApproval(generator);
  // The journal's approvals came from the same fixed sequence.
  if (skipped_ < draws_) skipApprovals(generator, std::min(draws_, kMaxCatchUp) - skipped_);
  // Numbers that an operation kept has (its NSU or its "027-000") are drawn
  // again.
  const auto held = [this](const Approval& approval) {
    // Must be joined exactly as Ended() joins it, or a held "027-000" would not be recognised.
    const std::string dados = approval.n + "|" + approval.aut + "|" + approval.aut;
    for (const auto& entry : entries_) {
      if (entry.second.nsu == approval.nsu || entry.second.dados == dados) return true;
    }
    return false;
  };
  for (;;) {
    Approval approval = drawApproval(generator);
    // A draw that is then rejected counts too: draws_ is the place in the generator's sequence,
    // not the number of approvals given.
    skipped_ = ++draws_;
    if (!held(approval)) return approval;
  }
}

void Ledger::journalLater(JournalEvent event) {
  // With neither a journal nor a sink the event has no reader, and the queue would hold it for
  // nothing.
  if (!journal_ && sinks_.empty()) return;
  // A request's values are cut as the log cuts them; a finding's message
  // holds them cut already.
  for (auto& [key, value] : event.fields) {
    if (key != "message") value = echoed(value);
  }
  deferred_.push_back({"", std::move(event)});
}

// Queues two things, the log's line and a "check" event with number 0. `message` must come with
// the client's values already cut, as journalLater() does not cut it.
void Ledger::finding(const std::string& id, const char* kind, const std::string& message) {
  if (!check_) return;
  findings_++;
  deferred_.push_back({"[CHECK] id=" + logText(id) + " " + message, {}});
  journalLater({"check", 0, {{"finding", kind}, {"id", id}, {"message", message}}});
}

void Ledger::Flush() {
  // A reader may note an event of its own as it reads one (see Note()): it
  // is written in this same flush, after the one it reads.
  if (flushing_ || deferred_.empty()) return;
  flushing_ = true;
  while (!deferred_.empty()) {
    std::vector<Deferred> batch;
    // The batch is taken out first, so that events queued by a sink go into deferred_ and not into
    // the vector being walked.
    batch.swap(deferred_);
    for (const Deferred& deferred : batch) {
      // An entry of the queue is either a log line or an event; a text in `line` tells which.
      if (!deferred.line.empty()) {
        logLine(deferred.line);
        continue;
      }
      if (journal_) journal_->Write(deferred.event);
      for (JournalSink* sink : sinks_) sink->Event(deferred.event);
    }
  }
  // Once for the whole flush, after its last event. What a sink notes in Flushed() waits for the
  // next Flush(), since flushing_ is still set.
  for (JournalSink* sink : sinks_) sink->Flushed();
  flushing_ = false;
}

void Ledger::Note(JournalEvent event) {
  journalLater(std::move(event));
  Flush();
}

// The ledger keeps plain pointers and calls them at each flush, so a sink must be taken out before
// it is destroyed. One that is not there is no error.
void Ledger::Unfollow(JournalSink* sink) {
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

// `n` must be in the entries, as at() throws otherwise; callers look it up first. The state goes
// into the event beside op and id, and this is what Replay() restores it from.
void Ledger::changeState(std::uint64_t n, OperationState state, const char* event,
                         std::vector<std::pair<std::string, std::string>> fields) {
  Entry& entry = entries_.at(n);
  entry.state = state;
  fields.insert(fields.begin(), {{"op", entry.op}, {"id", entry.id}, {"state", stateName(state)}});
  journalLater({event, n, std::move(fields)});
}

// Goes from the newest operation back, so the latest wins when a text occurs twice. Only entries
// with an NSU, those once approved, are looked at; an empty NSU asked for thus matches none. Gives
// 0 when nothing is found.
std::uint64_t Ledger::findApproved(std::string Entry::*field, const std::string& value) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->second.nsu.empty() && it->second.*field == value) return it->first;
  }
  return 0;
}

void Ledger::LeftOver(const KV& record, long long ageSeconds, bool whileInactive) {
  // Kept, cut as Decided() cuts it, so that an NCN for this request is not reported as unmatched.
  // At most kMaxPending are remembered, the oldest going first.
  notRun_.push_back(echoed(record.Get("001-000")));
  if (notRun_.size() > kMaxPending) notRun_.erase(notRun_.begin());
  finding(record.Get("001-000"), "stale_request",
          logText(record.Get("000-000")) + " deixada em REQ " +
              (whileInactive ? "enquanto o gerenciador estava inativo" : "de antes do início") +
              " (alterada há " + std::to_string(ageSeconds) +
              " s), não executada: quando o status não vem, apague a requisição antes de "
              "desistir dela");
}

// Number 0, as no operation was begun: the event is for the journal's readers and Replay() passes
// over it.
void Ledger::Ignored(const std::string& op, const std::string& id) {
  journalLater({"ignored", 0, {{"op", op}, {"id", id}}});
}

void Ledger::Withdrawn(const std::string& op, const std::string& id) {
  journalLater({"withdrawn", 0, {{"op", op}, {"id", id}}});
}

void Ledger::LeftStanding(const std::string& op, const std::string& id, long long ageSeconds) {
  finding(id, "left_request",
          logText(op) + " sem status continua em REQ " + std::to_string(ageSeconds) +
              " s depois da última alteração: quando o status (intpos.sts) não vem no tempo de "
              "espera, apague a requisição e avise o operador que o gerenciador não está ativo");
}

// Must run before CheckCancellable(), SaleTime() and Begin() for the same request, which use the
// date and time it stores. The rest only reports findings; no operation's state changes here.
void Ledger::Arrived(const KV& record, bool writtenInPlace,
                     const std::vector<std::string>& leftReplies, const MalformedLines& malformed) {
  const std::string op = logText(record.Get("000-000"));
  const std::string id = record.Get("001-000");
  // A request's values are kept cut, as the journal has them: the same
  // ledger before and after a restart, and thousands of operations kept
  // without thousands of long values.
  arrivedDate_ = echoed(record.Get("022-000"));
  arrivedTime_ = echoed(record.Get("023-000"));
  if (writtenInPlace) {
    finding(id, "written_in_place",
            op + " escrita direto em intpos.001 (mudou depois de aparecer): escreva a requisição "
                 "com outro nome e renomeie-a para intpos.001, para que nunca seja lida pela "
                 "metade");
  }
  for (const std::string& name : leftReplies) {
    std::string message = op;
    message += " chegou com ";
    message += name;
    message +=
        " de uma resposta anterior ainda em RESP: leia cada resposta e apague-a antes de enviar a "
        "próxima requisição";
    finding(id, "reply_left", message);
  }
  const std::string form =
      "cada linha é NNN-NNN = VALOR, a chave com três algarismos, hífen e três algarismos, e um "
      "espaço de cada lado do = (003-000 = 1000)";
  for (const std::string& line : malformed.first) {
    std::string message = op + " com a linha " + quote(line);
    // With the separator in place only the key can be wrong: "3-0 = 1000" ends here, "999-999=0"
    // in the next branch and "003-000=1000" in the last.
    if (line.find(" = ") != std::string::npos) {
      message += " cuja chave não é NNN-NNN: " + form;
    } else if (trimSpace(line).compare(0, 7, "999-999") == 0) {
      // Why the request waited for its end line.
      message +=
          " fora da forma, ignorada: a linha final é 999-999 = 0, com um espaço de cada lado do "
          "=; sem ela a requisição espera 2 s antes de ser lida";
    } else {
      message += " fora da forma, ignorada: " + form;
    }
    finding(id, "malformed_line", message);
  }
  // `first` holds only some of the lines and `count` all of them: with 12 counted and 5 held, the
  // finding tells of 7 more.
  if (malformed.count > malformed.first.size()) {
    finding(id, "malformed_line",
            op + " com mais " + std::to_string(malformed.count - malformed.first.size()) +
                " linha(s) fora da forma NNN-NNN = VALOR");
  }
}

// Starts an operation, undoing the pending ones, and returns its number. A bad amount or a reused
// identifier is only reported; the operation is entered all the same.
std::uint64_t Ledger::Begin(const TerminalRequest& request) {
  const std::uint64_t n = ++last_;
  Entry entry;
  entry.op = request.op;
  entry.id = echoed(request.id);
  entry.valor = echoed(request.valor);
  if (request.op == "CNC") {
    entry.cancels = echoed(request.nsu);
    entry.cancelsDate = arrivedDate_;
    entry.cancelsTime = arrivedTime_;
  }
  std::vector<std::pair<std::string, std::string>> fields = {{"op", request.op},
                                                             {"id", request.id}};
  if (request.op != "ADM") fields.emplace_back("amount", request.valor);
  if (request.op == "CNC") fields.emplace_back("cancels", request.nsu);
  // Queued before the findings and the undoing it causes, so that readers meet the request first.
  journalLater({"request", n, fields});

  if (request.op != "ADM") {
    const std::string fix =
        ": envie em 003-000 o valor em centavos, um número inteiro maior que zero (R$ 10,00 = "
        "1000)";
    if (request.valor.empty()) {
      finding(request.id, "amount", request.op + " sem valor" + fix);
    } else if (!isWholeCents(request.valor)) {
      finding(request.id, "amount",
              request.op + " com valor " + quote(request.valor) +
                  ", que não é um número inteiro de centavos" + fix);
    } else if (request.valor.find_first_not_of('0') == std::string::npos) {
      finding(request.id, "amount", request.op + " com valor zero" + fix);
    }
  }
  // Has to come before the loop that undoes, after which no operation is pending and a reused
  // identifier would go unnoticed.
  for (const auto& [earlier, e] : entries_) {
    if (e.state == OperationState::kPending && e.id == entry.id) {
      finding(request.id, "reused_id",
              request.op + " com o identificador da " + e.op +
                  " que ainda espera CNF ou NCN: use um identificador novo em cada operação");
    }
  }
  // A real manager undoes what the client left unconfirmed once it starts
  // something new on the terminal.
  for (auto& [earlier, e] : entries_) {
    if (e.state != OperationState::kPending) continue;
    // When the pending operation is itself an approved CNC, this also makes the sale it cancelled
    // confirmed again.
    undo(earlier, {{"by", "next"}, {"request_op", request.op}, {"request_id", request.id}});
    finding(e.id, "unconfirmed",
            e.op + (e.op == "CNC" ? " aprovado" : " aprovada") +
                " sem CNF nem NCN antes da próxima operação (" + named(request.op, request.id) +
                "): desfeita, como um gerenciador real desfaz. Depois de uma aprovação, imprima "
                "o comprovante e envie CNF, ou NCN se a impressão falhar, antes de outra "
                "operação");
  }
  // Entered after both loops, so that they see earlier operations only.
  entries_[n] = entry;
  while (entries_.size() > kMaxEntries) entries_.erase(entries_.begin());
  return n;
}

bool Ledger::CheckCancellable(const TerminalRequest& cnc) {
  // Without checking, the ledger refuses no cancellation.
  if (!check_) return true;
  const std::uint64_t sale = saleCancelledBy(cnc);
  const std::string fix =
      ": cancele só vendas aprovadas e confirmadas, com 010-000, 012-000, 022-000 e 023-000 da "
      "resposta final da venda";
  if (sale == 0) {
    finding(cnc.id, "unknown_sale",
            "CNC do NSU " + quote(cnc.nsu) + ", que não é de nenhuma venda aprovada" + fix);
    return false;
  }
  const Entry& e = entries_.at(sale);
  switch (e.state) {
    case OperationState::kConfirmed:
      return true;
    case OperationState::kCancelled:
      finding(cnc.id, "unknown_sale",
              "CNC do NSU " + quote(cnc.nsu) + ", da " + named(e.op, e.id) + " já cancelada" + fix);
      return false;
    // Here the sale was approved but is not confirmed, for example still pending or undone.
    default:
      finding(cnc.id, "unknown_sale",
              "CNC do NSU " + quote(cnc.nsu) + ", da " + named(e.op, e.id) + ", que está " +
                  (e.state == OperationState::kUndone ? "desfeita" : stateName(e.state)) + fix);
      return false;
  }
}

// Gives "" when no sale is found or its time is not known. "2024-05-31T14:07:09" becomes
// "3105140709".
std::string Ledger::SaleTime(const TerminalRequest& cnc) const {
  const std::uint64_t sale = saleCancelledBy(cnc);
  if (sale == 0) return "";
  // "YYYY-MM-DDThh:mm:ss" as DDMMhhmmss.
  const std::string& sold = entries_.at(sale).sold;
  if (sold.size() < 19) return "";
  return sold.substr(8, 2) + sold.substr(5, 2) + sold.substr(11, 2) + sold.substr(14, 2) +
         sold.substr(17, 2);
}

void Ledger::Acknowledged(std::uint64_t n) {
  const auto it = entries_.find(n);
  if (it == entries_.end()) return;
  journalLater({"ack", n, {{"op", it->second.op}, {"id", it->second.id}}});
}

// `approval` must not be null when the outcome is kApproved; `kind` and `at` may be. An operation
// no longer in the entries is neither counted nor journaled.
void Ledger::Ended(std::uint64_t n, Outcome outcome, const Approval* approval,
                   const std::string& message, const SaleKind* kind, const LocalTime* at) {
  const auto it = entries_.find(n);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  std::vector<std::pair<std::string, std::string>> fields = {{"outcome", outcomeName(outcome)}};
  OperationState state = OperationState::kFailed;
  switch (outcome) {
    case Outcome::kApproved:
      state = OperationState::kPending;
      approved_++;
      entry.nsu = approval->nsu;
      entry.aut = approval->aut;
      // The text that a CNF or NCN brings back in 027-000, by which Decided() finds this
      // operation.
      entry.dados = approval->n + "|" + approval->aut + "|" + approval->aut;
      fields.insert(fields.end(), {{"nsu", entry.nsu}, {"aut", entry.aut}, {"data", entry.dados}});
      // As a journal read back has it.
      if (at != nullptr) entry.sold = isoLocal(*at);
      if (kind != nullptr) {
        entry.kind = std::to_string(kind->code);
        entry.installments = std::to_string(kind->installments);
        fields.insert(fields.end(), {{"kind", entry.kind}, {"installments", entry.installments}});
        if (kind->cash != 0) {
          entry.cash = std::to_string(kind->cash);
          fields.emplace_back("cash", entry.cash);
        }
      }
      // Zero when there is no journal, since Draw() then counts nothing.
      if (draws_ != 0) fields.emplace_back("draw", std::to_string(draws_));
      break;
    case Outcome::kDone:
      state = OperationState::kDone;
      done_++;
      break;
    case Outcome::kDenied:
    case Outcome::kFailed:
      failed_++;
      fields.emplace_back("message", message);
      break;
    case Outcome::kNoAnswer:
      state = OperationState::kUnanswered;
      unanswered_++;
      break;
  }
  changeState(n, state, "end", std::move(fields));
  if (outcome != Outcome::kApproved || entry.op != "CNC") return;
  // Only a confirmed sale can become cancelled. If CNC 7 cancels sale 3, the journal gets "end"
  // for 7, then "cancelled" for 3 with "by_n" 7, the order Replay() relies on.
  const std::uint64_t sale = namedSale(entry, true);
  if (sale == 0) return;
  entry.cancelled = sale;
  entry.cancelledInThisRun = true;
  cancelled_++;
  changeState(sale, OperationState::kCancelled, "cancelled",
              {{"by_id", entry.id}, {"by_n", std::to_string(n)}});
}

void Ledger::Decided(const KV& record) {
  const std::string op = record.Get("000-000");
  const std::string id = record.Get("001-000");
  const std::string dados = record.Get("027-000");
  const std::string nsu = record.Get("012-000");
  // By "027-000"; only when the client sent none, by the NSU.
  const std::uint64_t n =
      !dados.empty() ? findApproved(&Entry::dados, dados) : findApproved(&Entry::nsu, nsu);
  if (n == 0 && op == "NCN" && !notRun_.empty()) {
    // Its client, started again, undoes the sale it never got an answer for.
    auto named = std::find(notRun_.begin(), notRun_.end(), echoed(id));
    // An NCN that names no transaction at all is taken to be for the latest request not run; the
    // test above ensures there is one.
    if (named == notRun_.end() && dados.empty() && nsu.empty()) named = std::prev(notRun_.end());
    if (named != notRun_.end()) {
      // Each request not run excuses one NCN: a second is reported as unmatched.
      notRun_.erase(named);
      return;
    }
  }
  if (n == 0) {
    finding(id, "unmatched",
            op + " com 027-000 " + quote(dados) + " e 012-000 " + quote(nsu) +
                " não corresponde a nenhuma transação aprovada: envie no " + op +
                " os 010-000, 012-000 e 027-000 da resposta final aprovada");
    return;
  }
  const Entry& e = entries_.at(n);
  // The first decision stands: a later CNF or NCN is reported and changes neither state nor
  // counters.
  if (e.state != OperationState::kPending) {
    finding(id, "decided_twice",
            op + " para a " + named(e.op, e.id) + ", que já está " +
                (e.state == OperationState::kConfirmed   ? "confirmada"
                 : e.state == OperationState::kCancelled ? "cancelada"
                                                         : "desfeita") +
                ": envie um só CNF ou NCN por transação, logo depois da aprovação");
    return;
  }
  if (op == "CNF") {
    confirmed_++;
    changeState(n, OperationState::kConfirmed, "confirmed", {{"by", op}, {"request_id", id}});
  } else {
    undo(n, {{"by", op}, {"request_id", id}});
  }
}

void Ledger::undo(std::uint64_t n, std::vector<std::pair<std::string, std::string>> fields) {
  undone_++;
  changeState(n, OperationState::kUndone, "undone", std::move(fields));
  Entry& cnc = entries_.at(n);
  // An undone cancellation cancelled nothing: the summary counts it undone only.
  if (cnc.cancelledInThisRun) {
    cancelled_--;
    cnc.cancelledInThisRun = false;
  }
  const std::uint64_t sale = cnc.cancelled;
  // The sale may have been dropped from the entries meanwhile, and changeState() would throw. It
  // returns to confirmed because Ended() cancels only confirmed sales; confirmed_ is not raised
  // again.
  if (sale != 0 && entries_.count(sale) != 0)
    changeState(sale, OperationState::kConfirmed, "cancel_undone");
}

// Searches as Ended() will, with values cut the same way, but in any state, so that
// CheckCancellable() can say why a sale cannot be cancelled.
std::uint64_t Ledger::saleCancelledBy(const TerminalRequest& cnc) const {
  Entry asked;
  asked.cancels = echoed(cnc.nsu);
  asked.valor = echoed(cnc.valor);
  asked.cancelsDate = arrivedDate_;
  asked.cancelsTime = arrivedTime_;
  return namedSale(asked, false);
}

std::uint64_t Ledger::namedSale(const Entry& cnc, bool confirmedOnly) const {
  std::uint64_t latest = 0;    // with the NSU
  std::uint64_t matching = 0;  // with the date, time and amount too
  size_t sales = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = it->second;
    if ((e.op != "CRT" && e.op != "CHQ") || e.nsu.empty() || e.nsu != cnc.cancels ||
        (confirmedOnly && e.state != OperationState::kConfirmed)) {
      continue;
    }
    sales++;
    if (latest == 0) latest = it->first;
    if (matching == 0 && e.valor == cnc.valor && soldAt(e.sold, cnc.cancelsDate, cnc.cancelsTime)) {
      matching = it->first;
    }
  }
  // Date, time and amount decide only between sales that share the NSU: with 4 and 9 sharing it
  // and the details of 4, the answer is 4. A single sale is returned even when they disagree.
  return sales > 1 && matching != 0 ? matching : latest;
}

size_t Ledger::pending() const {
  size_t count = 0;
  // Counted from the entries, so operations read back as pending are included, unlike in the
  // counters beside it in Summary().
  for (const auto& entry : entries_) count += entry.second.state == OperationState::kPending;
  return count;
}

std::vector<std::string> Ledger::Summary() const {
  return {
      "[RESUMO] aprovadas: " + std::to_string(approved_),
      "[RESUMO] confirmadas: " + std::to_string(confirmed_),
      "[RESUMO] desfeitas: " + std::to_string(undone_),
      "[RESUMO] canceladas: " + std::to_string(cancelled_),
      "[RESUMO] pendentes: " + std::to_string(pending()),
      "[RESUMO] negadas ou falhas: " + std::to_string(failed_),
      "[RESUMO] sem resposta: " + std::to_string(unanswered_),
      "[RESUMO] administrativas concluídas: " + std::to_string(done_),
      "[RESUMO] achados [CHECK]: " + std::to_string(findings_),
  };
}

std::optional<OperationState> Ledger::StateOf(std::uint64_t n) const {
  const auto it = entries_.find(n);
  // Either the number was never given or the operation was dropped to keep within kMaxEntries.
  if (it == entries_.end()) return std::nullopt;
  return it->second.state;
}
