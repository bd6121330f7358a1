#include "handler.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "log.h"

namespace {

constexpr std::uint64_t kSeed = 20250203;

std::string zeroPadded(std::uint64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(value));
  return buf;
}

std::string twoDigits(int value) {
  return zeroPadded(static_cast<std::uint64_t>(value), 2);
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The date and time fields of a final response, from one clock reading.
struct Stamp {
  explicit Stamp(const LocalTime& now)
      : dayMonth(twoDigits(now.day) + twoDigits(now.month)),
        date(dayMonth + zeroPadded(static_cast<std::uint64_t>(now.year), 4)),
        time(twoDigits(now.hour) + twoDigits(now.minute) + twoDigits(now.second)) {}
  const std::string dayMonth;  // DDMM
  const std::string date;      // DDMMYYYY
  const std::string time;      // hhmmss
};

// An administrative operation that no prefix makes fail ends sooner than a
// sale.
constexpr std::chrono::seconds kAdmWait{1};

// Tested in order; the first prefix that matches wins.
const Scenario kScenarios[] = {
    {"NEGA_", std::chrono::milliseconds(3500), Scenario::End::kFail, "20", "Transação negada."},
    {"TIMEOUT_", std::chrono::seconds(300), Scenario::End::kSilence, "", ""},
    {"DESCONECTADA_", std::chrono::seconds(1), Scenario::End::kFail, "",
     "Maquininha desconectada."},
    {"OCUPADA_", std::chrono::seconds(1), Scenario::End::kFail, "", "Maquininha ocupada."},
    {nullptr, std::chrono::milliseconds(3500), Scenario::End::kApprove, "", ""},
};

}  // namespace

const Scenario& scenarioFor(const std::string& id) {
  for (const Scenario& scenario : kScenarios) {
    if (scenario.prefix == nullptr || startsWith(id, scenario.prefix)) return scenario;
  }
  return kScenarios[sizeof kScenarios / sizeof kScenarios[0] - 1];
}

std::mt19937_64 newApprovalGenerator() {
  return std::mt19937_64(kSeed);
}

// The generator's draws are whole 64-bit words, as Draw promises.
static_assert(std::mt19937_64::min() == 0 &&
                  std::mt19937_64::max() == std::numeric_limits<std::uint64_t>::max(),
              "mt19937_64 draws 64 bits");

std::uint64_t uniformBelow(const Draw& draw, std::uint64_t n) {
  // Rejection keeps every value equally likely: draws from the incomplete
  // last block of size n are thrown away.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = kMax - (kMax % n + 1) % n;
  for (;;) {
    const std::uint64_t value = draw();
    if (value <= limit) return value % n;
  }
}

Approval drawApproval(const Draw& draw) {
  Approval approval;
  approval.nsu = "39563" + zeroPadded(uniformBelow(draw, 999999999), 9);
  approval.aut = "R" + zeroPadded(uniformBelow(draw, 99999), 5);
  approval.n = std::to_string(900 + uniformBelow(draw, 9999));
  return approval;
}

Approval drawApproval(std::mt19937_64* generator) {
  return drawApproval([generator] { return (*generator)(); });
}

KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval) {
  const Stamp stamp(now);
  KVWriter w;
  w.Set("000-000", "CRT");
  w.Set("001-000", id);
  w.Set("003-000", valor);
  w.Set("009-000", "0");
  w.Set("010-000", "STONE");
  w.Set("011-000", "20");
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  w.Set("015-000", stamp.dayMonth + stamp.time);
  w.Set("018-000", "1");
  w.Set("022-000", stamp.date);
  w.Set("023-000", stamp.time);
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  w.Set("028-000", "000");
  w.Set("040-000", "MASTERCARD");
  w.Set("400-001", "62490835017428");
  w.Set("400-002", "MASTERCARD");
  w.Set("400-003", "TOLVENK0001");
  w.End();
  return w;
}

KVWriter cancellationRecord(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval) {
  const Stamp stamp(now);
  KVWriter w;
  w.Set("000-000", cnc.op);
  w.Set("001-000", cnc.id);
  w.Set("003-000", cnc.valor);
  w.Set("009-000", "0");
  w.Set("010-000", cnc.rede);
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  w.Set("015-000", stamp.dayMonth + stamp.time);
  w.Set("022-000", stamp.date);
  w.Set("023-000", stamp.time);
  w.Set("025-000", cnc.nsu);
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  w.Set("028-000", "000");
  w.Set("030-000", kCancelledMessage);
  w.End();
  return w;
}

