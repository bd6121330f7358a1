#include "handler.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "ledger/client_identity.h"
#include "log.h"
#include "terminal/generator.h"
#include "terminal/responses.h"

namespace {

// The replies of earlier requests that the client left in the response
// directory: only those the manager placed there itself. A file someone
// else put under a reply's name is not the client's mistake.
std::vector<std::string> leftReplies(const ReplyQueue& replies, const std::string& status,
                                     const std::string& final) {
  std::vector<std::string> left;
  for (const std::string& name : {status, final}) {
    if (replies.Placed(name)) left.emplace_back(name);
  }
  return left;
}

}  // namespace

Handler::Handler(const Options& options, const Clock& clock, std::unique_ptr<Ledger> ledger,
                 ReplyQueue::Rename rename)
    : respDir(options.resp),
      statusName(options.statusName),
      finalName(options.finalName),
      logLevel(options.log),
      clock_(clock),
      ops_(options.ops),
      amounts_(options.amounts),
      kinds_(options.kinds),
      receipts_(options.receipts),
      interactive_(options.interactive),
      behaviour_{options.inactive, std::chrono::milliseconds(options.statusDelay), options.message},
      ledger_(std::move(ledger)),
      replies_(options.resp, clock, std::move(rename)),
      terminal_(clock, options.speed),
      generator_(newApprovalGenerator()) {}

MonoTime Handler::Deadline() const {
  return std::min(terminal_.Deadline(), replies_.Deadline());
}

void Handler::Tick() {
  replies_.Tick();
  // What a delayed reply's placing told the ledger.
  if (ledger_) ledger_->Flush();
  if (const auto ended = terminal_.TakeEnded()) endOperation(*ended);
}

Error Handler::SetBehaviour(const ManagerBehaviour& behaviour) {
  const long long delay = behaviour.statusDelay.count();
  if (delay < 0 || delay > kMaxStatusDelay) {
    return Error::New("atraso do status fora de 0 a " + std::to_string(kMaxStatusDelay) + " ms");
  }
  const std::string problem = operatorMessageProblem(behaviour.operatorMessage);
  if (!problem.empty()) return Error::New("mensagem ao operador: " + problem);
  behaviour_ = behaviour;
  return Error();
}

std::string inactiveText(const std::string& event, const std::string& op, const std::string& id) {
  return logText(op) + " id=" + logText(id) +
         (event == "withdrawn" ? " retirada de REQ pelo cliente"
                               : " não atendida: o gerenciador está inativo");
}

void Handler::Ignored(const std::string& op, const std::string& id) {
  logLine("[INATIVO] " + inactiveText("ignored", op, id));
  if (ledger_) {
    ledger_->Ignored(op, id);
    ledger_->Flush();
  }
}

void Handler::Withdrawn(const std::string& op, const std::string& id) {
  logLine("[INATIVO] " + inactiveText("withdrawn", op, id));
  if (ledger_) {
    ledger_->Withdrawn(op, id);
    ledger_->Flush();
  }
}

void Handler::LeftStanding(const std::string& op, const std::string& id,
                           std::chrono::milliseconds age) {
  if (!ledger_) return;
  ledger_->LeftStanding(op, id, std::chrono::duration_cast<std::chrono::seconds>(age).count());
  ledger_->Flush();
}

void Handler::Handle(const KV& record, bool writtenInPlace, const MalformedLines& malformed) {
  identify(record);
  // Looked at before this request's own reply takes their place.
  if (ledger_) {
    ledger_->Arrived(record, writtenInPlace, leftReplies(replies_, statusName, finalName),
                     malformed);
  }
  dispatch(record);
  if (ledger_) ledger_->Flush();
}

