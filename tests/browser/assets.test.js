// Where the dashboard and the chart page get ECharts and the icon font from,
// in headless Chromium against the real server and test database: the
// network copies when they arrive intact, the server's own copies when the
// network fails, hangs or serves an altered file, and only the server's with
// assets=local. Also the readable time axis and the live refresh.
'use strict';

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const check = (name, fn) => test(name, { timeout: 120000 }, fn);

// How long the pages give the network copies before they use the server's
// (kivIconWait and kivLibraryWait in the pages).
const NETWORK_WAIT_MS = 3000;
// The time to show the chart or the icon with the server's copies once the
// pages turn to them; generous, as the machine is shared.
const SERVER_COPY_MS = 10000;

let browser;
const servers = [];
const contexts = [];

before(async () => {
  h.settings();
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const server of servers) {
    await server.stop();
    fs.rmSync(server.dir, { recursive: true, force: true });
  }
});

afterEach(async () => {
  while (contexts.length > 0) {
    const context = contexts.pop();
    const outside = context.outsideRequests;
    await context.close();
    assert.deepEqual(outside, [], 'the pages asked for nothing outside the server but the font and ECharts');
  }
});

async function serverWith(extra) {
  const server = await h.startServer(extra);
  servers.push(server);
  return server;
}

async function contextFor(options) {
  const context = await h.newContext(browser, options);
  contexts.push(context);
  return context;
}

async function nodeWithReadings(server, readings) {
  h.clearTables();
  await h.registerNodes(server, 1);
  for (const r of readings) await h.postReading(server, 'ESP0', r, r + 1, r + 2);
}

// The icon is drawn as the font's glyph: the font has loaded and the word
// "settings" takes one 50px square instead of eight letters.
const iconDrawn = () => {
  const icon = document.querySelector('.rightheader .material-symbols-outlined');
  return icon !== null && window.kivIconSource !== null &&
         document.fonts.check('50px "Material Symbols Outlined"') &&
         Math.abs(icon.getBoundingClientRect().width - 50) < 2;
};

// Opens `url` and returns the milliseconds until `ready` holds in the page.
async function timeUntil(page, url, ready) {
  const start = Date.now();
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForFunction(ready, null, { timeout: NETWORK_WAIT_MS + SERVER_COPY_MS + 20000 });
  return Date.now() - start;
}

const cases = [
  { outside: 'answer', source: 'network' },
  { outside: 'fail', source: 'server' },
  { outside: 'hang', source: 'server' },
  { outside: 'tamper', source: 'server' },
];

check('in the default mode the chart draws and the icon shows, whatever the network does', async () => {
  const server = await serverWith('');
  await nodeWithReadings(server, [10, 20, 30]);
  const timings = [];
  for (const c of cases) {
    const context = await contextFor({ outside: c.outside });
    const page = await context.newPage();

    const iconMs = await timeUntil(page, server.url('/'), iconDrawn);
    assert.equal(await page.evaluate(() => kivIconSource), c.source, `${c.outside}: icon`);
    const family = await page.$eval('.rightheader .material-symbols-outlined', (e) => getComputedStyle(e).fontSize);
    assert.equal(family, '50px', `${c.outside}: index.css still sets the icon's size`);

    const chartMs = await timeUntil(page, server.url('/GetGraph?DATAname=lumen&Nodename=ESP0'),
                                    () => window.chartFinished >= 1);
    assert.equal(await page.evaluate(() => kivLibrarySource), c.source, `${c.outside}: ECharts`);
    const drawn = await page.evaluate(() => echarts.getInstanceByDom(document.getElementById('container'))
      .getOption().series[0].data.map(Number));
    assert.deepEqual(drawn, [11, 21, 31], c.outside);
    // An altered copy never runs.
    assert.equal(await page.evaluate(() => window.kivTampered), undefined, c.outside);
    assert.ok(context.assetRequests.some((u) => u === h.ECHARTS_URL), `${c.outside}: the network copy was asked for`);

    // A network that answers, fails or alters costs no wait; one that hangs
    // costs the pages' wait for it, and no more.
    const bound = c.outside === 'hang' ? NETWORK_WAIT_MS + SERVER_COPY_MS : SERVER_COPY_MS;
    if (c.outside === 'hang') {
      assert.ok(iconMs >= NETWORK_WAIT_MS && chartMs >= NETWORK_WAIT_MS, `${c.outside}: waited for the network`);
    } else {
      assert.ok(iconMs < NETWORK_WAIT_MS && chartMs < NETWORK_WAIT_MS,
                `${c.outside}: no wait for the network (icon ${iconMs} ms, chart ${chartMs} ms)`);
    }
    assert.ok(iconMs < bound && chartMs < bound, `${c.outside}: icon ${iconMs} ms, chart ${chartMs} ms`);
    timings.push(`${c.outside}: icon ${iconMs} ms, chart ${chartMs} ms (${c.source} copies)`);
  }
  console.log(`time to a drawn icon and chart, default mode:\n  ${timings.join('\n  ')}`);
});

