// Times PDF.js's getOperatorList() on one page: what the page would run to
// find a drawing's line work if the host did not answer get_page_geometry.
// Usage: node operator_list.mjs FILE.pdf PAGE(1-based) RUNS
// Prints one JSON line: {"median_ms":…,"min_ms":…,"ops":…}.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const pdfjs = require("pdfjs-dist/legacy/build/pdf.js");

const [file, pageArg, runsArg] = process.argv.slice(2);
const pageNumber = Number(pageArg);
const runs = Number(runsArg || 9);

const data = new Uint8Array(await readFile(file));
const doc = await pdfjs.getDocument({ data, disableFontFace: true, verbosity: 0 }).promise;

const times = [];
let ops = 0;
// One untimed round first, as our side gets its service started before timing.
for (let i = 0; i <= runs; i++) {
  const page = await doc.getPage(pageNumber);
  const t0 = process.hrtime.bigint();
  const list = await page.getOperatorList();
  const t1 = process.hrtime.bigint();
  ops = list.fnArray.length;
  // Drop the page's and the worker's caches so every round parses afresh,
  // like a geometry request that loads the page anew.
  page.cleanup();
  await doc.cleanup();
  if (i > 0) times.push(Number(t1 - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)], min_ms: times[0], ops }));
await doc.destroy();
