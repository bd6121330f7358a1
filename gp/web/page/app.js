// The page: the state it was served with, then its events as they come.
// Every value is set as text (textContent), never as markup: identifiers and
// amounts come from request files, written by anyone.
"use strict";

const CHOICES = {
  approve: "aprovar", deny: "negar", disconnected: "desconectada", busy: "ocupada",
  no_answer: "sem resposta", cancelled: "cancelada pelo cliente",
};
const STATES = {
  running: "em curso", pending: "pendente", confirmed: "confirmada", undone: "desfeita",
  cancelled: "cancelada", failed: "negada ou falha", unanswered: "sem resposta", done: "concluída",
};
// A sale's kind ("011-000") in words.
const KINDS = {
  10: "crédito à vista", 11: "crédito parcelado loja", 12: "crédito parcelado adm.",
  20: "débito à vista", 21: "débito pré-datado", 22: "débito parcelado", 23: "débito com saque",
};
const token = new URLSearchParams(location.hash.slice(1)).get("token");
let screen = null;      // the operation on the screen, with `shownAt` in page time
let queue = [];
let kinds = false;      // -kinds: an approval may be given a kind
let source = null;

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (cls) node.className = cls;
  return node;
}

async function post(path, body) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = "Bearer " + token;
  const response = await fetch(path, { method: "POST", headers, body: JSON.stringify(body) });
  if (!response.ok) {
    const answer = await response.json().catch(() => ({}));
    addLog("[página] " + path + ": " + response.status + " " + (answer.error || ""));
  }
  return response;
}

function setScreen(value) {
  // A new operation's installments box starts from what its request asks
  // for; the same one's, as the tester left it.
  const fresh = value && (!screen || screen.serial !== value.serial);
  screen = value;
  if (screen) screen.shownAt = performance.now() - (screen.elapsed_ms || 0);
  if (fresh) document.getElementById("installments").value = String(screen.installments || 2);
  drawScreen();
}

function drawScreen() {
  const terminal = document.getElementById("terminal");
  const choice = document.getElementById("choice");
  terminal.className = "";
  if (!screen) {
    document.getElementById("screen-op").textContent = "";
    document.getElementById("screen-text").textContent = "LIVRE";
    document.getElementById("screen-amount").textContent = "";
    choice.hidden = true;
    return;
  }
  document.getElementById("screen-op").textContent = screen.op + " " + screen.id;
  document.getElementById("screen-amount").textContent = screen.amount_text || "";
  let text = screen.text;
  if (screen.running) {
    const elapsed = performance.now() - screen.shownAt;
    for (const step of screen.steps) if (step.at_ms <= elapsed) text = step.text;
  } else {
    terminal.className = screen.outcome === "approved" || screen.outcome === "done" ? "approved" : "refused";
  }
  document.getElementById("screen-text").textContent = text;
  document.getElementById("screen-text").dataset.outcome = screen.running ? "" : screen.outcome;
  choice.hidden = !(screen.running && screen.waiting);
  document.getElementById("kind-choice").hidden = !(kinds && screen.op === "CRT");
  if (!choice.hidden) {
    const left = Math.max(0, screen.left_ms - (performance.now() - screen.shownAt - screen.elapsed_ms));
    document.getElementById("left").textContent = "(" + Math.ceil(left / 1000) + " s)";
    for (const button of document.querySelectorAll("#choices button")) {
      button.classList.toggle("preselected", button.dataset.choice === screen.preselected);
    }
  }
}

function drawQueue() {
  document.getElementById("queue").textContent = queue.length ? queue.join(", ") : "vazia";
}

function rowNode(row) {
  const tr = el("tr");
  tr.id = "row-" + row.n;
  tr.dataset.n = row.n;
  tr.className = row.state + (row.findings.length ? " flagged" : "");
  tr.dataset.state = row.state;
  const kind = row.kind
    ? (KINDS[row.kind] || row.kind) + (row.installments && row.installments !== "1" ? ", " + row.installments + "x" : "")
    : "";
  for (const [text, cls] of [[row.n], [row.op], [row.id, "id"], [STATES[row.state] || row.state, "state"], [row.nsu],
                             [row.amount_text], [kind]]) {
    tr.append(el("td", text, cls));
  }
  const findings = el("td", null, "notes");
  for (const finding of row.findings) findings.append(el("div", "[CHECK] " + finding.message, "finding"));
  if (row.more_findings) findings.append(el("div", "[CHECK] e mais " + row.more_findings + " (veja o log)", "finding"));
  if (row.message) findings.prepend(el("div", row.message));
  tr.append(findings);
  return tr;
}

