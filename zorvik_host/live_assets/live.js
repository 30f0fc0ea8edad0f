// The live page: follows the session's event stream and draws what it says.
// Everything is drawn here, as SVG; nothing is fetched but from the page's own server.
"use strict";

(function () {
  const SVG = "http://www.w3.org/2000/svg";
  const TOKEN = new URLSearchParams(window.location.search).get("token") || "";
  const RED = new Set([1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36]);
  const MARKERS_UP_TO = 120; // points beyond which the curve is drawn without its dots

  let doc = null; // the page's document, as /state gives it
  let source = null;
  let gone = false; // the server said goodbye: no reconnecting

  const $ = (id) => document.getElementById(id);

  function el(name, attrs, text) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function money(value) {
    if (value === null || value === undefined) return "\u2013";
    const number = Number(value);
    const decimals = doc && Number.isInteger(doc.decimals) ? doc.decimals : 2;
    return Number.isFinite(number) ? number.toFixed(decimals) : String(value);
  }

  function signed(value) {
    const text = money(Math.abs(value));
    return (value < 0 ? "\u2212" : "+") + text;
  }

  function extent(values) {
    let low = Infinity, high = -Infinity;
    for (const value of values) {
      if (value < low) low = value;
      if (value > high) high = value;
    }
    return [low, high];
  }

  function colourOf(number) {
    if (number === 0) return "zero";
    return RED.has(number) ? "red" : "black";
  }

  // -- the status line --------------------------------------------------------

  function setStatus(kind, text) {
    const status = $("status");
    status.className = "status " + kind;
    status.textContent = text;
  }

  // -- the balance curve ------------------------------------------------------

  function niceStep(span, count) {
    const raw = span / Math.max(1, count);
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const factor of [1, 2, 2.5, 5, 10]) {
      if (raw <= factor * power) return factor * power;
    }
    return 10 * power;
  }

  function ticks(low, high, count) {
    const step = niceStep(high - low, count);
    const found = [];
    for (let t = Math.ceil(low / step) * step; t <= high + step * 1e-9; t += step) {
      found.push(Math.abs(t) < step * 1e-9 ? 0 : t);
    }
    return { step, found };
  }

  function tickText(value, step) {
    const digits = step >= 1 ? 0 : Math.min(2, Math.ceil(-Math.log10(step)));
    return value.toFixed(digits);
  }

  function drawChart() {
    const box = $("chart");
    const width = Math.max(280, box.clientWidth);
    const height = Math.max(200, box.clientHeight);
    const svg = el("svg", { viewBox: `0 0 ${width} ${height}`, width, height });
    const xs = doc ? doc.bet_numbers : [];
    const ys = doc ? doc.balances : [];
    if (!doc || xs.length === 0) {
      svg.appendChild(el("text", { x: width / 2, y: height / 2, "text-anchor": "middle", class: "empty" },
        "Waiting for the first point\u2026"));
      box.replaceChildren(svg);
      return;
    }
    const lines = [
      ["start", doc.initial_balance, "initial " + money(doc.initial_balance)],
      ["goal", doc.goal_line, "goal " + money(doc.goal_line)],
      ["loss", doc.loss_line, "loss limit " + money(doc.loss_line)],
    ].filter((line) => typeof line[1] === "number");
    const values = ys.filter((y) => typeof y === "number").concat(lines.map((line) => line[1]));
    let [yLow, yHigh] = extent(values);
    const pad = Math.max((yHigh - yLow) * 0.06, 0.5);
    yLow -= pad;
    yHigh += pad;
    const [xMin, xMax] = extent(xs);
    const xLow = xMin - 0.5;
    const xHigh = Math.max(xMax, xMin + 1) + 0.5;

    const left = 64, right = 104, top = 14, bottom = 42;
    const plotW = width - left - right, plotH = height - top - bottom;
    const X = (x) => left + ((x - xLow) / (xHigh - xLow)) * plotW;
    const Y = (y) => top + (1 - (y - yLow) / (yHigh - yLow)) * plotH;

    const yTicks = ticks(yLow, yHigh, Math.max(3, Math.round(plotH / 55)));
    for (const t of yTicks.found) {
      svg.appendChild(el("line", { x1: left, x2: left + plotW, y1: Y(t), y2: Y(t), class: "grid-line" }));
      svg.appendChild(el("text", { x: left - 8, y: Y(t) + 4, "text-anchor": "end" }, tickText(t, yTicks.step)));
    }
    const xTicks = ticks(Math.ceil(xLow), Math.floor(xHigh), Math.max(2, Math.round(plotW / 90)));
    const xStep = Math.max(1, xTicks.step);
    for (let t = Math.ceil(xLow / xStep) * xStep; t <= xHigh; t += xStep) {
      if (t < xLow) continue;
      svg.appendChild(el("line", { x1: X(t), x2: X(t), y1: top + plotH, y2: top + plotH + 5, class: "axis" }));
      svg.appendChild(el("text", { x: X(t), y: top + plotH + 19, "text-anchor": "middle" }, String(Math.round(t))));
    }
    svg.appendChild(el("line", { x1: left, x2: left + plotW, y1: top + plotH, y2: top + plotH, class: "axis" }));
    svg.appendChild(el("line", { x1: left, x2: left, y1: top, y2: top + plotH, class: "axis" }));
    svg.appendChild(el("text", { x: left + plotW / 2, y: height - 6, "text-anchor": "middle", class: "axis-title" },
      "Bets settled"));
    svg.appendChild(el("text", { x: -(top + plotH / 2), y: 14, transform: "rotate(-90)", "text-anchor": "middle",
      class: "axis-title" }, "Balance"));

    for (const [kind, value, label] of lines) {
      svg.appendChild(el("line", { x1: left, x2: left + plotW, y1: Y(value), y2: Y(value), class: "line-" + kind }));
      svg.appendChild(el("text", { x: left + plotW + 6, y: Y(value) + 4, class: "tag-" + kind }, label));
    }

    let path = "";
    xs.forEach((x, i) => {
      if (typeof ys[i] !== "number") return;
      path += (path ? " L" : "M") + X(x).toFixed(1) + " " + Y(ys[i]).toFixed(1);
    });
    svg.appendChild(el("path", { d: path, class: "curve" }));
    if (xs.length <= MARKERS_UP_TO) {
      xs.forEach((x, i) => {
        if (typeof ys[i] === "number") svg.appendChild(el("circle", { cx: X(x), cy: Y(ys[i]), r: 2.6, class: "dot" }));
      });
    }
    const last = xs.length - 1;
    if (typeof ys[last] === "number") {
      svg.appendChild(el("circle", { cx: X(xs[last]), cy: Y(ys[last]), r: 5, class: "last" }));
      const labelY = Math.min(top + plotH - 4, Math.max(top + 12, Y(ys[last]) - 10));
      svg.appendChild(el("text", { x: X(xs[last]) - 8, y: labelY, "text-anchor": "end", class: "last-label" },
        money(ys[last])));
    }
    box.replaceChildren(svg);
  }

  // -- the layout -------------------------------------------------------------

  const CELL = 40, ROW = 36, ZERO_W = 40;
  const GRID_W = ZERO_W + 12 * CELL + CELL;
  const LAYOUT_H = 3 * CELL + 2 * ROW;

  // Where each field of the virtual table lies on the picture: x, y, width, height.
  function fieldBoxes() {
    const boxes = {};
    for (let column = 1; column <= 3; column++) {
      boxes["column_" + column] = [ZERO_W + 12 * CELL, (3 - column) * CELL, CELL, CELL];
    }
    const evenMoney = ["first_half", "even", "red", "black", "odd", "second_half"];
    evenMoney.forEach((name, i) => {
      boxes[name] = [ZERO_W + i * 2 * CELL, 3 * CELL + ROW, 2 * CELL, ROW];
    });
    return boxes;
  }
  const FIELDS = fieldBoxes();

  function drawLayout() {
    const svg = el("svg", { viewBox: `-2 -2 ${GRID_W + 4} ${LAYOUT_H + 4}`, role: "img",
      "aria-label": "The table's layout, with the chips of the latest bet" });
    svg.appendChild(el("rect", { x: -2, y: -2, width: GRID_W + 4, height: LAYOUT_H + 4, rx: 6, class: "felt" }));
    const latest = doc && doc.board.length ? doc.board[0] : null;
    const numberAt = {};
    svg.appendChild(el("rect", { x: 0, y: 0, width: ZERO_W, height: 3 * CELL, class: "cell pocket-zero", rx: 4 }));
    svg.appendChild(el("text", { x: ZERO_W / 2, y: 1.5 * CELL, class: "num" }, "0"));
    numberAt[0] = [0, 0, ZERO_W, 3 * CELL];
    for (let n = 1; n <= 36; n++) {
      const x = ZERO_W + Math.floor((n - 1) / 3) * CELL;
      const y = (2 - ((n - 1) % 3)) * CELL;
      svg.appendChild(el("rect", { x, y, width: CELL, height: CELL, class: "cell pocket-" + colourOf(n) }));
      svg.appendChild(el("text", { x: x + CELL / 2, y: y + CELL / 2, class: "num" }, String(n)));
      numberAt[n] = [x, y, CELL, CELL];
    }
    for (let column = 1; column <= 3; column++) {
      const [x, y, w, h] = FIELDS["column_" + column];
      svg.appendChild(el("rect", { x, y, width: w, height: h, class: "cell felt" }));
      svg.appendChild(el("text", { x: x + w / 2, y: y + h / 2, class: "word" }, "2:1"));
    }
    ["1st 12", "2nd 12", "3rd 12"].forEach((label, i) => {
      const x = ZERO_W + i * 4 * CELL, y = 3 * CELL;
      svg.appendChild(el("rect", { x, y, width: 4 * CELL, height: ROW, class: "cell felt dim" }));
      svg.appendChild(el("text", { x: x + 2 * CELL, y: y + ROW / 2, class: "word dim" }, label));
    });
    const bet = doc ? doc.bet : null;
    const chipsOn = bet ? bet.fields : {};
    const words = { first_half: "1\u201318", even: "EVEN", odd: "ODD", second_half: "19\u201336" };
    for (const name of ["first_half", "even", "red", "black", "odd", "second_half"]) {
      const [x, y, w, h] = FIELDS[name];
      svg.appendChild(el("rect", { x, y, width: w, height: h, class: "cell felt" }));
      // With a chip at its right end, the field's mark moves to the left half.
      const cx = name in chipsOn ? x + (w - h) / 2 + 2 : x + w / 2, cy = y + h / 2;
      if (name === "red" || name === "black") {
        svg.appendChild(el("polygon", { points: `${cx - 22},${cy} ${cx},${cy - 12} ${cx + 22},${cy} ${cx},${cy + 12}`,
          class: "pocket-" + name }));
      } else {
        svg.appendChild(el("text", { x: cx, y: cy, class: "word" }, words[name]));
      }
    }
    if (latest !== null && numberAt[latest]) {
      const [x, y, w, h] = numberAt[latest];
      svg.appendChild(el("rect", { x: x + 2, y: y + 2, width: w - 4, height: h - 4, rx: 4, class: "latest" }));
    }
    for (const [name, amount] of Object.entries(chipsOn)) {
      const box = FIELDS[name];
      if (!box) continue;
      const [x, y, w, h] = box;
      svg.appendChild(el("rect", { x: x + 1.5, y: y + 1.5, width: w - 3, height: h - 3, rx: 3, class: "field-on" }));
      const r = Math.min(w, h) / 2 - 3;
      // On a wide field the chip sits at its right end, leaving the field's own mark in sight.
      const cx = w > h ? x + w - r - 4 : x + w / 2;
      svg.appendChild(el("circle", { cx, cy: y + h / 2, r, class: "chip" }));
      svg.appendChild(el("text", { x: cx, y: y + h / 2, class: "chip-text" }, chipText(amount)));
    }
    $("layout").replaceChildren(svg);
    $("bet").textContent = betText(bet);
  }

  function chipText(amount) {
    const number = Number(amount);
    if (!Number.isFinite(number)) return String(amount);
    return Number.isInteger(number) ? String(number) : number.toFixed(2);
  }

  const FIELD_NAMES = { red: "red", black: "black", even: "even", odd: "odd", first_half: "1\u201318",
    second_half: "19\u201336", column_1: "column 1", column_2: "column 2", column_3: "column 3" };

  function betText(bet) {
    if (!bet) return "No spin yet";
    const where = Object.entries(bet.fields).map(([name, amount]) => `${money(amount)} on ${FIELD_NAMES[name] || name}`);
    if (!where.length) return `Spin ${bet.spin} \u00b7 no chips: the strategy watches the table`;
    return `Spin ${bet.spin} \u00b7 ${bet.type || "bet"} \u00b7 ${where.join(", ")}`;
  }

  // -- the board and the figures ------------------------------------------------

  function drawBoard() {
    const board = $("board");
    const items = (doc ? doc.board : []).map((number) => {
      const item = document.createElement("li");
      item.className = colourOf(number);
      item.textContent = String(number);
      return item;
    });
    board.replaceChildren(...items);
  }

  function drawFigures() {
    const ys = doc.balances;
    $("balance").textContent = ys.length ? money(ys[ys.length - 1]) : "\u2013";
    $("stake").textContent = money(doc.stake);
    $("spins").textContent = String(doc.spin_count);
    $("bets").textContent = String(doc.bet_count);
    $("time").textContent = doc.total_time || doc.session_time;
    $("ledger").textContent = doc.table_balance === null ? "\u2013"
      : doc.on_layout ? `${doc.table_balance} at the table, ${doc.on_layout} on the layout`
      : doc.table_balance;
    const parts = [`${doc.casino} / ${doc.table}`, doc.currency];
    if (doc.seed !== null && doc.seed !== undefined) parts.push("seed " + doc.seed);
    parts.push(`base unit ${money(doc.base_unit)}`, `balance ${money(doc.initial_balance)}`,
      `goal +${money(doc.goal)}`, `max loss ${money(doc.max_loss)}`);
    $("setting").textContent = parts.join(" \u00b7 ");
  }

  function drawOutcome() {
    const box = $("outcome");
    if (!doc.finished) {
      box.hidden = true;
      return;
    }
    const outcome = doc.outcome || "Ended";
    box.hidden = false;
    box.className = "outcome " + outcome.toLowerCase().replace(/\s+/g, "-");
    $("outcome-name").textContent = outcome;
    const final = doc.final_balance;
    const detail = [];
    if (typeof final === "number" && typeof doc.initial_balance === "number") {
      detail.push(`final balance ${money(final)} (${signed(final - doc.initial_balance)})`);
    }
    detail.push(`${doc.spin_count} spins, ${doc.bet_count} bets`);
    if (doc.total_time) detail.push(`session time ${doc.total_time}`);
    $("outcome-detail").textContent = detail.join(" \u00b7 ");
    const ledger = doc.ledger;
    const line = $("outcome-ledger");
    if (ledger) {
      line.textContent = ledger.agrees
        ? `The table's ledger agrees: ${ledger.balance} (laid ${ledger.laid}, paid ${ledger.paid}).`
        : `The table's ledger does not back this: it holds ${ledger.balance}, the strategy counts ${money(final)}.`;
      line.className = "outcome-ledger" + (ledger.agrees ? "" : " disagrees");
    } else {
      line.textContent = "No record was stored.";
    }
    document.title = `Zorvik live \u2013 ${outcome}`;
  }

  function drawAll() {
    if (!doc) return;
    drawOutcome();
    drawFigures();
    drawLayout();
    drawBoard();
    drawChart(); // last: it takes the size the rest has left it
    if (!gone) {
      setStatus(doc.finished ? "ended" : "playing", doc.finished ? "The session has ended" : "Live \u00b7 playing");
    }
  }

  // -- the stream ---------------------------------------------------------------

  function refetch() {
    fetch("/state?token=" + encodeURIComponent(TOKEN), { cache: "no-store" })
      .then((answer) => (answer.ok ? answer.json() : null))
      .then((state) => {
        if (state) {
          doc = state;
          drawAll();
        }
      })
      .catch(() => setStatus("lost-connection", "The connection is gone"));
  }

  function onState(event) {
    doc = JSON.parse(event.data);
    drawAll();
  }

  function onUpdate(event) {
    const change = JSON.parse(event.data);
    if (!doc || change.from !== doc.bet_numbers.length) {
      refetch(); // a gap in the points: take the whole document again
      return;
    }
    const { from, bet_numbers: xs, balances, ...facts } = change;
    doc.bet_numbers.push(...xs);
    doc.balances.push(...balances);
    Object.assign(doc, facts);
    drawAll();
  }

  function onBye(event) {
    const reason = JSON.parse(event.data).reason;
    gone = true;
    window.clearTimeout(silence);
    source.close();
    if (reason === "ended") {
      setStatus("ended", "The session has ended \u00b7 no longer served");
    } else {
      setStatus("lost-connection", "The session stopped before its end");
    }
  }

  // The server speaks at least once a second; this long without a word, the connection is gone.
  const SILENCE_MS = 4000;
  let silence = null;

  function heard() {
    window.clearTimeout(silence);
    if (gone) return;
    if ($("status").classList.contains("lost-connection") && doc) drawAll();
    silence = window.setTimeout(() => {
      if (!gone) setStatus("lost-connection", "The connection is gone \u00b7 waiting for the live view\u2026");
    }, SILENCE_MS);
  }

  function connect() {
    source = new EventSource("/events?token=" + encodeURIComponent(TOKEN));
    for (const name of ["state", "update", "alive", "bye"]) source.addEventListener(name, heard);
    source.addEventListener("state", onState);
    source.addEventListener("update", onUpdate);
    source.addEventListener("bye", onBye);
    source.addEventListener("open", () => {
      if (doc && !gone) drawAll();
    });
    source.addEventListener("error", () => {
      if (gone) return;
      setStatus("lost-connection", source.readyState === EventSource.CLOSED
        ? "The connection is gone" : "The connection is gone \u00b7 trying again\u2026");
    });
  }

  let resizeQueued = false;
  window.addEventListener("resize", () => {
    if (resizeQueued) return;
    resizeQueued = true;
    window.requestAnimationFrame(() => {
      resizeQueued = false;
      if (doc) drawChart();
    });
  });

  drawChart();
  drawLayout();
  connect();
})();
