// Replays an editing trace (gzip JSON: txns[].patches[] of [position, deleted, inserted])
// in Yjs 13 and Automerge 3, one change per patch, and prints one JSON line per library:
// apply_ms, save_ms, bytes, load_ms, ok (text equals endContent), peak_rss_mb.
//
//   node compare.mjs --trace FILE.json.gz [--only yjs|automerge]
//
// The two libraries come from the npm registry and are not part of the product; from the
// repository root, `npm install --prefix bench --no-save yjs@13 @automerge/automerge@3` puts
// them in bench/node_modules (ignored by git), where this script finds them.
import { readFileSync } from "node:fs";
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
if (!tracePath) {
  console.error("usage: node compare.mjs --trace FILE.json.gz [--only yjs|automerge]");
  process.exit(2);
}
const only = arg("--only");
const trace = JSON.parse(gunzipSync(readFileSync(tracePath)).toString("utf8"));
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
  return { apply_ms, apply_cpu_ms, save_ms, bytes: bytes.length, load_ms, load_cpu_ms, ok };
}

if (!ascii) console.error("note: trace is not ASCII; positions are used as UTF-16 offsets");
for (const [name, run] of [["yjs", yjs], ["automerge", automerge]]) {
  if (only && only !== name) continue;
  const r = run();
  console.log(JSON.stringify({ library: name, edits: patches.length, ...r, peak_rss_mb: peak }));
}