bool Handler::LeftOver(const KV& record, std::chrono::milliseconds age, bool whileInactive) {
  const std::string op = record.Get("000-000");
  if (op != "CRT" && op != "CHQ" && op != "CNC" && op != "ADM") return false;
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  logLine("[WARN] " + logText(op) + " id=" + logText(record.Get("001-000")) + " deixada em REQ " +
          (whileInactive ? "enquanto o gerenciador estava inativo" : "de antes do início") +
          " (alterada há " + std::to_string(seconds) + " s): não executada, apagada");
  if (ledger_) {
    ledger_->LeftOver(record, seconds, whileInactive);
    ledger_->Flush();
  }
  return true;
}

void Handler::identify(const KV& record) {
  ClientIdentity identity = identityOf(record);
  if (identity.empty() || identity == client_) return;
  client_ = std::move(identity);
  if (logLevel >= 2) logLine("[INFO] Automação: " + identityText(client_));
  if (ledger_) ledger_->NoteLater(identityEvent(client_));
}

void Handler::dispatch(const KV& record) {
  using Operation = void (Handler::*)(const KV&);
  static const struct {
    const char* op;
    Operation run;
  } kOperations[] = {
      {"ATV", &Handler::atv}, {"CNF", &Handler::cnf}, {"CRT", &Handler::crt},
      {"NCN", &Handler::ncn}, {"CNC", &Handler::cnc}, {"ADM", &Handler::adm},
      {"CHQ", &Handler::chq},
  };
  const std::string op = record.Get("000-000");
  if (std::find(ops_.begin(), ops_.end(), op) != ops_.end()) {
    for (const auto& operation : kOperations) {
      if (op == operation.op) {
        (this->*operation.run)(record);
        return;
      }
    }
  }
  logLine("[WARN] Operação desconhecida: " + quote(op));
}

void Handler::atv(const KV& record) {
  const std::string id = record.Get("001-000");
  if (logLevel >= 2) logLine("[ATV] id=" + logText(id));
  KVWriter w;
  w.Set("000-000", "ATV");
  w.Set("001-000", id);
  w.End();
  place(w, statusName, "[ATV] encode", "[ATV] escrita");
}

void Handler::cnf(const KV& record) {
  decision("CNF", record);
}

void Handler::ncn(const KV& record) {
  decision("NCN", record);
}

void Handler::decision(const char* op, const KV& record) {
  const std::string tag = "[" + std::string(op) + "]";
  const std::string id = record.Get("001-000");
  const std::string dados = record.Get("027-000");
  const std::string rede = record.Get("010-000");
  const std::string nsu = record.Get("012-000");
  logLine(tag + " id=" + logText(id) + " rede=" + logText(rede) + " nsu=" + logText(nsu) +
          " dados=" + logText(dados));
  KVWriter w;
  w.Set("000-000", op);
  w.Set("001-000", id);
  w.Set("027-000", dados);
  w.End();
  place(w, statusName, tag + " encode", tag + " escrita");
  if (ledger_) ledger_->Decided(record);
}

std::optional<unsigned> Handler::capabilities(const KV& record, const std::string& op) const {
  if (!kinds_ || !record.Has("706-000")) return std::nullopt;
  const std::string sent = record.Get("706-000");
  const std::optional<unsigned> read = capabilitiesOf(sent);
  if (!read) {
    logLine("[WARN] " + op + " id=" + logText(record.Get("001-000")) + ": 706-000 " + quote(sent) +
            " ignorado: não é uma soma de 0 a " + std::to_string(kMaxCapabilities));
  }
  return read;
}

void Handler::crt(const KV& record) {
  TerminalRequest request{"CRT", record.Get("001-000"), record.Get("003-000"), "", ""};
  request.capabilities = capabilities(record, "CRT");
  const SaleAsked asked = {record.Get("731-000"), record.Get("732-000"), record.Get("018-000"),
                           record.Get("024-000"), record.Get("708-000"), record.Get("002-000")};
  take(request,
       "[CRT] id=" + logText(request.id) + " valor=" + logText(request.valor) + " centavos", asked);
}

