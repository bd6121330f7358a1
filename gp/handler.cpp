#include "handler.h"

#include <algorithm>
#include <cstdio>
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

std::uint64_t uniformBelow(std::mt19937_64* generator, std::uint64_t n) {
  // Rejection keeps every value equally likely: draws from the incomplete
  // last block of size n are thrown away.
  const std::uint64_t limit = std::mt19937_64::max() - (std::mt19937_64::max() % n + 1) % n;
  for (;;) {
    const std::uint64_t draw = (*generator)();
    if (draw <= limit) return draw % n;
  }
}

Approval drawApproval(std::mt19937_64* generator) {
  Approval approval;
  approval.nsu = "39563" + zeroPadded(uniformBelow(generator, 999999999), 9);
  approval.aut = "R" + zeroPadded(uniformBelow(generator, 99999), 5);
  approval.n = std::to_string(900 + uniformBelow(generator, 9999));
  return approval;
}

KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval) {
  const std::string day = twoDigits(now.day);
  const std::string month = twoDigits(now.month);
  const std::string time = twoDigits(now.hour) + twoDigits(now.minute) + twoDigits(now.second);
  KVWriter w;
  w.Set("000-000", "CRT");
  w.Set("001-000", id);
  w.Set("003-000", valor);
  w.Set("009-000", "0");
  w.Set("010-000", "STONE");
  w.Set("011-000", "20");
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  w.Set("015-000", day + month + time);
  w.Set("018-000", "1");
  w.Set("022-000", day + month + zeroPadded(static_cast<std::uint64_t>(now.year), 4));
  w.Set("023-000", time);
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  w.Set("028-000", "000");
  w.Set("040-000", "MASTERCARD");
  w.Set("400-001", "62490835017428");
  w.Set("400-002", "MASTERCARD");
  w.Set("400-003", "TOLVENK0001");
  w.End();
  return w;
}

KVWriter endRecord(const std::string& id, const std::string& valor, const std::string& tipo,
                   const std::string& msg) {
  KVWriter w;
  w.Set("000-000", "CRT");
  w.Set("001-000", id);
  w.Set("003-000", valor);
  w.Set("009-000", "1");
  if (!tipo.empty()) w.Set("011-000", tipo);
  w.Set("028-000", "000");
  w.Set("030-000", msg);
  w.End();
  return w;
}

Handler::Handler(std::string respDir, int logLevel, const Clock& clock, ReplyQueue::Rename rename)
    : respDir(respDir),
      logLevel(logLevel),
      clock_(clock),
      replies_(std::move(respDir), clock, std::move(rename)),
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
  const std::string op = record.Get("000-000");
  if (op == "ATV") {
    atv(record);
  } else if (op == "CNF") {
    cnf(record);
  } else if (op == "CRT") {
    crt(record);
  } else {
    logLine("[WARN] Operação desconhecida: " + quote(op));
  }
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
  const std::string id = record.Get("001-000");
  const std::string dados = record.Get("027-000");
  const std::string rede = record.Get("010-000");
  const std::string nsu = record.Get("012-000");
  logLine("[CNF] id=" + logText(id) + " rede=" + logText(rede) + " nsu=" + logText(nsu) +
          " dados=" + logText(dados));
  KVWriter w;
  w.Set("000-000", "CNF");
  w.Set("001-000", id);
  w.Set("027-000", dados);
  w.End();
  place(w, kStatusName, "[CNF] encode", "[CNF] escrita");
}

void Handler::crt(const KV& record) {
  const std::string id = record.Get("001-000");
  const std::string valor = record.Get("003-000");
  if (busy()) {
    // The terminal belongs to the running sale: answer at once. Its own final
    // response comes later on this same thread, so it always replaces this one.
    logLine("[CRT] id=" + logText(id) + " MAQUININHA_OCUPADA");
    crtFim(id, valor, "", "Maquininha ocupada. Aguarde.");
    return;
  }
  if (logLevel >= 2) {
    logLine("[CRT] id=" + logText(id) + " valor=" + logText(valor) + " centavos");
  }

  const std::uint64_t serial = ++sales_;
  sale_ = Sale{id, valor, nullptr, MonoTime::max(), serial};
  const auto release = [this, serial] {
    if (sale_ && sale_->serial == serial) sale_.reset();
  };
  KVWriter w;
  w.Set("000-000", "CRT");
  w.Set("001-000", id);
  w.End();
  // An acknowledgement that cannot be converted is not placed as an empty
  // file: the sale ends here, as when it cannot be placed.
  if (!place(w, kStatusName, "[CRT] ack", "[CRT] ack", release)) release();
  if (sale_ && sale_->serial == serial) mockCRT(id);
}

void Handler::mockCRT(const std::string& id) {
  const Scenario& scenario = scenarioFor(id);
  sale_->scenario = &scenario;
  sale_->end = clock_.Now() + scenario.wait;
}

void Handler::endSale() {
  const Sale sale = std::move(*sale_);
  switch (sale.scenario->end) {
    case Scenario::End::kApprove:
      crtAprovado(sale.id, sale.valor);
      break;
    case Scenario::End::kFail:
      crtFim(sale.id, sale.valor, sale.scenario->tipo, sale.scenario->msg);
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

void Handler::crtFim(const std::string& id, const std::string& valor, const std::string& tipo,
                     const std::string& msg) {
  logLine("[CRT] id=" + logText(id) + " FIM: " + msg);
  place(endRecord(id, valor, tipo, msg), kFinalName, "[CRT] encode fim", "[CRT] escrita fim");
}

bool Handler::place(const KVWriter& reply, const char* name, const char* encodeTag,
                    const char* writeTag, std::function<void()> onPlaceFailure) {
  std::string bytes;
  const Error err = reply.Bytes(&bytes);
  if (!err.ok()) {
    logLine(std::string(encodeTag) + ": " + err.message());
    return false;
  }
  const std::string tag = writeTag;
  replies_.Place(std::move(bytes), name, [tag, onPlaceFailure](const Error& failure) {
    logLine(tag + ": " + failure.message());
    if (onPlaceFailure) onPlaceFailure();
  });
  return true;
}