function putRow(row) {
  const body = document.querySelector("#ledger tbody");
  const node = rowNode(row);
  const old = document.getElementById("row-" + row.n);
  if (old) {
    old.replaceWith(node);
    return;
  }
  // The latest on top.
  let before = body.firstChild;
  while (before && Number(before.dataset.n) > row.n) before = before.nextSibling;
  body.insertBefore(node, before);
  while (body.children.length > 200) body.lastChild.remove();
}

function addFinding(finding) {
  const list = document.getElementById("findings");
  list.prepend(el("li", "[CHECK] id=" + finding.id + " " + finding.message, "finding"));
  while (list.children.length > 50) list.lastChild.remove();
}

// A request the manager, inactive, never took: left unanswered in REQ, or
// taken back by the point of sale. No operation, so no row: listed apart, as
// the log says it.
function addUnserved(request) {
  const list = document.getElementById("unserved");
  const item = el("li", "[INATIVO] " + request.text, "unserved");
  item.dataset.event = request.event;
  list.prepend(item);
  while (list.children.length > 50) list.lastChild.remove();
}

function addReceipt(receipt) {
  const box = document.getElementById("receipts");
  box.querySelector(".none")?.remove();
  const slip = el("div", null, "slip");
  slip.append(el("h4", receipt.op + " " + receipt.id + " — NSU " + receipt.nsu));
  slip.append(el("div", receipt.customer.join("\n")));
  slip.append(el("hr"));
  slip.append(el("div", receipt.merchant.join("\n")));
  box.prepend(slip);
  while (box.children.length > 4) box.lastChild.remove();
}

function addLog(line) {
  const log = document.getElementById("log");
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  // The time of day is enough here.
  const shown = /^\d{4}\/\d\d\/\d\d /.test(line) ? line.slice(11) : line;
  log.append(document.createTextNode(shown + "\n"));
  while (log.childNodes.length > 200) log.firstChild.remove();
  if (atEnd) log.scrollTop = log.scrollHeight;
}

// The rehearsal (-plan): the current step's instruction large, every step's
// verdict, and the tester's word. Read again whenever the log moves, since
// every step that starts or ends says so there.
// A reading asked for while one is under way may have missed a change: that
// one's answer is dropped and the plan read again.
let planAsked = false;
let planAgain = false;
let planNone = false;  // the manager runs no plan (409): nothing to read, ever
async function loadPlan() {
  if (planNone) return;
  if (planAsked) {
    planAgain = true;
    return;
  }
  planAsked = true;
  try {
    do {
      planAgain = false;
      const response = await fetch("/api/plan", { cache: "no-store" });
      if (response.status === 409) planNone = true;
      const plan = response.ok ? await response.json() : null;
      if (planAgain) continue;
      if (plan) drawPlan(plan);
      else document.getElementById("plan-panel").hidden = true;
    } while (planAgain);
  } catch (e) {
    // The stream's own error handling starts again.
  } finally {
    planAsked = false;
  }
}

function drawPlan(plan) {
  document.getElementById("plan-panel").hidden = false;
  document.getElementById("plan-name").textContent = plan.plan;
  document.getElementById("plan-verdict").textContent = plan.verdict;
  const step = plan.steps.find((s) => s.number === plan.current);
  document.getElementById("plan-step").textContent = step
    ? "Passo " + step.number + " de " + plan.steps.length + ": " + step.title
    : (plan.finished ? "Plano concluído" : "");
  document.getElementById("plan-instruction").textContent = step ? step.instruction : "";
  const ask = document.getElementById("plan-ask");
  ask.hidden = !(step && step.ask);
  ask.textContent = step && step.ask ? "Verifique: " + step.ask : "";
  document.getElementById("plan-words").hidden = !step;
  const list = document.getElementById("plan-steps");
  list.replaceChildren();
  for (const s of plan.steps) {
    const item = el("li", null, "verdict-" + s.verdict.replace(/\s+/g, "-"));
    item.dataset.verdict = s.verdict;
    item.append(el("span", s.title, "title"), el("span", " — " + s.verdict, "verdict"));
    if (s.reason) item.append(el("div", s.reason, "reason"));
    if (s.ids.length) item.append(el("div", "001-000: " + s.ids.join(" "), "ids"));
    list.append(item);
  }
}

// The point of sale's identity, as its requests tell it (701-000, 716-000,
// 735-000, 736-000, 738-000).
function setClient(client) {
  document.getElementById("client").textContent = client ? "Automação: " + client.text : "";
}

