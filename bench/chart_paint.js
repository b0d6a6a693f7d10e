// Loads one chart page in headless Chromium and prints, as one JSON line, the
// time from navigation to the chart's first finished paint and the page's JS
// heap then. ECharts is answered from tests/browser's npm copy (there is no
// route to the content-delivery network).
//
//   node bench/chart_paint.js URL [WIDTH]
'use strict';

const path = require('node:path');
const modules = path.join(__dirname, '..', 'tests', 'browser', 'node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));

const ECHARTS = path.join(modules, 'echarts', 'dist', 'echarts.min.js');
const TIMEOUT_MS = 180000;

async function main() {
  const [url, width = '1280'] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run', '--enable-precise-memory-info'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: Number(width), height: 720 } });
    await page.route((u) => u.hostname !== '127.0.0.1', (route) =>
      route.request().url().endsWith('/echarts.min.js')
        ? route.fulfill({ path: ECHARTS, contentType: 'application/javascript' })
        : route.abort());
    const started = Date.now();
    await page.goto(url, { timeout: TIMEOUT_MS, waitUntil: 'load' });
    // The chart exists once the page's script ran; wait for its first
    // finished rendering (the notice of an empty series counts as done).
    await page.evaluate(() => new Promise((resolve) => {
      const chart = window.echarts && echarts.getInstanceByDom(document.getElementById('container'));
      if (!chart || !chart.getOption()) return resolve();
      chart.on('finished', () => resolve());
      chart.resize();
    }), null, { timeout: TIMEOUT_MS });
    const ms = Date.now() - started;
    const cdp = await page.context().newCDPSession(page);
    const heap = await cdp.send('Runtime.getHeapUsage');
    console.log(JSON.stringify({ ms, heapMiB: heap.usedSize / 1048576 }));
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e.message); process.exit(1); });