void Handler::cnc(const KV& record) {
  TerminalRequest request{"CNC", record.Get("001-000"), record.Get("003-000"),
                          record.Get("010-000"), record.Get("012-000")};
  request.capabilities = capabilities(record, "CNC");
  take(request, "[CNC] id=" + logText(request.id) + " valor=" + logText(request.valor) +
                    " centavos rede=" + logText(request.rede) + " nsu=" + logText(request.nsu) +
                    " data=" + logText(record.Get("022-000")) +
                    " hora=" + logText(record.Get("023-000")));
}

void Handler::chq(const KV& record) {
  TerminalRequest request{"CHQ", record.Get("001-000"), record.Get("003-000"), "", ""};
  take(request,
       "[CHQ] id=" + logText(request.id) + " valor=" + logText(request.valor) + " centavos");
}

void Handler::adm(const KV& record) {
  TerminalRequest request{"ADM", record.Get("001-000"), "", "", ""};
  take(request, "[ADM] id=" + logText(request.id));
}

void Handler::take(const TerminalRequest& request, const std::string& accepted,
                   const SaleAsked& asked) {
  const std::string tag = "[" + request.op + "]";
  KVWriter ack;
  ack.Set("000-000", request.op);
  ack.Set("001-000", request.id);
  ack.End();
  const std::uint64_t n = ledger_ ? ledger_->Begin(request) : 0;
  // The date only where a sale's kind may need it: a pre-dated debit's.
  const LocalTime now = kinds_ ? clock_.Local() : LocalTime();
  const SaleChoice choice =
      chooseSale(request, asked, amounts_, kinds_, receipts_, {now.year, now.month, now.day});
  const Scenario* scenario = choice.scenario;
  // A real manager's host refuses to cancel what it has no record of; the
  // terminal's own failures come first.
  if (ledger_ && request.op == "CNC" && !ledger_->CheckCancellable(request) &&
      scenario->end == Scenario::End::kApprove) {
    scenario = &notFoundScenario();
  }
  // Under a status delay the terminal's time starts when the acknowledgement
  // is placed: the client sees the terminal's own wait after its status.
  const bool held = delayed();
  if (busy()) {
    // The terminal belongs to the running operation: answer at once. A
    // client reads the final response only once the status has come, so the
    // acknowledgement goes first. The running operation's own final response
    // comes later on this same thread, so it always replaces the busy one.
    logLine(tag + " id=" + logText(request.id) + " MAQUININHA_OCUPADA");
    const std::string message = toOperator(kBusyMessage);
    if (!held) {
      if (place(ack, statusName, tag + " ack", tag + " ack") && ledger_) ledger_->Acknowledged(n);
      terminalFim(request, "", message);
      if (ledger_) ledger_->Ended(n, Outcome::kFailed, nullptr, message);
      return;
    }
    // Both wait behind the status; the ledger hears of each as it is placed.
    place(ack, statusName, tag + " ack", tag + " ack", nullptr, [this, n] {
      if (ledger_) ledger_->Acknowledged(n);
    });
    const auto ended = [this, n, message] {
      if (ledger_) ledger_->Ended(n, Outcome::kFailed, nullptr, message);
    };
    logLine(tag + " id=" + logText(request.id) + " FIM: " + message);
    if (!place(endRecord(request, "1", "", message), finalName, tag + " encode fim",
               tag + " escrita fim", ended, ended)) {
      ended();
    }
    return;
  }
  if (logLevel >= 2) logLine(accepted);

  SaleKind kind = choice.kind;
  const Scenario* preselected = scenario;
  if (!queue_.empty()) {
    // A queued outcome ends it as it would end on its own, at the usual time.
    const QueuedEnd next = queue_.front();
    queue_.pop_front();
    scenario = &scenarioForChoice(next.choice, request.op);
    if (scenario != preselected) kind = chosenKind(asked);
    if (kinds_ && !next.kind.empty() && next.choice == Choice::kApprove && request.op == "CRT") {
      std::optional<SaleKind> named =
          kindNamed(next.kind, next.installments, {now.year, now.month, now.day});
      if (named) {
        named->document = asked.document;
        kind = *named;
        // Refused as the terminal refuses such a request.
        if (const Scenario* refusal = refusalOfKind(kind, request.valor)) scenario = refusal;
      }
    }
    // Nor does a queued approval charge an amount the terminal cannot read.
    if (scenario->end == Scenario::End::kApprove) {
      if (const Scenario* refusal = refusalOfAmount(request, readsAmount())) scenario = refusal;
    }
    if (observer_ != nullptr) observer_->Queued(queuedChoices());
  }
  const std::uint64_t serial = interactive_ && scenario == preselected
                                   ? terminal_.TakeWaiting(request, *scenario, kind, held)
                                   : terminal_.Take(request, *scenario, kind, held);
  running_ = n;
  runningAsked_ = asked;
  const MonoTime::duration steps = terminal_.scaled(preselected->wait);
  if (observer_ != nullptr && !held) observer_->Took(*terminal_.running(), asked, n, steps);
  const auto release = [this, serial, n] {
    if (terminal_.Release(serial) && ledger_) {
      ledger_->Ended(n, Outcome::kFailed, nullptr, "confirmação de recebimento não escrita");
      ledger_->Flush();
    }
  };
  // The acknowledgement placed later starts the terminal's time then.
  const auto started = [this, serial, n, steps, asked] {
    if (!terminal_.Start(serial)) return;
    if (observer_ != nullptr) observer_->Took(*terminal_.running(), asked, n, steps);
    if (ledger_) ledger_->Acknowledged(n);
  };
  // An acknowledgement that cannot be converted is not placed as an empty
  // file: the operation ends here, as when it cannot be placed.
  if (!place(ack, statusName, tag + " ack", tag + " ack", release,
             held ? ReplyQueue::OnPlaced(started) : nullptr)) {
    release();
  } else if (ledger_ && !held) {
    ledger_->Acknowledged(n);
  }
}

