// Measures the dashboard view (/dashboard) in headless Chromium and prints
// one line "first BYTES MS POINTS" and one line per zoom step "step SPAN_MS
// POINTS REQUEST_MS DRAW_MS STEP_MS": the page's transfer size, the time from navigation to the
// chart's first drawing of one node's whole series, and per zoom step (each
// to the middle tenth of the range shown) the time of the new /GetSeries
// request as the browser saw it (request sent to reply received: the
// server's time on loopback), the time to draw the answer, and the step's
// time from the zoom to the drawing. uPlot comes from the server itself; no
// request leaves 127.0.0.1.
//
//   node bench/dashboard_paint.js URL [STEPS]
// URL is the view's address, e.g. http://127.0.0.1:PORT/dashboard?s=lumen:NODE&range=all
'use strict';

const path = require('node:path');
const modules = path.join(__dirname, '..', 'tests', 'browser', 'node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));

const TIMEOUT_MS = 180000;

async function drawnAfter(page, count) {
  await page.waitForFunction((n) => window.kivDashboard && kivDashboard.chart.plot &&
    kivDashboard.chart.drawn > n && !kivDashboard.chart.asking, count, { timeout: TIMEOUT_MS, polling: 'raf' });
}

async function main() {
  const [url, stepsText = '5'] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.route((u) => u.hostname !== '127.0.0.1', (route) => route.abort());
    let bytes = 0;
    page.on('response', async (r) => {
      if (r.url().includes('/GetHealth') || r.url().includes('/GetSeries') || r.url().includes('/GetAlerts')) return;
      try { bytes += (await r.body()).length; } catch { /* a redirect has no body */ }
    });
    const started = Date.now();
    await page.goto(url, { timeout: TIMEOUT_MS, waitUntil: 'commit' });
    await drawnAfter(page, 0);
    const firstPaintMs = Date.now() - started;
    const first = await page.evaluate(() => ({ points: kivDashboard.chart.plot.data[0].length,
                                               fetchMs: kivDashboard.chart.fetchMs }));
    const steps = [];
    for (let i = 0; i < Number(stepsText); i++) {
      const step = await page.evaluate(async () => {
        const c = kivDashboard.chart;
        const drawn = c.drawn;
        const from = c.shownFrom, to = c.shownTo, span = to - from;
        performance.clearResourceTimings();
        const t0 = performance.now();
        kivDashboard.zoomTo(from + span * 0.45, from + span * 0.55);
        await new Promise((resolve) => {
          (function wait() { if (c.drawn > drawn && !c.asking) resolve(); else requestAnimationFrame(wait); })();
        });
        // The drawing reaches the screen with the next frame.
        await new Promise((resolve) => requestAnimationFrame(() => resolve()));
        const total = performance.now() - t0;
        const asks = performance.getEntriesByType('resource').filter((e) => e.name.includes('/GetSeries?') &&
                                                                          !e.name.includes('points=384'));
        const request = asks.length ? asks[asks.length - 1] : null;
        return {
          spanMs: Math.round(span * 0.1),
          points: c.plot.data[0].length,
          requestMs: request ? request.responseEnd - request.requestStart : null,
          drawMs: c.paintMs,
          stepMs: total,
        };
      });
      steps.push(step);
    }
    console.log(`first ${bytes} ${firstPaintMs} ${first.points}`);
    for (const s of steps) {
      console.log(`step ${s.spanMs} ${s.points} ${s.requestMs == null ? -1 : s.requestMs.toFixed(1)} ` +
                  `${s.drawMs.toFixed(1)} ${s.stepMs.toFixed(1)}`);
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e.message); process.exit(1); });
