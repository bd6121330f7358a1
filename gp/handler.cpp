#include "handler.h"

#include <algorithm>
#include <utility>

#include "generator.h"
#include "log.h"
#include "responses.h"

Handler::Handler(const Options& options, const Clock& clock, ReplyQueue::Rename rename)
    : respDir(options.resp),
      logLevel(options.log),
      clock_(clock),
      ops_(options.ops),
      amounts_(options.amounts),
      receipts_(options.receipts),
      replies_(options.resp, clock, std::move(rename)),
      terminal_(clock, options.speed),
      generator_(newApprovalGenerator()) {}

MonoTime Handler::Deadline() const {
  return std::min(terminal_.Deadline(), replies_.Deadline());
}

void Handler::Tick() {
  replies_.Tick();
  if (const auto ended = terminal_.TakeEnded()) endOperation(*ended);
}

void Handler::Handle(const KV& record) {
  using Operation = void (Handler::*)(const KV&);
  static const struct {
    const char* op;
    Operation run;
  } kOperations[] = {
      {"ATV", &Handler::atv}, {"CNF", &Handler::cnf}, {"CRT", &Handler::crt},
      {"NCN", &Handler::ncn}, {"CNC", &Handler::cnc}, {"ADM", &Handler::adm},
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
  place(w, kStatusName, "[ATV] encode", "[ATV] escrita");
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
  place(w, kStatusName, tag + " encode", tag + " escrita");
}

void Handler::crt(const KV& record) {
  TerminalRequest request{"CRT", record.Get("001-000"), record.Get("003-000"), "", ""};
  take(request,
       "[CRT] id=" + logText(request.id) + " valor=" + logText(request.valor) + " centavos");
}

void Handler::cnc(const KV& record) {
  TerminalRequest request{"CNC", record.Get("001-000"), record.Get("003-000"),
                          record.Get("010-000"), record.Get("012-000")};
  take(request, "[CNC] id=" + logText(request.id) + " valor=" + logText(request.valor) +
                    " centavos rede=" + logText(request.rede) + " nsu=" + logText(request.nsu) +
                    " data=" + logText(record.Get("022-000")) +
                    " hora=" + logText(record.Get("023-000")));
}

void Handler::adm(const KV& record) {
  TerminalRequest request{"ADM", record.Get("001-000"), "", "", ""};
  take(request, "[ADM] id=" + logText(request.id));
}

void Handler::take(const TerminalRequest& request, const std::string& accepted) {
  const std::string tag = "[" + request.op + "]";
  KVWriter ack;
  ack.Set("000-000", request.op);
  ack.Set("001-000", request.id);
  ack.End();
  if (busy()) {
    // The terminal belongs to the running operation: answer at once. A
    // client reads the final response only once the status has come, so the
    // acknowledgement goes first. The running operation's own final response
    // comes later on this same thread, so it always replaces the busy one.
    logLine(tag + " id=" + logText(request.id) + " MAQUININHA_OCUPADA");
    place(ack, kStatusName, tag + " ack", tag + " ack");
    terminalFim(request, "", kBusyMessage);
    return;
  }
  if (logLevel >= 2) logLine(accepted);

  const std::uint64_t serial = terminal_.Take(request, chooseScenario(request, amounts_));
  const auto release = [this, serial] { terminal_.Release(serial); };
  // An acknowledgement that cannot be converted is not placed as an empty
  // file: the operation ends here, as when it cannot be placed.
  if (!place(ack, kStatusName, tag + " ack", tag + " ack", release)) release();
}

void Handler::endOperation(const Terminal::Operation& operation) {
  const TerminalRequest& request = operation.request;
  const Scenario& scenario = *operation.scenario;
  switch (scenario.end) {
    case Scenario::End::kApprove:
      if (request.op == "CNC") {
        cncAprovado(request);
      } else if (request.op == "ADM") {
        admFim(request);
      } else {
        crtAprovado(request);
      }
      break;
    case Scenario::End::kFail:
      terminalFim(request, scenario.tipo, scenario.msg);
      break;
    case Scenario::End::kSilence:
      break;
  }
}

void Handler::crtAprovado(const TerminalRequest& crt) {
  const LocalTime now = clock_.Local();
  const Approval approval = drawApproval(&generator_);
  logLine("[CRT] id=" + logText(crt.id) + " APROVADA nsu=" + approval.nsu + " aut=" + approval.aut);
  const Receipt receipt = saleReceipt(crt.valor, now, approval);
  place(approvalRecord(crt.id, crt.valor, now, approval, receipts_ ? &receipt : nullptr),
        kFinalName, "[CRT] encode aprovado", "[CRT] escrita aprovado");
}

void Handler::cncAprovado(const TerminalRequest& cnc) {
  const LocalTime now = clock_.Local();
  const Approval approval = drawApproval(&generator_);
  logLine("[CNC] id=" + logText(cnc.id) + " APROVADO nsu=" + approval.nsu + " aut=" + approval.aut);
  const Receipt receipt = cancellationReceipt(cnc, now, approval);
  place(cancellationRecord(cnc, now, approval, receipts_ ? &receipt : nullptr), kFinalName,
        "[CNC] encode aprovado", "[CNC] escrita aprovado");
}

void Handler::admFim(const TerminalRequest& adm) {
  logLine("[ADM] id=" + logText(adm.id) + " FIM: " + kAdmDoneMessage);
  place(endRecord(adm, "0", "", kAdmDoneMessage), kFinalName, "[ADM] encode fim",
        "[ADM] escrita fim");
}

void Handler::terminalFim(const TerminalRequest& request, const std::string& tipo,
                          const std::string& msg) {
  const std::string tag = "[" + request.op + "]";
  logLine(tag + " id=" + logText(request.id) + " FIM: " + msg);
  place(endRecord(request, "1", tipo, msg), kFinalName, tag + " encode fim", tag + " escrita fim");
}

bool Handler::place(const KVWriter& reply, const char* name, const std::string& encodeTag,
                    const std::string& writeTag, std::function<void()> onPlaceFailure) {
  std::string bytes;
  const Error err = reply.Bytes(&bytes);
  if (!err.ok()) {
    logLine(encodeTag + ": " + err.message());
    return false;
  }
  replies_.Place(std::move(bytes), name,
                 [writeTag, onPlaceFailure = std::move(onPlaceFailure)](const Error& failure) {
                   logLine(writeTag + ": " + failure.message());
                   if (onPlaceFailure) onPlaceFailure();
                 });
  return true;
}
