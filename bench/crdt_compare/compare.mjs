// Replays an editing trace (gzip JSON: txns[].patches[] of [position, deleted, inserted])
// in Yjs 13 and Automerge 3, one change per patch, and prints one JSON line per library:
// apply_ms, save_ms, bytes, load_ms, ok (text equals endContent), peak_rss_mb.
//
//   node compare.mjs --trace FILE.json.gz [--only yjs|automerge] [--save-to PREFIX]
//   node compare.mjs --load FILE --only yjs|automerge
//   node compare.mjs --splice N [--only yjs|automerge] [--runs K]
//
// --trace's load_ms is measured in the process that has just replayed the trace, on a heap it
// has already grown. --save-to writes each library's saved document to PREFIX.yjs or
// PREFIX.automerge; --load then times loading one in a fresh process, as `crdt_trace --mode load`
// does for ours, and prints load_ms, load_cpu_ms, chars (of the loaded text) and peak_rss_mb.
//
// --splice inserts N characters into an empty text as one edit (the text of splice_1m in
// bench/crdt_bulk.cpp: the same generator), and prints insert_ms (the edit, its transaction or
// change included), save_ms, bytes and load_ms, the medians of K runs (default 5).
//
// The two libraries come from the npm registry and are not part of the product; from the
// repository root, `npm install --prefix bench --no-save yjs@13 @automerge/automerge@3` puts
// them in bench/node_modules (ignored by git), where this script finds them.
import { readFileSync, writeFileSync } from "node:fs";
import { gunzipSync } from "node:zlib";
import { performance } from "node:perf_hooks";
import * as Y from "yjs";
import * as A from "@automerge/automerge";

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const tracePath = arg("--trace");
const spliceLength = arg("--splice");
const loadPath = arg("--load");
const saveTo = arg("--save-to");
const only = arg("--only");
if (!tracePath && !spliceLength && !(loadPath && (only === "yjs" || only === "automerge"))) {
  console.error(
    "usage: node compare.mjs --trace FILE.json.gz [--save-to PREFIX] | --load FILE --only yjs|automerge" +
      " | --splice N [--only yjs|automerge]",
  );
  process.exit(2);
}
const trace = tracePath
  ? JSON.parse(gunzipSync(readFileSync(tracePath)).toString("utf8"))
  : { txns: [], endContent: "" };
const patches = trace.txns.flatMap((t) => t.patches);

// Trace positions count code points; both libraries here index UTF-16 units, so convert
// while replaying (the automerge-paper trace is ASCII, where the two agree).
const ascii = /^[\x00-\x7f]*$/.test(trace.endContent);
const rss = () => process.memoryUsage().rss / 1048576;
let peak = rss();
const sample = () => { peak = Math.max(peak, rss()); };
// Process CPU time in ms: tells the work done apart from waiting on a loaded machine.
const cpu = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1000; };

function yjs() {
  const doc = new Y.Doc();
  const text = doc.getText("text");
  let c0 = cpu();
  let t0 = performance.now();
  for (const [pos, del, ins] of patches) {
    doc.transact(() => {
      if (del > 0) text.delete(pos, del);
      if (ins.length > 0) text.insert(pos, ins);
    });
  }
  const apply_ms = performance.now() - t0;
  const apply_cpu_ms = cpu() - c0;
  sample();
  t0 = performance.now();
  const bytes = Y.encodeStateAsUpdate(doc);
  const save_ms = performance.now() - t0;
  c0 = cpu();
  t0 = performance.now();
  const loaded = new Y.Doc();
  Y.applyUpdate(loaded, bytes);
  const text2 = loaded.getText("text").toString();
  const load_ms = performance.now() - t0;
  const load_cpu_ms = cpu() - c0;
  sample();
  const ok = text.toString() === trace.endContent && text2 === trace.endContent;
  if (saveTo) writeFileSync(`${saveTo}.yjs`, bytes);
  return { apply_ms, apply_cpu_ms, save_ms, bytes: bytes.length, load_ms, load_cpu_ms, ok };
}