KVWriter endRecord(const TerminalRequest& request, const std::string& status,
                   const std::string& tipo, const std::string& msg) {
  KVWriter w;
  w.Set("000-000", request.op);
  w.Set("001-000", request.id);
  if (request.op != "ADM") w.Set("003-000", request.valor);
  w.Set("009-000", status);
  if (!tipo.empty()) w.Set("011-000", tipo);
  w.Set("028-000", "000");
  w.Set("030-000", msg);
  w.End();
  return w;
}

Handler::Handler(const Options& options, const Clock& clock, ReplyQueue::Rename rename)
    : respDir(options.resp),
      logLevel(options.log),
      clock_(clock),
      ops_(options.ops),
      speed_(std::max(1, options.speed)),  // the options allow no less
      replies_(options.resp, clock, std::move(rename)),
      generator_(newApprovalGenerator()) {}

MonoTime Handler::Deadline() const {
  const MonoTime saleEnd = sale_ ? sale_->end : MonoTime::max();
  return std::min(saleEnd, replies_.Deadline());
}

void Handler::Tick() {
  replies_.Tick();
  if (sale_ && clock_.Now() >= sale_->end) endSale();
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
    // The terminal belongs to the running sale: answer at once. A client
    // reads the final response only once the status has come, so the
    // acknowledgement goes first. The running sale's own final response comes
    // later on this same thread, so it always replaces the busy one.
    logLine(tag + " id=" + logText(request.id) + " MAQUININHA_OCUPADA");
    place(ack, kStatusName, tag + " ack", tag + " ack");
    crtFim(request, "", kBusyMessage);
    return;
  }
  if (logLevel >= 2) logLine(accepted);

  const std::uint64_t serial = ++sales_;
  sale_ = Sale{request, nullptr, MonoTime::max(), serial};
  const auto release = [this, serial] {
    if (sale_ && sale_->serial == serial) sale_.reset();
  };
  // An acknowledgement that cannot be converted is not placed as an empty
  // file: the sale ends here, as when it cannot be placed.
  if (!place(ack, kStatusName, tag + " ack", tag + " ack", release)) release();
  if (sale_ && sale_->serial == serial) mockCRT(request.id);
}

void Handler::mockCRT(const std::string& id) {
  const Scenario& scenario = scenarioFor(id);
  sale_->scenario = &scenario;
  const std::chrono::milliseconds wait =
      sale_->op == "ADM" && scenario.end == Scenario::End::kApprove ? kAdmWait : scenario.wait;
  sale_->end = clock_.Now() + std::chrono::duration_cast<MonoTime::duration>(wait) / speed_;
}

void Handler::endSale() {
  const Sale sale = std::move(*sale_);
  switch (sale.scenario->end) {
    case Scenario::End::kApprove:
      if (sale.op == "CNC") {
        cncAprovado(sale);
      } else if (sale.op == "ADM") {
        admFim(sale);
      } else {
        crtAprovado(sale.id, sale.valor);
      }
      break;
    case Scenario::End::kFail:
      crtFim(sale, sale.scenario->tipo, sale.scenario->msg);
      break;
    case Scenario::End::kSilence:
      break;
  }
  // Freed on every way out, whatever the final response gave.
  sale_.reset();
}

void Handler::crtAprovado(const std::string& id, const std::string& valor) {
  const LocalTime now = clock_.Local();
  const Approval approval = drawApproval(&generator_);
  logLine("[CRT] id=" + logText(id) + " APROVADA nsu=" + approval.nsu + " aut=" + approval.aut);
  place(approvalRecord(id, valor, now, approval), kFinalName, "[CRT] encode aprovado",
        "[CRT] escrita aprovado");
}

void Handler::cncAprovado(const TerminalRequest& cnc) {
  const LocalTime now = clock_.Local();
  const Approval approval = drawApproval(&generator_);
  logLine("[CNC] id=" + logText(cnc.id) + " APROVADO nsu=" + approval.nsu + " aut=" + approval.aut);
  place(cancellationRecord(cnc, now, approval), kFinalName, "[CNC] encode aprovado",
        "[CNC] escrita aprovado");
}

void Handler::admFim(const TerminalRequest& adm) {
  logLine("[ADM] id=" + logText(adm.id) + " FIM: " + kAdmDoneMessage);
  place(endRecord(adm, "0", "", kAdmDoneMessage), kFinalName, "[ADM] encode fim",
        "[ADM] escrita fim");
}

void Handler::crtFim(const TerminalRequest& request, const std::string& tipo,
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

void Handler::Abandon() {
  if (sale_) logLine("[" + sale_->op + "] id=" + logText(sale_->id) + " ABANDONADA: encerramento");
  sale_.reset();
  replies_.Abandon();
}