check('with assets=local the pages ask nothing outside and draw at once', async () => {
  const server = await serverWith('assets=local');
  await nodeWithReadings(server, [5, 6]);
  const context = await contextFor({ outside: 'hang' });
  const page = await context.newPage();

  const iconMs = await timeUntil(page, server.url('/'), () => {
    const icon = document.querySelector('.rightheader .material-symbols-outlined');
    return icon !== null && document.fonts.check('50px "Material Symbols Outlined"') &&
           Math.abs(icon.getBoundingClientRect().width - 50) < 2;
  });
  assert.equal(await page.$eval('link[rel=stylesheet]', (l) => l.getAttribute('href')),
               '/assets/material-symbols-outlined.css');

  // The library is there while the page is parsed: the chart exists by the
  // time the document is.
  await page.goto(server.url('/GetGraph?DATAname=humidity&Nodename=ESP0'), { waitUntil: 'domcontentloaded' });
  assert.equal(await page.evaluate(() => kivLibrarySource), 'server');
  assert.equal(await page.evaluate(() => window.myChart !== null), true);
  const chartMs = await timeUntil(page, server.url('/GetGraph?DATAname=humidity&Nodename=ESP0'),
                                  () => window.chartFinished >= 1);
  assert.deepEqual(context.assetRequests, [], 'no request for the network copies');
  assert.ok(iconMs < NETWORK_WAIT_MS && chartMs < NETWORK_WAIT_MS, `icon ${iconMs} ms, chart ${chartMs} ms`);
  console.log(`time to a drawn icon and chart with assets=local: icon ${iconMs} ms, chart ${chartMs} ms`);
});

// The texts ECharts has drawn on its canvas, in drawing order.
const drawnTexts = () => myChart.getZr().storage.getDisplayList()
  .map((e) => e.style && e.style.text).filter((t) => typeof t === 'string' && t !== '');

async function insertReadings(rows) {
  h.sql('INSERT INTO nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES ' +
        rows.map(([t, v]) => `(${t}, 'ESP0', ${v}, ${v}, ${v})`).join(', '));
}

check('the x axis shows local times, the tooltip the full time and value, the data stay receiveTime', async () => {
  const server = await serverWith('refreshSeconds=0');
  // 10:02:03.456 on 21 December 2026 in Tokyo (UTC+9), and later readings.
  const t0 = Date.UTC(2026, 11, 21, 1, 2, 3, 456);
  const hour = 3600 * 1000;
  const cases = [
    { name: 'one day', times: [t0, t0 + hour, t0 + 2 * hour],
      labels: ['10:02:03', '11:02:03', '12:02:03'] },
    { name: 'across midnight in Tokyo', times: [t0 + 13 * hour, t0 + 14 * hour],
      labels: ['2026-12-21\n23:02:03', '2026-12-22\n00:02:03'] },
    { name: 'several days', times: [t0, t0 + 48 * hour],
      labels: ['2026-12-21\n10:02:03', '2026-12-23\n10:02:03'] },
  ];
  const context = await contextFor({ timezoneId: 'Asia/Tokyo' });
  const page = await context.newPage();
  for (const c of cases) {
    h.clearTables();
    await h.registerNodes(server, 1);
    await insertReadings(c.times.map((t, i) => [t, 40 + i]));
    await page.goto(server.url('/GetGraph?DATAname=humidity&Nodename=ESP0'));
    await page.waitForFunction(() => window.chartFinished >= 1);
    const texts = await page.evaluate(drawnTexts);
    for (const label of c.labels) assert.ok(texts.includes(label), `${c.name}: ${label} not in ${JSON.stringify(texts)}`);
    assert.ok(!texts.some((t) => /^\d{12,}$/.test(t)), `${c.name}: a raw millisecond count is drawn`);
    // The chart's data are the readings' own receiveTime values.
    assert.deepEqual(await page.evaluate(() => myChart.getOption().xAxis[0].data.map(Number)), c.times, c.name);
    assert.deepEqual(await page.evaluate(() => option.xAxis.data), c.times, c.name);

    await page.evaluate(() => myChart.dispatchAction({ type: 'showTip', seriesIndex: 0, dataIndex: 1 }));
    const tip = await page.waitForFunction(() => {
      const shown = [...document.querySelectorAll('#container div')].find((d) => d.innerText.includes('<br>') === false &&
        /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}/.test(d.innerText) && getComputedStyle(d).display !== 'none');
      return shown ? shown.innerText : false;
    });
    const local = new Date(c.times[1] + 9 * hour);
    const pad = (n, w = 2) => String(n).padStart(w, '0');
    const full = `${local.getUTCFullYear()}-${pad(local.getUTCMonth() + 1)}-${pad(local.getUTCDate())} ` +
                 `${pad(local.getUTCHours())}:${pad(local.getUTCMinutes())}:${pad(local.getUTCSeconds())}.456`;
    assert.equal((await tip.jsonValue()).trim(), `${full}\n41`, c.name);
  }
});

