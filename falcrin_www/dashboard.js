// The node dashboard: polls the node's read-only JSON once a second and draws the page.
// Everything is drawn with DOM calls and text nodes; nothing the node reports becomes markup.
"use strict";

const PERIOD_MS = 1000;
const SVG = "http://www.w3.org/2000/svg";

const fmt = {
  text: (v) => (v === null || v === undefined || v === "" ? "—" : String(v)),
  int: (v) => (v === null || v === undefined ? "—" : String(Math.trunc(v))),
  bool: (v) => (v ? "yes" : "no"),
  bytes: (v) => {
    if (v === null || v === undefined) return "—";
    if (v < 0) return "unknown";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    let x = v;
    while (x >= 1024 && i < units.length - 1) {
      x /= 1024;
      i++;
    }
    return (i === 0 ? String(x) : x.toFixed(1)) + " " + units[i];
  },
  rate: (v) => fmt.bytes(Math.round(v)) + "/s",
  duration: (v) => {
    const d = Math.floor(v / 86400), h = Math.floor((v % 86400) / 3600);
    const m = Math.floor((v % 3600) / 60), s = Math.floor(v % 60);
    return (d > 0 ? d + "d " : "") + (d > 0 || h > 0 ? h + "h " : "") + m + "m " + s + "s";
  },
};

