// The certification rehearsal's report: what each step of a plan asked, what
// the point of sale did and the verdict, as three files for three readers: a
// page for the tester (report.html), a JUnit XML report for a CI job
// (junit.xml) and the sheet a certifier keeps (steps.csv). Rewritten whole as
// the plan goes, so each file also shows a plan under way.
#ifndef GP_PLAN_REPORT_H_
#define GP_PLAN_REPORT_H_

#include <string>
#include <vector>

#include "error.h"

// A step's verdict, as the engine sets it and the report shows it. Only the
// first three are a grade; any other word is a step not yet graded.
inline constexpr char kStepPassed[] = "passou";
inline constexpr char kStepFailed[] = "falhou";
inline constexpr char kStepSkipped[] = "pulado";
inline constexpr char kStepRunning[] = "em andamento";
inline constexpr char kStepNotStarted[] = "não iniciado";

// One step of a plan as the report shows it. Texts are UTF-8; those from a
// request or the log may hold anything, and are shown as text.
struct StepReport {
  int number = 0;                     // 1-based
  std::string title;                  // "Venda no valor máximo"
  std::string instruction;            // what the operator was told to do
  std::string verdict;                // one of the kStep* words above
  std::string reason;                 // why it failed or was skipped, for a person ("" when passed)
  std::string started, ended;         // local time "YYYY-MM-DD hh:mm:ss", "" when not
  std::vector<std::string> ids;       // the 001-000 of every request in the step, in order
  std::vector<std::string> requests;  // a line per request seen: "CRT id=... valor=..."
  std::vector<std::string> replies;   // a line per reply given: "CRT id=... aprovada nsu=..."
  std::vector<std::string> findings;  // the [CHECK] texts during the step
  std::vector<std::string> log;       // the log lines written during the step
};

struct PlanReport {
  std::string plan;              // the plan's name ("certification" or the file's)
  std::string started, updated;  // local times as above
  // The point of sale's identity as its latest request told it (see
  // identityText()); "" when none did.
  std::string client;
  bool finished = false;  // every step graded
  std::vector<StepReport> steps;
};

// The overall verdict: "APROVADO NO ENSAIO" when the plan finished with every
// step passed, "INCOMPLETO" while a step is not graded, else "REPROVADO NO
// ENSAIO".
std::string overallVerdict(const PlanReport& report);

// The three files, as text.
std::string reportHtml(const PlanReport& report);
std::string reportJunit(const PlanReport& report);
std::string reportCsv(const PlanReport& report);

// The files' names in the report's directory.
inline constexpr char kReportHtmlName[] = "report.html";
inline constexpr char kReportJunitName[] = "junit.xml";
inline constexpr char kReportCsvName[] = "steps.csv";

// Writes the three files into `dir`, made with its parents when missing. Each
// is placed whole (a temporary file beside it, renamed over it), so a reader
// never sees half of one; a failure leaves no temporary file.
Error writeReport(const std::string& dir, const PlanReport& report);

#endif  // GP_PLAN_REPORT_H_