bool Handler::Choose(Choice choice, const std::string& kind, int installments,
                     std::string* refusal) {
  const Terminal::Operation* current = terminal_.running();
  if (current == nullptr) return false;
  const Scenario& scenario = scenarioForChoice(choice, current->request.op);
  const auto refuse = [refusal](const Scenario& why) {
    if (refusal != nullptr) *refusal = why.msg;
    return false;
  };
  if (scenario.end == Scenario::End::kApprove) {
    if (const Scenario* why = refusalOfAmount(current->request, readsAmount())) return refuse(*why);
  }
  if (kinds_ && !kind.empty() && choice == Choice::kApprove && current->request.op == "CRT") {
    const LocalTime now = clock_.Local();
    std::optional<SaleKind> named = kindNamed(kind, installments, {now.year, now.month, now.day});
    if (!named) return false;
    if (const Scenario* why = refusalOfKind(*named, current->request.valor)) return refuse(*why);
    named->document = runningAsked_.document;
    return terminal_.Choose(scenario, &*named);
  }
  // An approval where the terminal was going to refuse: a plain sale.
  if (scenario.end == Scenario::End::kApprove && current->preselected != nullptr &&
      current->preselected->end != Scenario::End::kApprove) {
    const SaleKind plain = chosenKind(runningAsked_);
    return terminal_.Choose(scenario, &plain);
  }
  return terminal_.Choose(scenario);
}

bool Handler::Queue(const std::vector<Choice>& choices) {
  std::vector<QueuedEnd> ends;
  for (const Choice choice : choices) ends.push_back({choice, "", 0});
  return Queue(ends);
}

bool Handler::Queue(const std::vector<QueuedEnd>& ends) {
  if (ends.size() > kMaxQueued) return false;
  queue_.assign(ends.begin(), ends.end());
  if (observer_ != nullptr) observer_->Queued(queuedChoices());
  return true;
}

std::vector<Choice> Handler::queuedChoices() const {
  std::vector<Choice> choices;
  for (const QueuedEnd& end : queue_) choices.push_back(end.choice);
  return choices;
}

