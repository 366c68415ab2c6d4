// Writes a multi-page PDF drawing set with vector line work for the
// end-to-end tests: floor-plan-like sheets (walls, doors as arcs, a grid,
// a title block), one sheet turned by its own /Rotate, and a detail placed
// as a form so that some line work sits one form deep.
// Usage: node make-drawing.js OUT.pdf [PAGES]
const fs = require("node:fs");
const path = require("node:path");
const { PDFDocument, StandardFonts, rgb, degrees } = require(path.join(__dirname, "../../../node_modules/pdf-lib"));

const A3 = [1190.55, 841.89];

function drawSheet(page, font, n, total) {
  const [w, h] = [page.getWidth(), page.getHeight()];
  const ink = rgb(0.1, 0.1, 0.12);
  page.drawRectangle({ x: 20, y: 20, width: w - 40, height: h - 40, borderColor: ink, borderWidth: 1.5 });
  // Structural grid.
  for (let x = 120; x < w - 260; x += 150) page.drawLine({ start: { x, y: 60 }, end: { x, y: h - 60 }, thickness: 0.4, color: rgb(0.45, 0.5, 0.6), dashArray: [6, 3] });
  for (let y = 110; y < h - 60; y += 150) page.drawLine({ start: { x: 60, y }, end: { x: w - 300, y }, thickness: 0.4, color: rgb(0.45, 0.5, 0.6), dashArray: [6, 3] });
  // Outer walls and rooms; they shift from sheet to sheet.
  const ox = 90 + (n % 3) * 10;
  page.drawRectangle({ x: ox, y: 90, width: 760, height: 600, borderColor: ink, borderWidth: 3 });
  page.drawLine({ start: { x: ox + 300, y: 90 }, end: { x: ox + 300, y: 690 }, thickness: 2, color: ink });
  page.drawLine({ start: { x: ox, y: 380 }, end: { x: ox + 300, y: 380 }, thickness: 2, color: ink });
  page.drawLine({ start: { x: ox + 300, y: 480 }, end: { x: ox + 760, y: 480 }, thickness: 2, color: ink });
  // Door swings: quarter arcs, drawn as Bezier curves.
  for (const [dx, dy] of [[ox + 300, 200], [ox + 300, 560], [ox + 120, 380]]) {
    page.drawSvgPath(`M 0 0 L 0 -60 A 60 60 0 0 1 60 0`, { x: dx, y: dy, borderColor: ink, borderWidth: 1 });
  }
  page.drawCircle({ x: ox + 560, y: 280, size: 70, borderColor: rgb(0.2, 0.3, 0.7), borderWidth: 1 });
  // Title block.
  const tb = { x: w - 260, y: 20, width: 240, height: 140 };
  page.drawRectangle({ ...tb, borderColor: ink, borderWidth: 1.5 });
  page.drawLine({ start: { x: tb.x, y: 70 }, end: { x: tb.x + tb.width, y: 70 }, thickness: 1, color: ink });
  page.drawText("KARV TEST DRAWINGS", { x: tb.x + 12, y: 130, size: 12, font, color: ink });
  page.drawText(`Sheet A-${100 + n}  (${n} of ${total})`, { x: tb.x + 12, y: 108, size: 11, font, color: ink });
  page.drawText("Scale 1:100 @ A3", { x: tb.x + 12, y: 40, size: 10, font, color: ink });
}

async function main() {
  const out = process.argv[2];
  const total = Number(process.argv[3] || 6);
  if (!out || !(total >= 1)) {
    console.error("usage: node make-drawing.js OUT.pdf [PAGES]");
    process.exit(2);
  }
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  // A detail sheet, placed as a form on every sheet.
  const detailDoc = await PDFDocument.create();
  const detail = detailDoc.addPage([200, 140]);
  detail.drawRectangle({ x: 5, y: 5, width: 190, height: 130, borderColor: rgb(0.6, 0.1, 0.1), borderWidth: 1 });
  detail.drawLine({ start: { x: 5, y: 5 }, end: { x: 195, y: 135 }, thickness: 1, color: rgb(0.6, 0.1, 0.1) });
  detail.drawLine({ start: { x: 5, y: 135 }, end: { x: 195, y: 5 }, thickness: 1, color: rgb(0.6, 0.1, 0.1) });
  const [embedded] = await doc.embedPdf(await detailDoc.save());
  for (let n = 1; n <= total; n++) {
    const page = doc.addPage(A3);
    drawSheet(page, font, n, total);
    page.drawPage(embedded, { x: 900, y: 600, xScale: 1, yScale: 1 });
    // Sheet 2 is stored upright and turned by its own /Rotate.
    if (n === 2) page.setRotation(degrees(90));
  }
  fs.writeFileSync(out, await doc.save());
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
