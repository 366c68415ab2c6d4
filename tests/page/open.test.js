// Which dropped file opens, and the name the document is shown under.
const test = require("node:test");
const assert = require("node:assert/strict");
const { firstPdfPath, baseName, isWindowsNavigator } = require("../../src/ui.js");

test("a drop opens the first path ending in .pdf, any letter case", () => {
  assert.equal(firstPdfPath(["/tmp/a.txt", "/tmp/B.PDF", "/tmp/c.pdf"]), "/tmp/B.PDF");
  assert.equal(firstPdfPath(["/tmp/plan.Pdf"]), "/tmp/plan.Pdf");
  assert.equal(firstPdfPath(["/tmp/pdf", "/tmp/x.pdf.txt", "/tmp/notes.pdfx"]), null);
  assert.equal(firstPdfPath([]), null);
  assert.equal(firstPdfPath(undefined), null);
});

test("the document's name is the path's last part, split at the platform's separators", async (t) => {
  const cases = [
    // [path, on Windows, expected name]
    ["/home/u/plans/Level 1.pdf", false, "Level 1.pdf"],
    ["/home/u/plans/Level 1.pdf", true, "Level 1.pdf"],
    ["A.pdf", false, "A.pdf"],
    ["A.pdf", true, "A.pdf"],
    // Elsewhere a backslash is an ordinary character of a name.
    ["a\\b.pdf", false, "a\\b.pdf"],
    ["/x/y/a\\b.pdf", false, "a\\b.pdf"],
    ["C:\\plans\\A.pdf", false, "C:\\plans\\A.pdf"],
    // Windows takes both.
    ["C:\\plans\\A.pdf", true, "A.pdf"],
    ["C:/plans\\sub/A.pdf", true, "A.pdf"],
    ["\\\\server\\share\\A.pdf", true, "A.pdf"],
    // A path that ends in a separator names no file: shown whole.
    ["/x/y/", false, "/x/y/"],
  ];
  for (const [path, windows, expected] of cases) {
    await t.test(`${path} (${windows ? "Windows" : "Linux"})`, () => assert.equal(baseName(path, windows), expected));
  }
  await t.test("this machine (Linux) keeps a backslash in the name", () => {
    assert.equal(baseName("a\\b.pdf"), "a\\b.pdf");
    assert.equal(baseName("/x/y/a\\b.pdf"), "a\\b.pdf");
    assert.equal(baseName("/home/u/Level 1.pdf"), "Level 1.pdf");
  });
});

test("the web view tells whether paths are Windows paths", async (t) => {
  const cases = [
    ["WebKitGTK", { platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)" }, false],
    ["WebView2", { platform: "Win32", userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0" }, true],
    ["WKWebView", { platform: "MacIntel", userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)" }, false],
    ["no platform, Windows agent", { platform: "", userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)" }, true],
    ["no platform, Linux agent", { platform: "", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" }, false],
    ["a Linux name that contains win", { platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64) Darwinian/1.0" }, false],
    ["empty", {}, false],
    ["no navigator", undefined, false],
  ];
  for (const [name, nav, windows] of cases) {
    await t.test(name, () => assert.equal(isWindowsNavigator(nav), windows));
  }
});