function automerge() {
  let doc = A.from({ text: "" });
  let c0 = cpu();
  let t0 = performance.now();
  for (const [pos, del, ins] of patches) {
    doc = A.change(doc, (d) => A.splice(d, ["text"], pos, del, ins));
  }
  const apply_ms = performance.now() - t0;
  const apply_cpu_ms = cpu() - c0;
  sample();
  t0 = performance.now();
  const bytes = A.save(doc);
  const save_ms = performance.now() - t0;
  c0 = cpu();
  t0 = performance.now();
  const loaded = A.load(bytes);
  const text2 = loaded.text;
  const load_ms = performance.now() - t0;
  const load_cpu_ms = cpu() - c0;
  sample();
  const ok = doc.text === trace.endContent && text2 === trace.endContent;
  if (saveTo) writeFileSync(`${saveTo}.automerge`, bytes);
  return { apply_ms, apply_cpu_ms, save_ms, bytes: bytes.length, load_ms, load_cpu_ms, ok };
}

// Loads a saved document in this process and reads its text, as the trace replay's load does.
function loadSaved(name, bytes) {
  const c0 = cpu();
  const t0 = performance.now();
  let chars;
  if (name === "yjs") {
    const loaded = new Y.Doc();
    Y.applyUpdate(loaded, bytes);
    chars = loaded.getText("text").toString().length;
  } else {
    chars = A.load(bytes).text.length;
  }
  const load_ms = performance.now() - t0;
  const load_cpu_ms = cpu() - c0;
  sample();
  return { library: name, mode: "load", bytes: bytes.length, load_ms, load_cpu_ms, chars };
}

// ---- one splice of N characters ----
// x = x * 1103515245 + 12345 (mod 2^32); character (x >> 16) % 7 == 0 ? ' ' : 'a' + (x >> 16) % 26.
function spliceText(n) {
  const codes = new Array(n);
  let x = 7;
  for (let i = 0; i < n; ++i) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    const r = x >>> 16;
    codes[i] = r % 7 === 0 ? 32 : 97 + (r % 26);
  }
  let s = "";
  for (let i = 0; i < n; i += 8192) s += String.fromCharCode(...codes.slice(i, i + 8192));
  return s;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function spliceRuns(name, once, runs) {
  const rows = [];
  for (let k = 0; k < runs; ++k) {
    rows.push(once());
    sample();
  }
  const out = { library: name, splice: rows[0].n, runs, ok: rows.every((r) => r.ok) };
  for (const key of ["insert_ms", "save_ms", "load_ms"]) out[key] = median(rows.map((r) => r[key]));
  out.bytes = rows[0].bytes;
  return out;
}

function yjsSplice(text) {
  let t0 = performance.now();
  const doc = new Y.Doc();
  const ytext = doc.getText("text");
  doc.transact(() => ytext.insert(0, text));
  const insert_ms = performance.now() - t0;
  t0 = performance.now();
  const bytes = Y.encodeStateAsUpdate(doc);
  const save_ms = performance.now() - t0;
  t0 = performance.now();
  const loaded = new Y.Doc();
  Y.applyUpdate(loaded, bytes);
  const load_ms = performance.now() - t0;
  const ok = loaded.getText("text").toString() === text;
  return { n: text.length, insert_ms, save_ms, bytes: bytes.length, load_ms, ok };
}

function automergeSplice(text) {
  let doc = A.from({ text: "" });
  let t0 = performance.now();
  doc = A.change(doc, (d) => A.splice(d, ["text"], 0, 0, text));
  const insert_ms = performance.now() - t0;
  t0 = performance.now();
  const bytes = A.save(doc);
  const save_ms = performance.now() - t0;
  t0 = performance.now();
  const loaded = A.load(bytes);
  const load_ms = performance.now() - t0;
  const ok = loaded.text === text;
  return { n: text.length, insert_ms, save_ms, bytes: bytes.length, load_ms, ok };
}

if (loadPath) {
  const r = loadSaved(only, new Uint8Array(readFileSync(loadPath)));
  console.log(JSON.stringify({ ...r, peak_rss_mb: peak }));
  process.exit(0);
}

if (spliceLength) {
  const text = spliceText(Number(spliceLength));
  const runs = Number(arg("--runs") ?? 5);
  for (const [name, once] of [["yjs", yjsSplice], ["automerge", automergeSplice]]) {
    if (only && only !== name) continue;
    const r = spliceRuns(name, () => once(text), runs);
    console.log(JSON.stringify({ ...r, peak_rss_mb: peak }));
  }
  process.exit(0);
}

if (!ascii) console.error("note: trace is not ASCII; positions are used as UTF-16 offsets");
for (const [name, run] of [["yjs", yjs], ["automerge", automerge]]) {
  if (only && only !== name) continue;
  const r = run();
  console.log(JSON.stringify({ library: name, edits: patches.length, ...r, peak_rss_mb: peak }));
}
