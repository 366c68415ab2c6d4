// Line work from the host: parsing the reply and mapping page space onto the
// page's picture with the page box and the rotation.
const test = require("node:test");
const assert = require("node:assert/strict");
const { parsePageGeometry, mapGeometrySegments, flagDepth } = require("../../src/snap.js");

test("a reply with fewer than four numbers is no geometry", () => {
  assert.equal(parsePageGeometry('{"segments":[],"flags":[]}'), null);
  assert.equal(parsePageGeometry('{"segments":[1.0,2.0,3.0],"flags":[1]}'), null);
  assert.deepEqual(parsePageGeometry('{"segments":[0.0,0.0,100.0,0.0],"flags":[1]}'), { segments: [0, 0, 100, 0], flags: [1] });
  assert.throws(() => parsePageGeometry("not json"));
});

test("flag byte: depth in bits 1 to 4", () => {
  assert.equal(flagDepth(1), 0);
  assert.equal(flagDepth(0), 0);
  assert.equal(flagDepth(3), 1);
  assert.equal(flagDepth(25), 12);
  assert.equal(flagDepth(24), 12);
  assert.equal(flagDepth(31), 15);
});

// A page box that does not start at the origin shows the offsets too.
const VIEW = [10, 20, 110, 220]; // 100 wide, 200 high
const SEG = [10, 20, 30, 60];    // from the box's lower left corner, right 20 and up 40

test("segments map with the page box and each quarter turn", async (t) => {
  const cases = [
    // rotation, expected [x1, y1, x2, y2] on the picture at zoom 1
    [0, [0, 200, 20, 160]],
    [90, [0, 0, 40, 20]],
    [180, [100, 0, 80, 40]],
    [270, [200, 100, 160, 80]],
    [360, [0, 200, 20, 160]],
    [-90, [200, 100, 160, 80]],
    [450, [0, 0, 40, 20]],
  ];
  for (const [rotation, expected] of cases) {
    await t.test(`rotation ${rotation}`, () => {
      const { lines, depths } = mapGeometrySegments(SEG, [3], VIEW, rotation);
      assert.deepEqual(lines, expected);
      assert.deepEqual(depths, [1]);
    });
  }
});

test("mapped corners of the page box land on the picture's corners", () => {
  // The four corners must land inside [0, w] x [0, h] of the turned picture.
  const corners = [10, 20, 110, 220, 110, 20, 10, 220];
  for (const [rotation, w, h] of [[0, 100, 200], [90, 200, 100], [180, 100, 200], [270, 200, 100]]) {
    const { lines } = mapGeometrySegments(corners, [0, 0], VIEW, rotation);
    const xs = lines.filter((_, i) => i % 2 === 0).sort((a, b) => a - b);
    const ys = lines.filter((_, i) => i % 2 === 1).sort((a, b) => a - b);
    assert.deepEqual([xs[0], xs[3]], [0, w], `x at ${rotation}`);
    assert.deepEqual([ys[0], ys[3]], [0, h], `y at ${rotation}`);
  }
});

test("segments with a coordinate that is not a number are left out", () => {
  const { lines, depths } = mapGeometrySegments([0, 0, 5, 5, null, 1, 2, 3, 1, 1, 2, 2], [1, 3, 5], [0, 0, 10, 10], 0);
  assert.deepEqual(lines, [0, 10, 5, 5, 1, 9, 2, 8]);
  assert.deepEqual(depths, [0, 2]);
});

test("missing flags count as depth 0", () => {
  const { depths } = mapGeometrySegments([0, 0, 1, 1, 2, 2, 3, 3], [5], [0, 0, 10, 10], 0);
  assert.deepEqual(depths, [2, 0]);
});