// Headless Chromium keeps every page visible: no tab switch or minimised
// window changes what the Page Visibility API reports there. So the test
// sets what the API reports and sends its event, as the browser does when a
// tab goes to the background; everything else is the real page and server.
async function setHidden(frame, hidden) {
  await frame.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
    Object.defineProperty(document, 'visibilityState', { configurable: true,
                                                         get: () => (value ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

const REFRESH_S = 2;

check('the open chart takes in new readings within two intervals, and asks nothing while hidden', async () => {
  const server = await serverWith(`refreshSeconds=${REFRESH_S}`);
  await nodeWithReadings(server, [10, 20]);
  const context = await contextFor({});
  const page = await context.newPage();
  const asked = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/GetSeries') asked.push(r.url()); });
  await page.goto(server.url('/GetGraph?DATAname=lumen&Nodename=ESP0'));
  await page.waitForFunction(() => window.chartFinished >= 1);
  const drawn = () => page.evaluate(() => myChart.getOption().series[0].data.map(Number));

  // A reading posted now is drawn within two intervals, without a reload.
  await h.postReading(server, 'ESP0', 30, 31, 32);
  let start = Date.now();
  await page.waitForFunction(() => myChart.getOption().series[0].data.length === 3,
                             null, { timeout: 2 * REFRESH_S * 1000 + 1000 });
  const appearedMs = Date.now() - start;
  assert.deepEqual(await drawn(), [11, 21, 31]);
  assert.equal(page.url(), server.url('/GetGraph?DATAname=lumen&Nodename=ESP0'), 'no reload');
  // It asked from its newest reading on.
  const newest = Number(h.sql("SELECT max(receiveTime) FROM nodedata WHERE lumen = 21")[0][0]);
  assert.ok(asked.some((u) => u.endsWith(`from=${newest}`)), `asked: ${asked.join(' ')}`);

  // A reading of the newest reading's own millisecond is taken in once, and
  // nothing already drawn comes twice.
  const last = Number(h.sql('SELECT max(receiveTime) FROM nodedata')[0][0]);
  await insertReadings([[last, 41]]);
  await page.waitForFunction(() => myChart.getOption().series[0].data.length === 4,
                             null, { timeout: 2 * REFRESH_S * 1000 + 1000 });
  await page.waitForTimeout(2 * REFRESH_S * 1000);
  assert.deepEqual(await drawn(), [11, 21, 31, 41]);

  // Hidden: no request, whatever arrives.
  await setHidden(page.mainFrame(), true);
  await page.waitForTimeout(300);
  const before = asked.length;
  await h.postReading(server, 'ESP0', 50, 51, 52);
  await page.waitForTimeout(3 * REFRESH_S * 1000);
  assert.equal(asked.length, before, 'asked while hidden');
  assert.deepEqual(await drawn(), [11, 21, 31, 41]);

  // Shown again: it asks at once.
  start = Date.now();
  await setHidden(page.mainFrame(), false);
  await page.waitForFunction(() => myChart.getOption().series[0].data.length === 5, null, { timeout: 1500 });
  const shownMs = Date.now() - start;
  assert.deepEqual(await drawn(), [11, 21, 31, 41, 51]);
  console.log(`refresh every ${REFRESH_S} s: a new reading drawn ${appearedMs} ms after it was posted; ` +
              `${shownMs} ms after the page was shown again`);
});

check('a live chart keeps the point cap of its page as it grows', async () => {
  const server = await serverWith(`refreshSeconds=${REFRESH_S}`);
  h.clearTables();
  await h.registerNodes(server, 1);
  const t0 = 1766000000000;
  await insertReadings([[t0, 5], [t0 + 1000, 1], [t0 + 2000, 9], [t0 + 3000, 4]]);
  const context = await contextFor({});
  const page = await context.newPage();
  await page.goto(server.url('/GetGraph?DATAname=lumen&Nodename=ESP0&points=4'));
  await page.waitForFunction(() => window.chartFinished >= 1);
  const series = () => page.evaluate(() => {
    const o = myChart.getOption();
    return { times: o.xAxis[0].data.map(Number), values: o.series[0].data.map(Number) };
  });
  assert.deepEqual(await series(), { times: [t0, t0 + 1000, t0 + 2000, t0 + 3000], values: [5, 1, 9, 4] });
  // A fifth reading would make five points: the chart asks for the whole
  // series again under its cap of four (one M4 column: first, smallest,
  // largest, last).
  await insertReadings([[t0 + 4000, 7]]);
  await page.waitForFunction((t) => myChart.getOption().xAxis[0].data.map(Number).includes(t), t0 + 4000,
                             { timeout: 2 * REFRESH_S * 1000 + 1000 });
  const grown = await series();
  assert.ok(grown.times.length <= 4, `${grown.times.length} points`);
  assert.deepEqual(grown, { times: [t0, t0 + 1000, t0 + 2000, t0 + 4000], values: [5, 1, 9, 7] });
});

check('a chart that showed "No data!" draws the first reading that arrives', async () => {
  const server = await serverWith(`refreshSeconds=${REFRESH_S}`);
  await nodeWithReadings(server, []);
  const context = await contextFor({});
  const page = await context.newPage();
  await page.goto(server.url('/GetGraph?DATAname=airPressure&Nodename=ESP0'));
  await page.waitForFunction(() => window.myChart !== null);
  assert.equal(await page.$eval('#alert', (n) => getComputedStyle(n).visibility), 'visible');
  await h.postReading(server, 'ESP0', 1013.25, 1, 2);
  await page.waitForFunction(() => window.chartFinished >= 1, null, { timeout: 2 * REFRESH_S * 1000 + 3000 });
  assert.equal(await page.$eval('#alert', (n) => getComputedStyle(n).visibility), 'hidden');
  assert.deepEqual(await page.evaluate(() => myChart.getOption().series[0].data.map(Number)), [1013.25]);
});

check('the status frames show new registrations without a reload, and ask nothing while hidden', async () => {
  const server = await serverWith(`refreshSeconds=${REFRESH_S}`);
  h.clearTables();
  await h.registerNodes(server, 1);
  const context = await contextFor({});
  const page = await context.newPage();
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  await page.goto(server.url('/status.html'));
  const right = await (await page.$('iframe.right')).contentFrame();
  await right.waitForLoadState('load');
  assert.match(await right.evaluate(() => document.body.textContent), /ESP0:/);

  await h.registerNodes(server, 1);
  await right.waitForFunction(() => document.body.textContent.includes('ESP1:'), null,
                              { timeout: 2 * REFRESH_S * 1000 + 1000 });
  const served = await (await fetch(server.url('/GetstatusRight'))).text();
  assert.equal(await right.evaluate(() => document.body.textContent), served);
  assert.equal(await right.evaluate(() => getComputedStyle(document.body).color), 'rgb(255, 255, 255)');
  assert.equal(asked.filter((p) => p === '/status.html').length, 1, 'no reload');

  await setHidden(page.mainFrame(), true);
  await page.waitForTimeout(300);
  const before = asked.length;
  await page.waitForTimeout(3 * REFRESH_S * 1000);
  assert.equal(asked.length, before, `asked while hidden: ${asked.slice(before).join(' ')}`);
});