function apply(event) {
  if (event.type === "log") loadPlan();
  switch (event.type) {
    case "row": putRow(event.row); break;
    case "screen": setScreen(event.screen); break;
    case "receipt": addReceipt(event.receipt); break;
    case "log": addLog(event.line); break;
    case "finding": addFinding(event.finding); break;
    case "unserved": addUnserved(event.unserved); break;
    case "queue": queue = event.queue; drawQueue(); break;
    case "client": setClient(event.client); break;
  }
}

function setLink(on) {
  const link = document.getElementById("link");
  link.textContent = on ? "ao vivo" : "desconectado";
  link.className = on ? "on" : "off";
}

// The whole state drawn anew, as the page was served or /api/state answers.
function showState(state) {
  kinds = state.kinds;
  document.getElementById("mode").textContent =
    (state.interactive ? "-interactive: cada operação espera a sua escolha" : "") +
    (state.kinds ? (state.interactive ? "; " : "") + "-kinds" : "");
  document.querySelector("#ledger tbody").replaceChildren();
  for (const row of state.rows) putRow(row);
  document.getElementById("findings").replaceChildren();
  for (const finding of state.findings) addFinding(finding);
  document.getElementById("unserved").replaceChildren();
  for (const request of state.unserved) addUnserved(request);
  document.getElementById("receipts").replaceChildren(el("p", "nenhum ainda", "none"));
  for (const receipt of state.receipts) addReceipt(receipt);
  document.getElementById("log").replaceChildren();
  for (const line of state.log) addLog(line);
  document.getElementById("log").scrollTop = document.getElementById("log").scrollHeight;
  queue = state.queue;
  drawQueue();
  setClient(state.client);
  setScreen(state.screen);
  loadPlan();
}

// The state the page was served with: drawn at once, before the load ends,
// whatever becomes of the requests after it.
function servedState() {
  try {
    const state = JSON.parse(document.getElementById("state").textContent);
    showState(state);
    return state;
  } catch (e) {
    return null;
  }
}

// The events after `seq`; on an error (closed, or fallen behind), the whole
// state again.
function follow(seq) {
  source = new EventSource("/api/events?after=" + seq);
  source.onopen = () => setLink(true);
  source.onmessage = (message) => apply(JSON.parse(message.data));
  source.onerror = () => {
    source.close();
    setLink(false);
    setTimeout(start, 1000);
  };
}

// /api/state, then its events. Whatever fails (no answer, an error's status,
// a body that is not the state) is tried again; what is shown stays until
// a whole state replaces it.
async function start() {
  let state;
  try {
    const response = await fetch("/api/state", { cache: "no-store" });
    if (!response.ok) throw new Error("/api/state: " + response.status);
    state = await response.json();
    showState(state);
  } catch (e) {
    setLink(false);
    setTimeout(start, 1000);
    return;
  }
  follow(state.seq);
}

// The outcome `name`, with the kind picked for an approval.
function outcomeOf(name) {
  const body = { outcome: name };
  const kind = document.getElementById("kind").value;
  if (name === "approve" && kinds && screen && screen.op === "CRT" && kind) {
    body.kind = kind;
    if (kind === "store" || kind === "administrator") {
      body.installments = Number(document.getElementById("installments").value);
    }
  }
  return body;
}

function buttons() {
  const choices = document.getElementById("choices");
  const queued = document.getElementById("queue-buttons");
  for (const [name, label] of Object.entries(CHOICES)) {
    const choose = el("button", label);
    choose.dataset.choice = name;
    choose.id = "choose-" + name;
    choose.addEventListener("click", () => post("/api/outcome", outcomeOf(name)));
    choices.append(choose);
    const add = el("button", "+ " + label);
    add.addEventListener("click", () => post("/api/queue", { outcomes: queue.concat([name]) }));
    queued.append(add);
  }
  const clear = el("button", "limpar");
  clear.addEventListener("click", () => post("/api/queue", { outcomes: [] }));
  queued.append(clear);
}

buttons();
for (const button of document.querySelectorAll("#plan-words button")) {
  button.addEventListener("click", async () => {
    const response = await post("/api/plan", { action: button.dataset.action });
    if (response.ok) drawPlan(await response.json());
    // A reading under way began before the word: it must not undo this.
    loadPlan();
  });
}
const served = servedState();
if (served) follow(served.seq);
else start();
setInterval(() => { if (screen && screen.running) drawScreen(); }, 100);