SaleKind Handler::chosenKind(const SaleAsked& asked) const {
  SaleKind kind;
  if (kinds_) kind.document = asked.document;
  return kind;
}

void Handler::endOperation(const Terminal::Operation& operation) {
  const TerminalRequest& request = operation.request;
  const Scenario& scenario = *operation.scenario;
  // What the client is told, where a final response tells it anything.
  const std::string message =
      scenario.end == Scenario::End::kSilence ? scenario.msg : toOperator(scenario.msg);
  Approval approval;
  LocalTime at;  // an approved sale's
  Outcome outcome = Outcome::kNoAnswer;
  switch (scenario.end) {
    case Scenario::End::kApprove:
      if (request.op == "ADM") {
        admFim(request);
        outcome = Outcome::kDone;
      } else {
        // An approval the client cannot be given is no approval.
        const bool given = request.op == "CNC" ? cncAprovado(request, &approval)
                           : request.op == "CHQ"
                               ? chqAprovado(request, &approval)
                               : crtAprovado(request, operation.kind, &approval, &at);
        outcome = given ? Outcome::kApproved : Outcome::kFailed;
      }
      break;
    case Scenario::End::kFail:
      terminalFim(request, scenario.tipo, message,
                  kinds_ ? customerMessage(scenario, request.op) : "");
      outcome = std::string(scenario.tipo).empty() ? Outcome::kFailed : Outcome::kDenied;
      break;
    case Scenario::End::kSilence:
      // No final response, as a terminal that never answers; the operator
      // still learns that the terminal is free again.
      logLine("[" + request.op + "] id=" + logText(request.id) +
              " FIM: sem resposta; maquininha liberada");
      break;
  }
  if (observer_ != nullptr) observer_->Ended(operation, outcome, message);
  if (ledger_) {
    const bool sale = request.op == "CRT" && outcome == Outcome::kApproved;
    ledger_->Ended(running_, outcome, &approval, message, sale ? &operation.kind : nullptr,
                   sale ? &at : nullptr);
    ledger_->Flush();
  }
}

Approval Handler::draw() {
  return ledger_ ? ledger_->Draw(&generator_) : drawApproval(&generator_);
}

void Handler::printed(const TerminalRequest& request, const std::string& nsu,
                      const std::optional<Receipt>& receipt) {
  if (receipt && observer_ != nullptr) {
    observer_->Printed(request, nsu, receipt->customer, receipt->merchant);
  }
}

bool Handler::crtAprovado(const TerminalRequest& crt, const SaleKind& kind, Approval* drawn,
                          LocalTime* at) {
  const LocalTime now = *at = clock_.Local();
  const Approval& approval = *drawn = draw();
  std::string line =
      "[CRT] id=" + logText(crt.id) + " APROVADA nsu=" + approval.nsu + " aut=" + approval.aut;
  // Under -kinds the operator reads the sale's kind as the client does.
  if (kinds_) {
    line += " tipo=" + std::to_string(kind.code) + " parcelas=" + std::to_string(kind.installments);
    if (kind.cash != 0) line += " saque=" + std::to_string(kind.cash);
  }
  logLine(line + messageNote());
  // Built only when asked for: most runs print nothing.
  std::optional<Receipt> receipt;
  if (receipts_) receipt = saleReceipt(crt.valor, now, approval, kind);
  printed(crt, approval.nsu, receipt);
  const Detail detail{crt.capabilities, ""};
  return place(approvalRecord(crt.id, crt.valor, now, approval, receipt ? &*receipt : nullptr, kind,
                              behaviour_.operatorMessage, kinds_ ? &detail : nullptr),
               finalName, "[CRT] encode aprovado", "[CRT] escrita aprovado");
}

