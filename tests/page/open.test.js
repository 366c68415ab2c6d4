// Which dropped file opens.
const test = require("node:test");
const assert = require("node:assert/strict");
const { firstPdfPath, baseName } = require("../../src/ui.js");

test("a drop opens the first path ending in .pdf, any letter case", () => {
  assert.equal(firstPdfPath(["/tmp/a.txt", "/tmp/B.PDF", "/tmp/c.pdf"]), "/tmp/B.PDF");
  assert.equal(firstPdfPath(["/tmp/plan.Pdf"]), "/tmp/plan.Pdf");
  assert.equal(firstPdfPath(["/tmp/pdf", "/tmp/x.pdf.txt", "/tmp/notes.pdfx"]), null);
  assert.equal(firstPdfPath([]), null);
  assert.equal(firstPdfPath(undefined), null);
});

test("the document's name is the path's last part", () => {
  assert.equal(baseName("/home/u/plans/Level 1.pdf"), "Level 1.pdf");
  assert.equal(baseName("C:\\plans\\A.pdf"), "A.pdf");
  assert.equal(baseName("A.pdf"), "A.pdf");
});