function lookup(obj, path) {
  return path.split(".").reduce((o, k) => (o === null || o === undefined ? undefined : o[k]), obj);
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

// Fills every element that names a field with data-k, formatted by data-f; data-v keeps the raw
// value for whoever compares the page with the JSON.
function fillFields(data) {
  for (const e of document.querySelectorAll("[data-k]")) {
    const v = lookup(data, e.dataset.k);
    const f = fmt[e.dataset.f || "text"] || fmt.text;
    e.textContent = f(v);
    e.dataset.v = v === undefined || v === null ? "" : String(v);
  }
}

function rows(tableId, items, cells) {
  const body = document.querySelector("#" + tableId + " tbody");
  const fresh = document.createDocumentFragment();
  for (const item of items) {
    const tr = el("tr");
    for (const c of cells(item)) {
      if (c instanceof Node) {
        const td = el("td");
        td.appendChild(c);
        tr.appendChild(td);
      } else {
        tr.appendChild(el("td", null, c));
      }
    }
    fresh.appendChild(tr);
  }
  if (items.length === 0) {
    const tr = el("tr");
    const td = el("td", "muted", "none");
    td.colSpan = document.querySelectorAll("#" + tableId + " thead th").length;
    tr.appendChild(td);
    fresh.appendChild(tr);
  }
  body.replaceChildren(fresh);
}

function shortId(id) {
  const s = el("span", "mono", id ? id.slice(0, 24) + "…" : "—");
  s.title = id || "";
  return s;
}

// Numbers in runs: [0,1,2,5,7,8] -> "0-2,5,7-8".
function runs(list) {
  const out = [];
  for (let i = 0; i < list.length; ) {
    let j = i;
    while (j + 1 < list.length && list[j + 1] === list[j] + 1) j++;
    out.push(j > i ? list[i] + "-" + list[j] : String(list[i]));
    i = j + 1;
  }
  return out.length ? out.join(",") : "—";
}

function progressBar(part, whole) {
  const bar = el("div", "bar small");
  const fill = el("div", "fill");
  fill.style.width = (whole > 0 ? Math.min(100, (100 * part) / whole) : 0) + "%";
  bar.appendChild(fill);
  bar.title = part + " of " + whole;
  return bar;
}

function spaceBar(id, used, size) {
  const bar = document.getElementById(id);
  const fill = el("div", "fill");
  fill.style.width = (size > 0 ? Math.min(100, (100 * used) / size) : 0) + "%";
  bar.replaceChildren(fill);
  bar.title = fmt.bytes(used) + " of " + fmt.bytes(size);
}

// A bar chart of `values` with `labels` under the bars.
function barChart(id, values, labels) {
  const w = 640, h = 160, pad = 24;
  const max = Math.max(1, ...values);
  const root = svg("svg", { viewBox: `0 0 ${w} ${h + pad}`, class: "svgchart" });
  const bw = (w - pad) / values.length;
  values.forEach((v, i) => {
    const bh = ((h - pad) * v) / max;
    const x = pad + i * bw;
    root.appendChild(svg("rect", { x: x + 2, y: h - bh, width: bw - 4, height: bh, class: "bar-rect" }));
    const t = svg("text", { x: x + bw / 2, y: h + 14, "text-anchor": "middle", class: "axis" });
    t.textContent = labels[i];
    root.appendChild(t);
    if (v > 0) {
      const c = svg("text", { x: x + bw / 2, y: h - bh - 4, "text-anchor": "middle", class: "axis" });
      c.textContent = String(v);
      root.appendChild(c);
    }
  });
  document.getElementById(id).replaceChildren(root);
}

// Download and upload lines over `points` ({received, sent} in bytes per second), each `step`
// seconds apart.
function rateChart(id, points, step) {
  const w = 640, h = 150, pad = 40;
  const max = Math.max(1, ...points.map((p) => Math.max(p.received, p.sent)));
  const root = svg("svg", { viewBox: `0 0 ${w} ${h + 20}`, class: "svgchart" });
  const x = (i) => pad + ((w - pad) * i) / Math.max(1, points.length - 1);
  const y = (v) => h - ((h - 10) * v) / max;
  for (const [key, cls] of [["received", "rx"], ["sent", "tx"]]) {
    const d = points.map((p, i) => (i ? "L" : "M") + x(i).toFixed(1) + " " + y(p[key]).toFixed(1)).join(" ");
    if (d) root.appendChild(svg("path", { d, class: "line " + cls }));
  }
  const top = svg("text", { x: 2, y: 14, class: "axis" });
  top.textContent = fmt.rate(max);
  root.appendChild(top);
  const left = svg("text", { x: pad, y: h + 16, class: "axis" });
  const span = points.length * step;
  left.textContent = span >= 120 ? "-" + Math.round(span / 60) + " min" : "-" + span + " s";
  root.appendChild(left);
  const right = svg("text", { x: w, y: h + 16, "text-anchor": "end", class: "axis" });
  right.textContent = "now";
  root.appendChild(right);
  root.appendChild(svg("line", { x1: pad, y1: h, x2: w, y2: h, class: "axis-line" }));
  document.getElementById(id).replaceChildren(root);
}

const SLICE_STATE = { d: "done", g: "progress", i: "progress", e: "failed" };

const render = {
  node(d) {
    const badge = document.getElementById("status-badge");
    badge.className = "badge " + (d.status === 6 ? "ok" : d.status < 0 ? "bad" : "warn");
  },

  overlay(d) {
    const h = d.pingHistogram;
    const labels = h.bounds.map((b) => "≤" + b).concat([">" + h.bounds[h.bounds.length - 1]]);
    barChart("ping-histogram", h.counts.concat([h.unmeasured]), labels.concat(["none"]));
    const bar = document.getElementById("cluster-bar");
    const scale = Math.max(d.upLimit, d.goodEnough, 1);
    const fill = el("div", "fill");
    fill.style.width = Math.min(100, (100 * d.goodEnough) / scale) + "%";
    const mark = el("div", "mark");
    mark.style.left = Math.min(100, (100 * d.sweetSpot) / scale) + "%";
    mark.title = "sweet spot " + d.sweetSpot;
    bar.replaceChildren(fill, mark);
    bar.title = d.goodEnough + " good-enough nodes; sweet spot " + d.sweetSpot + ", up limit " + d.upLimit;
    rows("peers", d.peers, (p) => [p.role, p.address, p.ping < 0 ? "—" : String(p.ping),
      p.closeness < 0 ? "—" : String(p.closeness), p.goodEnough ? "yes" : "no", shortId(p.nodeId)]);
  },

  stream(d) {
    const p = d.pull;
    document.getElementById("no-pull").hidden = p !== null;
    document.getElementById("pull-summary").hidden = p === null;
    const grid = document.getElementById("slice-grid");
    const cells = document.createDocumentFragment();
    if (p) {
      for (let i = 0; i < p.map.length; i++) {
        let cls = "slice " + (SLICE_STATE[p.map[i]] || "waiting");
        if (i >= p.wanted.first && i < p.wanted.end) cls += " wanted";
        else if (i >= p.wanted.end && i < p.aheadEnd) cls += " ahead";
        const c = el("div", cls);
        c.title = "slice " + i + (i === 0 ? " (info slice)" : "") + ": " + (SLICE_STATE[p.map[i]] || "waiting");
        c.dataset.slice = String(i);
        cells.appendChild(c);
      }
    }
    grid.replaceChildren(cells);
    rows("pull-nodes", p ? p.nodes : [], (n) => {
      const map = el("span", "mono map", n.requestMap || "—");
      map.title = n.nodeId;
      return [n.role, n.address, n.status + (n.feeding ? " (feeding)" : ""), String(n.slicesFed),
        fmt.bytes(n.bytesFed), n.share.toFixed(1) + " %", String(n.misses), String(n.errors), map];
    });
    rateChart("rate-recent", d.bandwidth.recent, 1);
    rateChart("rate-hour", d.bandwidth.minutes, 60);
  },

  storage(d) {
    spaceBar("push-bar", d.push.used, d.push.space);
    spaceBar("pull-bar", d.pull.used, d.pull.space);
    rows("contents", d.contents, (c) => [shortCrid(c.crid), fmt.bytes(c.size), fmt.bytes(c.usage),
      String(c.slices), sliceList(c.pushSlices), sliceList(c.pullSlices), String(c.incomplete),
      fmt.bytes(c.reservation)]);
  },

  replication(d) {
    rows("push-jobs", d.pushJobs, (j) => [shortCrid(j.crid), j.stateName,
      progressBar(j.slicesDone, j.slices || j.slicesKnown), j.slicesDone + " / " + (j.slices || j.slicesKnown),
      String(j.slicesFailed), fmt.bytes(j.bytesDone) + " / " + fmt.bytes(j.bytesTotal),
      j.reservedMb + " MB", String(j.errors), shortId(j.publisher)]);
    rows("publish-jobs", d.publishJobs, (j) => [shortCrid(j.crid), j.stateName,
      j.remote ? "buddy server" : "this node", j.nodesPercent + " %",
      progressBar(j.delivered, j.allocations), j.delivered + " / " + j.allocations]);
    rows("blacklist", d.blacklist, (b) => [shortCrid(b.crid), new Date(b.since * 1000).toISOString()]);
  },
};

function sliceList(list) {
  const s = el("span", "slices", runs(list));
  s.title = list.length + " slices";
  return s;
}

function shortCrid(crid) {
  const s = el("span", "mono nowrap", crid);
  s.title = crid;
  return s;
}

const page = document.body.dataset.page;
let timer = null;

async function refresh() {
  const live = document.getElementById("live");
  let data = null;
  try {
    const r = await fetch("api/" + page + ".json", { cache: "no-store" });
    if (!r.ok) throw new Error("HTTP " + r.status);
    data = await r.json();
  } catch (e) {
    live.textContent = "node not answering (" + e.message + ")";
    live.className = "live off";
  }
  timer = document.hidden ? null : setTimeout(refresh, PERIOD_MS);
  if (data === null) return;
  // Drawing faults are not caught here: they belong on the console.
  fillFields(data);
  render[page](data);
  document.body.dataset.seq = String(data.seq);
  live.textContent = "live · snapshot " + data.seq + " · " + new Date(data.taken).toLocaleTimeString();
  live.className = "live on";
}

for (const a of document.querySelectorAll("nav a")) {
  if (a.dataset.nav === page) a.classList.add("active");
}
document.addEventListener("visibilitychange", () => {
  // A hidden tab stops asking; it catches up when it is shown again.
  if (document.hidden) {
    clearTimeout(timer);
    timer = null;
  } else if (timer === null) {
    refresh();
  }
});
refresh();
