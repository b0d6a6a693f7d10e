// What the browser tests stand on: the real kiv-server run in a folder of its
// own against the test database, the mariadb client for preparing rows, and
// headless Chromium whose only outside requests (the icon font and ECharts)
// are answered from the npm packages.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BIND_KEY = 'KIVnodeBindKey01';
const ECHARTS_URL = 'https://cdn.jsdelivr.net/npm/echarts@4.3.0/dist/echarts.min.js';
const FONT_CSS_PREFIX = 'https://fonts.googleapis.com/css2?';
// Where the served font stylesheet points its font face.
const FONT_FILE_URL = 'https://fonts.gstatic.com/kiv-test/material-symbols-outlined.woff2';

const modules = path.join(__dirname, 'node_modules');
const echartsFile = path.join(modules, 'echarts', 'dist', 'echarts.min.js');
const fontCssFile = path.join(modules, 'material-symbols', 'outlined.css');
const fontFile = path.join(modules, 'material-symbols', 'material-symbols-outlined.woff2');

// Returns the settings that scripts/test exports; throws a clear message when
// they are missing, so that a run outside scripts/test fails instead of
// skipping.
function settings() {
  const names = ['KIV_SERVER_BIN', 'KIV_TEST_DB_PORT', 'KIV_TEST_DB_USER', 'KIV_TEST_DB_PASSWORD'];
  const missing = names.filter((n) => !process.env[n]);
  if (missing.length > 0) {
    throw new Error(`missing ${missing.join(', ')}: run the browser tests through scripts/test, ` +
                    'which starts the test database and exports them');
  }
  return {
    serverBin: process.env.KIV_SERVER_BIN,
    dbPort: process.env.KIV_TEST_DB_PORT,
    dbUser: process.env.KIV_TEST_DB_USER,
    dbPassword: process.env.KIV_TEST_DB_PASSWORD,
    artifacts: process.env.KIV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'kiv-artifacts'),
  };
}

// Returns a TCP port on 127.0.0.1 that nothing listens on right now.
// A port below the ephemeral range (as scripts/common.sh's free_port and
// the C++ tests' freePort), so that no outgoing connection of the server,
// the browser or another test can take it as its own end between this
// choice and the server's bind (a port from listen(0) can be taken so).
function bindsAt(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '0.0.0.0', () => probe.close(() => resolve(true)));
  });
}

async function freePort() {
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await bindsAt(port)) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The config.txt text for the test database and a listening port.
function configFor(port) {
  const s = settings();
  return `serverPort=${port}&SQLserverip=127.0.0.1&SQLserverPort=${s.dbPort}` +
         `&username=${s.dbUser}&password=${s.dbPassword}`;
}

// kiv-server run with `dir` as its working folder, reading the config.txt
// found there. Output goes to files in the same folder.
class KivServer {
  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.child = null;
  }

  // Starts the server and waits until its port accepts connections; throws
  // with the server's output when it ends first or does not come up in 10 s.
  async start() {
    const out = fs.openSync(path.join(this.dir, 'stdout.txt'), 'w');
    const err = fs.openSync(path.join(this.dir, 'stderr.txt'), 'w');
    // Standard input is empty: a refused start waits for a key and then ends.
    this.child = spawn(settings().serverBin, [], { cwd: this.dir, stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    let exited = false;
    this.child.once('exit', () => { exited = true; });
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (exited) break;
      if (await connects(this.port)) return;
      await sleep(20);
    }
    const output = this.output();
    await this.stop();
    throw new Error(`kiv-server did not come up on port ${this.port}; its output:\n${output}`);
  }

  // Ends the server (it installs no handler for SIGTERM) and waits for it.
  async stop() {
    const child = this.child;
    this.child = null;
    if (child === null || child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await gone;
  }

  output() {
    const read = (name) => {
      try { return fs.readFileSync(path.join(this.dir, name), 'utf8'); } catch { return ''; }
    };
    return read('stdout.txt') + read('stderr.txt');
  }

  url(route) { return `http://127.0.0.1:${this.port}${route}`; }
}

// Makes a folder with a config.txt for the test database (and the pairs of
// `extra`, such as "assets=local") and starts a server there on a free port.
async function startServer(extra = '') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-browser-'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'config.txt'), configFor(port) + (extra ? `&${extra}` : ''));
  const server = new KivServer(dir, port);
  await server.start();
  return server;
}

// Runs statements on the test database's schema `kiv` through the mariadb
// client; returns the rows as arrays of fields (tab-separated batch output).
function sql(statements) {
  const s = settings();
  const run = spawnSync('mariadb', [
    '-h127.0.0.1', `-P${s.dbPort}`, `-u${s.dbUser}`, `-p${s.dbPassword}`, '-N', '-B', 'kiv',
    '-e', statements,
  ], { encoding: 'utf8' });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`mariadb failed on "${statements}": ${run.stderr}`);
  return run.stdout.split('\n').filter((line) => line !== '').map((line) => line.split('\t'));
}

