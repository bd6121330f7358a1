// A small plan's report, shared by the unit tests and the program whose files
// xmllint and python3's csv read (report_files_test.sh): a step passed, one
// failed with a finding, one skipped and one not run yet.
#ifndef GP_TESTS_REPORT_SAMPLE_H_
#define GP_TESTS_REPORT_SAMPLE_H_

#include "plan/report.h"

// Markup, quotes, controls and a byte that is not UTF-8, as a point of sale
// may put in a request's field and the log echoes.
inline constexpr char kHostileId[] = "<img src=x onerror=alert(1)>";
inline constexpr char kHostileLog[] = "</script>\x07\x1b[2J\xff a&b \"q\" 'x'\r\x7f\xc2\x85";

// With `hostile`, the hostile texts stand in the plan's name, an id, a title,
// a request, a reply, a finding and a log line.
inline PlanReport samplePlanReport(bool hostile) {
  PlanReport report;
  report.plan = hostile ? std::string("<b>plano</b> ") + kHostileLog : "certificação";
  report.started = "2026-12-15 14:00:00";
  report.updated = "2026-12-15 14:09:30";

  StepReport sale;
  sale.number = 1;
  sale.title = "Venda no valor máximo";
  sale.instruction = "Faça uma venda de R$ 999.999,99 no crédito à vista.";
  sale.verdict = kStepPassed;
  sale.started = "2026-12-15 14:00:05";
  sale.ended = "2026-12-15 14:01:10";
  sale.ids = {"1001"};
  sale.requests = {"CRT id=1001 valor=99999999"};
  sale.replies = {"CRT id=1001 aprovada nsu=39563000000001"};
  sale.log = {"Pedido CRT id=1001 valor=99999999", "Resposta CRT id=1001 aprovada"};

  StepReport confirm;
  confirm.number = 2;
  confirm.title = "Confirmação da venda";
  confirm.instruction = "Faça uma venda de R$ 15,00 e conclua-a.";
  confirm.verdict = kStepFailed;
  confirm.reason = "a venda não foi confirmada: nenhum CNF em 60 s";
  confirm.started = "2026-12-15 14:01:15";
  confirm.ended = "2026-12-15 14:02:40";
  confirm.ids = {"1002", "1003"};
  confirm.requests = {"CRT id=1002 valor=1500", "ATV id=1003"};
  confirm.replies = {"CRT id=1002 aprovada nsu=39563000000002", "ATV id=1003 ativo"};
  confirm.findings = {"CRT id=1002 valor=1500: aprovada sem CNF nem NCN"};
  confirm.log = {"Pedido CRT id=1002 valor=1500"};

  StepReport denied;
  denied.number = 3;
  denied.title = "Venda negada";
  denied.instruction = "Faça uma venda de R$ 50,51.";
  denied.verdict = kStepSkipped;
  denied.reason = "pulado pelo operador";

  StepReport cancel;
  cancel.number = 4;
  cancel.title = "Cancelamento";
  cancel.instruction = "Cancele a venda do passo 1.";
  cancel.verdict = kStepNotStarted;

  if (hostile) {
    confirm.ids.push_back(kHostileId);
    confirm.title += kHostileLog;
    confirm.requests.push_back(std::string("CRT id=") + kHostileId + " valor=1");
    confirm.replies.push_back(std::string("CRT id=") + kHostileId + " negada");
    confirm.findings.push_back(kHostileLog);
    confirm.log.push_back(kHostileLog);
    denied.reason = kHostileLog;
  }
  report.steps = {sale, confirm, denied, cancel};
  return report;
}

#endif  // GP_TESTS_REPORT_SAMPLE_H_
