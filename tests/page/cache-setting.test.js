// The render-cache limit sent at start and the notice after a tidy.
const test = require("node:test");
const assert = require("node:assert/strict");
globalThis.formatMb = require("../../src/state.js").formatMb;
const { maxBytesFromSetting, cacheTidiedMessage } = require("../../src/session.js");

const GIB = 1073741824;
const DEFAULT = 2 * GIB;

test("maxBytes from the keyed entry renderCacheMaxGb", async (t) => {
  const cases = [
    ["no entry", null, DEFAULT],
    ["JSON number", "4", 4 * GIB],
    ["fractional JSON number", "0.5", GIB / 2],
    ["JSON string with a number", '"3"', 3 * GIB],
    ["numeric text with spaces", '" 1.25 "', Math.round(1.25 * GIB)],
    ["plain numeric text that is no JSON", "1.5e0x", DEFAULT],
    ["rounded to the nearest byte", "0.000000001", 1],
    ["a tiny limit rounds to no bytes at all", "0.0000000001", 0],
    ["zero", "0", DEFAULT],
    ["negative", "-2", DEFAULT],
    ["not a number", '"lots"', DEFAULT],
    ["empty text", '""', DEFAULT],
    ["JSON object", '{"gb":4}', DEFAULT],
    ["boolean", "true", DEFAULT],
    ["a number value itself", 8, 8 * GIB],
    ["beyond what a double holds exactly", "1e300", Number.MAX_SAFE_INTEGER],
  ];
  for (const [name, input, expected] of cases) {
    await t.test(name, () => {
      const got = maxBytesFromSetting(input);
      assert.equal(got, expected);
      assert.ok(Number.isInteger(got) && got >= 0);
    });
  }
});

test("the tidy notice states removed renders and freed megabytes", () => {
  assert.equal(cacheTidiedMessage({ deleted_files: 12, freed_bytes: 34.56 * 1048576 }), "Cache tidied — 12 old renders removed, 34.6 MB freed");
  assert.equal(cacheTidiedMessage({ deleted_files: 1, freed_bytes: 0 }), "Cache tidied — 1 old render removed, 0.0 MB freed");
  assert.ok(cacheTidiedMessage({ deleted_files: 3, freed_bytes: 1 }).startsWith("Cache tidied — "));
});
