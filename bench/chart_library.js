// Compares the chart libraries for the dashboard view in one run of headless
// Chromium: uPlot 1.6.32 (the view's), ECharts 6.1.0 (the current ECharts)
// and ECharts 4.3.0 (the chart page's, the baseline). For each: the bytes of
// its minified build (and gzip-compressed), and, on a page of its own, the
// time to create a time-axis line chart of `points` readings and have it on
// the screen (first paint), then the time to draw a new answer of as many
// readings for a narrower range (a zoom step's repaint), median of `rounds`.
// Prints one line per library: "library BYTES GZIP_BYTES FIRST_MS ZOOM_MS NAME".
//
//   node bench/chart_library.js [POINTS] [ROUNDS]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const modules = path.join(__dirname, '..', 'tests', 'browser', 'node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));

const LIBRARIES = [
  { name: 'uPlot 1.6.32', file: 'uplot/dist/uPlot.iife.min.js', css: 'uplot/dist/uPlot.min.css', kind: 'uplot' },
  { name: 'ECharts 6.1.0', file: 'echarts6/dist/echarts.min.js', kind: 'echarts' },
  { name: 'ECharts 4.3.0', file: 'echarts/dist/echarts.min.js', kind: 'echarts' },
];

// Runs in the page: draws `points` readings (a reading every 10 s, values
// with a peak per 500) and then a zoom's answer; returns both times in ms.
async function measure(kind, points) {
  const series = (from, step) => {
    const xs = new Array(points), ys = new Array(points);
    for (let i = 0; i < points; i++) { xs[i] = from + i * step; ys[i] = 300 + (i * 7) % 90 + (i % 500 === 0 ? 500 : 0); }
    return [xs, ys];
  };
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const box = document.getElementById('box');
  const [x1, y1] = series(1766000000000, 10000);
  const [x2, y2] = series(1766000000000 + points * 4500, 1000);
  let t0 = performance.now();
  let chart;
  if (kind === 'uplot') {
    chart = new uPlot({ width: 1000, height: 500, ms: 1, scales: { x: { time: true } },
                        series: [{}, { stroke: 'blue', points: { show: false } }], legend: { show: false } }, [x1, y1], box);
  } else {
    chart = echarts.init(box, null, { renderer: 'canvas' });
    chart.setOption({ animation: false, tooltip: { trigger: 'axis' }, xAxis: { type: 'time' },
                      yAxis: { type: 'value', scale: true }, dataZoom: [{ type: 'inside' }],
                      series: [{ type: 'line', showSymbol: false, sampling: 'none', data: x1.map((x, i) => [x, y1[i]]) }] });
  }
  await frame();
  const first = performance.now() - t0;
  t0 = performance.now();
  if (kind === 'uplot') chart.setData([x2, y2]);
  else chart.setOption({ series: [{ data: x2.map((x, i) => [x, y2[i]]) }] });
  await frame();
  const zoom = performance.now() - t0;
  return { first, zoom };
}

async function main() {
  const points = Number(process.argv[2] || 8192);
  const rounds = Number(process.argv[3] || 5);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    for (const lib of LIBRARIES) {
      const code = fs.readFileSync(path.join(modules, lib.file));
      const css = lib.css ? fs.readFileSync(path.join(modules, lib.css)) : Buffer.alloc(0);
      const raw = code.length + css.length;
      const gzip = zlib.gzipSync(code, { level: 9 }).length + (css.length ? zlib.gzipSync(css, { level: 9 }).length : 0);
      const firsts = [], zooms = [];
      for (let r = 0; r < rounds; r++) {
        const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
        await page.setContent(`<!DOCTYPE html><html><head><style>${css}</style></head>` +
                              '<body style="margin:0"><div id="box" style="width:1000px;height:500px"></div></body></html>');
        await page.addScriptTag({ content: code.toString('utf8') });
        const t = await page.evaluate(`(${measure.toString()})(${JSON.stringify(lib.kind)}, ${points})`);
        firsts.push(t.first); zooms.push(t.zoom);
        await page.close();
      }
      const median = (a) => a.slice().sort((p, q) => p - q)[a.length >> 1];
      console.log(`library ${raw} ${gzip} ${median(firsts).toFixed(1)} ${median(zooms).toFixed(1)} ${lib.name}`);
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e.message); process.exit(1); });