function clearTables() {
  sql('DELETE FROM nodedata; DELETE FROM nodestatus; DELETE FROM nodeagg; DELETE FROM chartlevel;');
}

// Registers `count` nodes through the server's own route, as a node would;
// they get the names ESP0, ESP1, ... on empty tables.
async function registerNodes(server, count) {
  for (let i = 0; i < count; i++) {
    const reply = await fetch(server.url(`/BindName?key=${BIND_KEY}`));
    const text = await reply.text();
    if (text !== 'success') throw new Error(`registration refused: ${reply.status} ${text}`);
  }
}

// Posts one reading to "/postData" as a node does.
async function postReading(server, nodename, airPressure, lumen, humidity) {
  const body = `Nodename=${nodename}&airPressure=${airPressure}&lumen=${lumen}&humidity=${humidity}`;
  const reply = await fetch(server.url('/postData'), { method: 'POST', body });
  if (reply.status !== 200) throw new Error(`reading refused: ${reply.status} ${await reply.text()}`);
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run'],
  });
}

// The icon font's stylesheet as the font service would serve it, with the
// font face pointing at FONT_FILE_URL.
function fontStylesheet() {
  const css = fs.readFileSync(fontCssFile, 'utf8');
  const rewritten = css.replace(/url\("\.\/material-symbols-outlined\.woff2"\)/, `url("${FONT_FILE_URL}")`);
  if (rewritten === css) throw new Error(`no font face url found in ${fontCssFile}`);
  return rewritten;
}

// What the network does with the requests for ECharts and the icon font:
// 'answer' them from the npm packages (as the content-delivery network and
// the font service would), 'fail' them (as a closed LAN does), 'hang' (never
// answer), or 'tamper' (answer with altered files: ECharts with a line of
// code added, the font file with its bytes flipped).
const OUTSIDE_MODES = ['answer', 'fail', 'hang', 'tamper'];

function tampered(file) {
  const bytes = fs.readFileSync(file);
  if (file.endsWith('.js')) return Buffer.concat([bytes, Buffer.from('\nwindow.kivTampered = true;\n')]);
  for (let i = 0; i < bytes.length; i++) bytes[i] ^= 0x5a;
  return bytes;
}

// A fresh browser context whose requests go to servers on 127.0.0.1 alone:
// ECharts and the icon font are handled as `outside` says (see
// OUTSIDE_MODES) and recorded in `context.assetRequests`; every other
// outside request is refused and recorded in `context.outsideRequests`.
async function newContext(browser, { outside = 'answer', timezoneId } = {}) {
  if (!OUTSIDE_MODES.includes(outside)) throw new Error(`unknown outside mode ${outside}`);
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, timezoneId });
  context.outsideRequests = [];
  context.assetRequests = [];
  const fontCss = fontStylesheet();
  const cors = { 'Access-Control-Allow-Origin': '*' };
  const answers = {
    [ECHARTS_URL]: () => ({ body: outside === 'tamper' ? tampered(echartsFile) : fs.readFileSync(echartsFile),
                           contentType: 'application/javascript', headers: cors }),
    [FONT_FILE_URL]: () => ({ body: outside === 'tamper' ? tampered(fontFile) : fs.readFileSync(fontFile),
                             contentType: 'font/woff2', headers: cors }),
  };
  await context.route((url) => url.hostname !== '127.0.0.1', async (route) => {
    const url = route.request().url();
    const answer = url.startsWith(FONT_CSS_PREFIX) ? () => ({ body: fontCss, contentType: 'text/css' })
                                                   : answers[url];
    if (!answer) {
      context.outsideRequests.push(url);
      await route.abort();
      return;
    }
    context.assetRequests.push(url);
    if (outside === 'fail') {
      await route.abort('internetdisconnected');
    } else if (outside !== 'hang') {
      await route.fulfill(answer());
    }
    // 'hang': the request is never answered.
  });
  // Counts the chart's `finished` events in every frame. The chart page
  // creates `myChart` once ECharts has arrived (while the page is parsed, or
  // later when a copy is fetched without holding up the page) and draws on a
  // later animation frame, so a listener added when `myChart` is set sees the
  // first drawing.
  await context.addInitScript(() => {
    window.chartFinished = 0;
    let chart = null;
    Object.defineProperty(window, 'myChart', {
      configurable: true,
      get() { return chart; },
      set(value) {
        chart = value;
        if (value && typeof value.on === 'function') {
          value.on('finished', () => { window.chartFinished += 1; });
        }
      },
    });
  });
  return context;
}

module.exports = {
  BIND_KEY, ECHARTS_URL, OUTSIDE_MODES, KivServer, clearTables, configFor, freePort, launchBrowser,
  newContext, postReading, registerNodes, settings, sleep, sql, startServer,
};