bool Handler::cncAprovado(const TerminalRequest& cnc, Approval* drawn) {
  const LocalTime now = clock_.Local();
  const Approval& approval = *drawn = draw();
  logLine("[CNC] id=" + logText(cnc.id) + " APROVADO nsu=" + approval.nsu + " aut=" + approval.aut +
          messageNote());
  // Built only when asked for: most runs print nothing.
  std::optional<Receipt> receipt;
  if (receipts_) receipt = cancellationReceipt(cnc, now, approval);
  printed(cnc, approval.nsu, receipt);
  // The cancelled sale's time, where the ledger knows the sale.
  const Detail detail{cnc.capabilities, kinds_ && ledger_ ? ledger_->SaleTime(cnc) : ""};
  return place(cancellationRecord(cnc, now, approval, receipt ? &*receipt : nullptr,
                                  toOperator(kCancelledMessage), kinds_ ? &detail : nullptr),
               finalName, "[CNC] encode aprovado", "[CNC] escrita aprovado");
}

bool Handler::chqAprovado(const TerminalRequest& chq, Approval* drawn) {
  const LocalTime now = clock_.Local();
  const Approval& approval = *drawn = draw();
  logLine("[CHQ] id=" + logText(chq.id) + " APROVADO nsu=" + approval.nsu + " aut=" + approval.aut +
          messageNote());
  // Built only when asked for: most runs print nothing.
  std::optional<Receipt> receipt;
  if (receipts_) receipt = chequeReceipt(chq, now, approval);
  printed(chq, approval.nsu, receipt);
  return place(
      chequeRecord(chq, now, approval, receipt ? &*receipt : nullptr, toOperator(kChequeMessage)),
      finalName, "[CHQ] encode aprovado", "[CHQ] escrita aprovado");
}

void Handler::admFim(const TerminalRequest& adm) {
  const std::string message = toOperator(kAdmDoneMessage);
  logLine("[ADM] id=" + logText(adm.id) + " FIM: " + message);
  place(endRecord(adm, "0", "", message), finalName, "[ADM] encode fim", "[ADM] escrita fim");
}

void Handler::terminalFim(const TerminalRequest& request, const std::string& tipo,
                          const std::string& msg, const std::string& customer) {
  const std::string tag = "[" + request.op + "]";
  logLine(tag + " id=" + logText(request.id) + " FIM: " + msg);
  place(endRecord(request, "1", tipo, msg, customer), finalName, tag + " encode fim",
        tag + " escrita fim");
}

bool Handler::place(const KVWriter& reply, const std::string& name, const std::string& encodeTag,
                    const std::string& writeTag, std::function<void()> onPlaceFailure,
                    ReplyQueue::OnPlaced onPlaced) {
  std::string bytes;
  const Error err = reply.Bytes(&bytes);
  if (!err.ok()) {
    logLine(encodeTag + ": " + err.message());
    return false;
  }
  // Every status waits out the delay from the request's reading, which is now.
  const MonoTime notBefore =
      name == statusName && delayed() ? clock_.Now() + behaviour_.statusDelay : MonoTime::min();
  replies_.Place(
      std::move(bytes), name,
      [writeTag, onPlaceFailure = std::move(onPlaceFailure)](const Error& failure) {
        logLine(writeTag + ": " + failure.message());
        if (onPlaceFailure) onPlaceFailure();
      },
      notBefore, std::move(onPlaced));
  return true;
}

std::string Handler::toOperator(const std::string& message) const {
  return behaviour_.operatorMessage.empty() ? message : behaviour_.operatorMessage;
}

std::string Handler::messageNote() const {
  return behaviour_.operatorMessage.empty() ? "" : " mensagem: " + behaviour_.operatorMessage;
}

void Handler::Abandon() {
  if (const auto running = terminal_.TakeRunning()) {
    const TerminalRequest& request = running->request;
    logLine("[" + request.op + "] id=" + logText(request.id) + " ABANDONADA: encerramento");
    if (ledger_) {
      ledger_->Ended(running_, Outcome::kNoAnswer, nullptr, "abandonada: o gerenciador parou");
      ledger_->Flush();
    }
  }
  replies_.Abandon();
}
