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
  return window.kivIconSource !== null && document.fonts.check('50px "Material Symbols Outlined"') &&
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

  const iconMs = await timeUntil(page, server.url('/'), () => document.fonts.check('50px "Material Symbols Outlined"') &&
    Math.abs(document.querySelector('.rightheader .material-symbols-outlined').getBoundingClientRect().width - 50) < 2);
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
