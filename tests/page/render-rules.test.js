// The page view's pure rules: render scale, read-ahead, host failures.
const test = require("node:test");
const assert = require("node:assert/strict");
const {
  capRenderScale, readAheadOrder, nearPageOrder, isHungRenderError, isHungInfoError, pictureBaseSize,
} = require("../../src/pdf-render.js");

test("render scale is capped so that no canvas side exceeds 5120 px", async (t) => {
  const cases = [
    // [width pt, height pt, wanted scale, expected scale]
    [612, 792, 1.5, 1.5],                 // letter at 100 %: 918 x 1188
    [2384, 3370, 1.5, 1.5],               // A0 at 100 %: 5055 px, under the cap
    [2384, 3370, 3, 5120 / 3370],         // A0 at 200 %: height limits
    [3370, 2384, 3, 5120 / 3370],         // landscape: width limits
    [5120 / 3, 100, 3, 3],                // exactly 5120 px: no reduction
    [1000, 1000, 12, 5.12],
  ];
  for (const [w, h, wanted, expected] of cases) {
    await t.test(`${w}x${h} at ${wanted}`, () => {
      const s = capRenderScale(w, h, wanted);
      assert.ok(Math.abs(s - expected) < 1e-9, `got ${s}`);
      assert.ok(Math.max(w, h) * s <= 5120 + 1e-6);
    });
  }
  await t.test("a page without a size keeps the wanted scale", () => {
    assert.equal(capRenderScale(0, 0, 1.5), 1.5);
    assert.equal(capRenderScale(NaN, undefined, 2), 2);
  });
  await t.test("the host's truncated picture never exceeds the cap", () => {
    for (const side of [5121, 7919.3, 14400, 33333.33]) {
      const s = capRenderScale(side, 10, 1.5);
      assert.ok(Math.trunc(Math.fround(Math.fround(side) * Math.fround(s))) <= 5120, `side ${side}`);
    }
  });
});

test("read-ahead asks for +3, -3, +4, -4, +5, -5 within the document", () => {
  assert.deepEqual(readAheadOrder(10, 40), [13, 7, 14, 6, 15, 5]);
  assert.deepEqual(readAheadOrder(1, 40), [4, 5, 6]);
  assert.deepEqual(readAheadOrder(4, 6), [1]);
  assert.deepEqual(readAheadOrder(5, 12), [8, 2, 9, 1, 10]);
  assert.deepEqual(readAheadOrder(3, 3), []);
  assert.deepEqual(nearPageOrder(10, 40), [10, 11, 9, 12, 8]);
  assert.deepEqual(nearPageOrder(1, 2), [1, 2]);
});

test("host failures that hand a document to PDF.js", async (t) => {
  const render = [
    ["invoke timeout: render_page gave no answer within 60000 ms", true],
    ["pdfium_hung", true],
    ["render worker dropped response", true],
    ["[thread 2] load failed: FormatError: bad xref", true],
    ["PdfiumError: FormatError", true],
    ["load failed", true],
    // compared whole: a longer text is another failure
    ["pdfium_hung: later", false],
    ["render worker dropped response twice", false],
    ["page index 9 out of range", false],
    ["internal error: bitmap", false],
    ["geometry timeout", false],
  ];
  for (const [text, hung] of render) {
    await t.test(`render_page: ${text}`, () => assert.equal(isHungRenderError(text), hung));
  }
  const info = [
    ["pdfium_hung", true],
    ["invoke timeout: get_page_info gave no answer within 10000 ms", true],
    ["geometry timeout", true],
    ["FormatError: not a PDF", true],
    ["[thread 0] load failed: x", true],
    ["render worker dropped response", false],
    ["No such file or directory (os error 2)", false],
  ];
  for (const [text, hung] of info) {
    await t.test(`get_page_info: ${text}`, () => assert.equal(isHungInfoError(text), hung));
  }
});

test("a host picture tells the page's own size", () => {
  assert.deepEqual(pictureBaseSize(918, 1188, 1.5, 0), { width: 612, height: 792 });
  assert.deepEqual(pictureBaseSize(1188, 918, 1.5, 90), { width: 612, height: 792 });
  assert.deepEqual(pictureBaseSize(1188, 918, 1.5, -90), { width: 612, height: 792 });
  assert.deepEqual(pictureBaseSize(918, 1188, 1.5, 180), { width: 612, height: 792 });
});
