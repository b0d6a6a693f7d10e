// The capped chart of a long series in headless Chromium draws the same
// pixels as the chart of every reading: the server's M4 reduction keeps per
// pixel column the first, last, smallest and largest reading.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let server;
let browser;

before(async () => {
  h.settings();
  server = await h.startServer();
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    await server.stop();
    fs.rmSync(server.dir, { recursive: true, force: true });
  }
});

// Counts the pixels whose colour differs between two drawings by more than
// the shading of the line's anti-aliased edge: a channel by more than 64 of
// 255. (Exactly equal pixels are also counted and printed.)
const TOLERANCE = 64;
function countDiffering(a, b) {
  let differing = 0;
  let exact = 0;
  for (let i = 0; i < a.pixels.length; i += 4) {
    let most = 0;
    for (let c = 0; c < 4; c++) most = Math.max(most, Math.abs(a.pixels[i + c] - b.pixels[i + c]));
    if (most > 0) exact += 1;
    if (most > TOLERANCE) differing += 1;
  }
  const all = a.width * a.height;
  console.log(`${(100 * differing / all).toFixed(2)}% of the pixels differ by more than ` +
              `${TOLERANCE}, ${(100 * exact / all).toFixed(2)}% differ at all`);
  return differing;
}

// Loads a chart page, waits for its first finished drawing and returns the
// canvas' RGBA pixels and the number of points the page carries.
async function chartPixels(context, route) {
  const page = await context.newPage();
  await page.goto(server.url(route));
  await page.waitForLoadState('load');
  // A chart of more than 2,000 points is drawn without animation, and its
  // first `finished` can come before any listener; a resize draws it again
  // and reports when that drawing is done.
  await page.evaluate(() => new Promise((resolve) => {
    myChart.on('finished', resolve);
    myChart.resize();
  }));
  const result = await page.evaluate(() => {
    const canvas = document.querySelector('#container canvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    }
    return { width: canvas.width, height: canvas.height, pixels: btoa(text),
             points: option.series[0].data.length };
  });
  const shot = await page.screenshot();
  await page.close();
  return { ...result, pixels: Buffer.from(result.pixels, 'base64'), shot };
}

test('the capped chart of a long series looks like the whole series at 1280 px',
     { timeout: 240000 }, async () => {
  h.clearTables();
  // 40,000 readings one second apart: a slow wave with noise, and short
  // spikes up and down that fall between column edges.
  h.sql('INSERT INTO nodedata (receiveTime, Nodename, airPressure, lumen, humidity) ' +
        'SELECT 1766000000000 + seq * 1000, \'LONG\', 1000, ' +
        '500 + 300 * SIN(seq / 3000) + (seq * 7919) % 41 ' +
        '+ IF(seq % 4999 = 7, 400, 0) - IF(seq % 7001 = 3, 450, 0), 40 FROM seq_1_to_40000');
  const context = await h.newContext(browser);
  try {
    // The plot spans about 80% of the 1280 px frame: 4 points for each of
    // 1,280 columns is finer than its pixels.
    const capped = await chartPixels(context, '/GetGraph?DATAname=lumen&Nodename=LONG&points=5120');
    const whole = await chartPixels(context, '/GetGraph?DATAname=lumen&Nodename=LONG&points=100000');
    assert.equal(whole.points, 40000);
    assert.ok(capped.points <= 5120 && capped.points > 1000, `capped to ${capped.points} points`);
    assert.equal(capped.width, whole.width);
    assert.equal(capped.height, whole.height);
    const differing = countDiffering(whole, capped);
    const share = differing / (whole.width * whole.height);
    const artifacts = process.env.KIV_TEST_ARTIFACTS;
    if (artifacts) {
      fs.mkdirSync(artifacts, { recursive: true });
      fs.writeFileSync(path.join(artifacts, 'chart-capped.png'), capped.shot);
      fs.writeFileSync(path.join(artifacts, 'chart-whole.png'), whole.shot);
    }
    assert.ok(share <= 0.01, `${(share * 100).toFixed(2)}% of the pixels differ`);
    // A chart with far fewer points than pixels does differ: the check can fail.
    const coarse = await chartPixels(context, '/GetGraph?DATAname=lumen&Nodename=LONG&points=40');
    const coarseDiffering = countDiffering(whole, coarse);
    assert.ok(coarseDiffering / (whole.width * whole.height) > 0.01,
              `a 40-point chart differs in ${coarseDiffering} pixels only`);
  } finally {
    await context.close();
    h.clearTables();
  }
});

test('a chart read from the chart levels looks like the whole series at 1280 px',
     { timeout: 240000 }, async () => {
  h.clearTables();
  // The same wave over 80,000 s (readings 2 s apart): long enough that the
  // capped chart is cut on the grid of 10 s buckets and read from their
  // summaries once the server's background pass has written them.
  h.sql('INSERT INTO nodedata (receiveTime, Nodename, airPressure, lumen, humidity) ' +
        'SELECT 1766000000000 + seq * 2000, \'LEVELS\', 1000, ' +
        '500 + 300 * SIN(seq / 3000) + (seq * 7919) % 41 ' +
        '+ IF(seq % 4999 = 7, 400, 0) - IF(seq % 7001 = 3, 450, 0), 40 FROM seq_1_to_40000');
  const summarised = () => h.sql(
    "SELECT COUNT(*) FROM chartlevel WHERE Nodename = 'LEVELS' AND width = 10000 UNION ALL " +
    "SELECT COUNT(*) FROM nodeagg WHERE Nodename = 'LEVELS' AND levelsUpTo > 1766080000000")
    .map((row) => Number(row[0]));
  for (let i = 0; i < 240 && !(summarised()[0] === 8001 && summarised()[1] === 8); i += 1) {
    await h.sleep(250);
  }
  assert.deepEqual(summarised(), [8001, 8], 'the levels hold the series');
  const context = await h.newContext(browser);
  try {
    const capped = await chartPixels(context, '/GetGraph?DATAname=lumen&Nodename=LEVELS&points=5120');
    const whole = await chartPixels(context, '/GetGraph?DATAname=lumen&Nodename=LEVELS&points=100000');
    assert.equal(whole.points, 40000);
    assert.ok(capped.points <= 5120 && capped.points > 1000, `capped to ${capped.points} points`);
    const share = countDiffering(whole, capped) / (whole.width * whole.height);
    const artifacts = process.env.KIV_TEST_ARTIFACTS;
    if (artifacts) fs.writeFileSync(path.join(artifacts, 'chart-levels.png'), capped.shot);
    assert.ok(share <= 0.01, `${(share * 100).toFixed(2)}% of the pixels differ`);
  } finally {
    await context.close();
    h.clearTables();
  }
});
