// The dashboard, chart, status and setup pages of kiv-server in headless
// Chromium, against the real server and the real test database.
'use strict';

const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const QUANTITIES = ['airPressure', 'lumen', 'humidity'];

// Every case ends within 90 s, also when a page never reaches a state.
const check = (name, fn) => test(name, { timeout: 90000 }, fn);

let server;
let browser;
let context;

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

beforeEach(async () => {
  h.clearTables();
  context = await h.newContext(browser);
});

afterEach(async () => {
  const outside = context.outsideRequests;
  await context.close();
  assert.deepEqual(outside, [], 'the pages asked for nothing outside the server but the font and ECharts');
});

// Opens the dashboard and records every alert it shows.
async function openDashboard() {
  const page = await context.newPage();
  page.alerts = [];
  page.on('dialog', async (dialog) => {
    page.alerts.push(dialog.message());
    await dialog.accept();
  });
  await page.goto(server.url('/'));
  return page;
}

const graphFrame = async (page) => (await page.$('#graph')).contentFrame();
const statusLine = (page) => page.textContent('#status');
const frameBackground = (page) =>
  page.$eval('#graph', (frame) => getComputedStyle(frame).backgroundColor);
const entryClasses = (page) =>
  page.$$eval('.nodelist > a', (entries) => entries.map((e) => `${e.id}:${e.className}`));

// Clicks a node entry on its own area (left of its label) or on its label,
// and returns the tag name of the element that got the click.
async function pickNode(page, name, where) {
  await page.evaluate(() => {
    window.lastClickTarget = null;
    document.addEventListener('click', (e) => { window.lastClickTarget = e.target.tagName; },
                              { capture: true, once: true });
  });
  const entry = page.locator(`a#${name}`);
  if (where === 'label') {
    await entry.locator('.nodeName').click();
  } else {
    await entry.click({ position: { x: 4, y: 17 } });
  }
  return page.evaluate(() => window.lastClickTarget);
}

// Presses a quantity button and waits for the frame to show its chart page.
async function showQuantity(page, node, quantity) {
  const frame = await graphFrame(page);
  await page.click(`.graphbutton:text-is("${quantity}")`);
  await frame.waitForURL(server.url(`/GetGraph?DATAname=${quantity}&Nodename=${node}`));
  return frame;
}

const noticeVisibility = (frame) =>
  frame.$eval('#alert', (notice) => getComputedStyle(notice).visibility);
const chartOption = (frame) =>
  frame.evaluate(() => {
    const option = echarts.getInstanceByDom(document.getElementById('container')).getOption();
    return option === undefined ? null : {
      labels: option.xAxis[0].data.map(String),
      points: option.series[0].data.map(Number),
      type: option.series[0].type,
    };
  });

check('an empty node list shows only its title', async () => {
  const page = await openDashboard();
  assert.deepEqual(await page.evaluate(() => nodes), []);
  assert.equal(await page.evaluate(() => NodeSelected), 'None');
  assert.equal(await page.textContent('.leftpanel .title'), 'Node list');
  assert.deepEqual(await page.$$eval('.nodelist > *', (c) => c.map((e) => e.tagName)), ['SCRIPT']);
  assert.equal(await statusLine(page), 'now on : index');
  assert.equal((await graphFrame(page)).url(), server.url('/status.html'));
});

check('one node: a click on its entry highlights it', async () => {
  await h.registerNodes(server, 1);
  const page = await openDashboard();
  assert.deepEqual(await page.evaluate(() => nodes), ['ESP0']);
  assert.deepEqual(await entryClasses(page), ['ESP0:node0']);
  assert.equal(await page.textContent('a#ESP0 > .nodeName'), 'ESP0');
  assert.equal(await pickNode(page, 'ESP0', 'entry'), 'A');
  assert.deepEqual(await entryClasses(page), ['ESP0:node1']);
  assert.equal(await page.evaluate(() => NodeSelected), 'ESP0');
});

check('several nodes: the entry or its label picks the node, only the picked one is green', async () => {
  await h.registerNodes(server, 3);
  const page = await openDashboard();
  assert.deepEqual(await page.evaluate(() => nodes), ['ESP0', 'ESP1', 'ESP2']);
  assert.deepEqual(await entryClasses(page), ['ESP0:node0', 'ESP1:node0', 'ESP2:node0']);

  const steps = [
    { name: 'ESP0', where: 'entry', tag: 'A' },
    { name: 'ESP2', where: 'label', tag: 'DIV' },
    { name: 'ESP1', where: 'entry', tag: 'A' },
    { name: 'ESP0', where: 'label', tag: 'DIV' },
  ];
  for (const step of steps) {
    assert.equal(await pickNode(page, step.name, step.where), step.tag, `${step.name} ${step.where}`);
    assert.equal(await page.evaluate(() => NodeSelected), step.name);
    const expected = ['ESP0', 'ESP1', 'ESP2'].map((n) => `${n}:${n === step.name ? 'node1' : 'node0'}`);
    assert.deepEqual(await entryClasses(page), expected, `${step.name} ${step.where}`);
    // Picking a node leaves the frame and the status line alone.
    assert.equal(await statusLine(page), 'now on : index');
  }
  // The script element that wrote the entries is not one of them.
  assert.equal(await page.$eval('.nodelist > script', (s) => s.className), '');
  assert.equal((await graphFrame(page)).url(), server.url('/status.html'));
});

check('a quantity button with no node picked alerts and keeps the status page', async () => {
  await h.registerNodes(server, 2);
  for (const quantity of QUANTITIES) {
    const page = await openDashboard();
    assert.equal(await frameBackground(page), 'rgb(0, 0, 0)');
    await page.click(`.graphbutton:text-is("${quantity}")`);
    assert.deepEqual(page.alerts, ['None of node selected'], quantity);
    assert.equal(await frameBackground(page), 'rgb(255, 255, 255)', quantity);
    assert.equal(await page.$eval('#graph', (f) => f.getAttribute('src')), '/status.html');
    assert.equal((await graphFrame(page)).url(), server.url('/status.html'));
    assert.equal(await statusLine(page), 'now on : index');
    await page.close();
  }
});

check('quantity buttons load the picked node\'s chart; Index returns to the status page', async () => {
  await h.registerNodes(server, 4);
  const page = await openDashboard();
  await pickNode(page, 'ESP3', 'entry');
  for (const quantity of QUANTITIES) {
    const frame = await showQuantity(page, 'ESP3', quantity);
    assert.equal(await statusLine(page), `now on : ESP3|${quantity}`);
    assert.equal(await frameBackground(page), 'rgb(255, 255, 255)');
    assert.equal(await frame.textContent('.alerttext'), 'No data!');
  }
  // Picking another node does not reload the frame.
  await pickNode(page, 'ESP1', 'label');
  assert.equal(await statusLine(page), 'now on : ESP3|humidity');
  assert.equal((await graphFrame(page)).url(), server.url('/GetGraph?DATAname=humidity&Nodename=ESP3'));

  const frame = await graphFrame(page);
  await page.click('.graphbutton:text-is("Index")');
  await frame.waitForURL(server.url('/status.html'));
  assert.equal(await statusLine(page), 'now on : index');
  assert.equal(await frameBackground(page), 'rgb(0, 0, 0)');
  assert.equal(await page.evaluate(() => NodeSelected), 'ESP1');
  assert.deepEqual(await entryClasses(page), ['ESP0:node0', 'ESP1:node1', 'ESP2:node0', 'ESP3:node0']);
  assert.deepEqual(page.alerts, []);
});

check('a chart of three readings draws the database rows in order and follows a resize', async () => {
  await h.registerNodes(server, 3);
  // A first value of 0 is a reading like any other.
  const readings = [[1013.25, 0, 40], [1012.5, 310.5, 41], [1014, 295, 39.75]];
  for (const [airPressure, lumen, humidity] of readings) {
    await h.postReading(server, 'ESP1', airPressure, lumen, humidity);
    await h.sleep(5);
  }
  const page = await openDashboard();
  await pickNode(page, 'ESP1', 'entry');
  for (const quantity of ['humidity', 'lumen']) {
    const frame = await showQuantity(page, 'ESP1', quantity);
    await frame.waitForFunction(() => window.chartFinished >= 1);
    const rows = h.sql(`SELECT receiveTime, ${quantity} FROM nodedata WHERE Nodename = 'ESP1'`);
    assert.equal(rows.length, 3);
    const option = await chartOption(frame);
    assert.deepEqual(option, {
      labels: rows.map((r) => r[0]),
      points: rows.map((r) => Number(r[1])),
      type: 'line',
    }, quantity);
    const column = QUANTITIES.indexOf(quantity);
    assert.deepEqual(option.points, readings.map((r) => r[column]), `${quantity} in posting order`);
    assert.equal(await noticeVisibility(frame), 'hidden');
  }
  fs.mkdirSync(h.settings().artifacts, { recursive: true });
  await page.screenshot({ path: path.join(h.settings().artifacts, 'dashboard.png') });

  const frame = await graphFrame(page);
  const size = () => frame.evaluate(() => {
    const canvas = document.querySelector('#container canvas');
    return { chart: myChart.getWidth(), canvas: canvas.clientWidth, frame: window.innerWidth };
  });
  const before = await size();
  assert.equal(before.chart, before.frame);
  const drawn = await frame.evaluate(() => window.chartFinished);
  await page.setViewportSize({ width: 1000, height: 640 });
  await frame.waitForFunction((n) => window.chartFinished > n, drawn);
  const afterResize = await size();
  assert.ok(afterResize.frame < before.frame, `the frame got narrower: ${JSON.stringify(afterResize)}`);
  assert.deepEqual(afterResize, { chart: afterResize.frame, canvas: afterResize.frame, frame: afterResize.frame });
});

check('empty series show "No data!" and no chart', async () => {
  await h.registerNodes(server, 2);
  await h.postReading(server, 'ESP0', 1013, 300, 40);
  const cases = [
    { name: 'registered node without readings', query: 'DATAname=lumen&Nodename=ESP1' },
    { name: 'name that is not registered', query: 'DATAname=airPressure&Nodename=ESP9' },
    { name: 'empty name', query: 'Nodename=&DATAname=humidity' },
  ];
  const page = await context.newPage();
  for (const c of cases) {
    await page.goto(server.url(`/GetGraph?${c.query}`));
    await page.waitForLoadState('load');
    assert.equal(await noticeVisibility(page.mainFrame()), 'visible', c.name);
    assert.equal(await page.textContent('#alert'), 'No data!', c.name);
    assert.equal(await chartOption(page.mainFrame()), null, c.name);
    assert.deepEqual(await page.evaluate(() => [option.xAxis.data, option.series[0].data]), [[], []]);
    // The notice sits in the middle: 40% from the left, 45% from the top, 20% by 10%.
    const box = await page.locator('#alert').boundingBox();
    const view = page.viewportSize();
    assert.deepEqual([box.x, box.y, box.width, box.height].map(Math.round),
                     [0.4 * view.width, 0.45 * view.height, 0.2 * view.width, 0.1 * view.height]
                       .map(Math.round), c.name);
  }
  // The node with readings draws and keeps the notice hidden.
  await page.goto(server.url('/GetGraph?DATAname=lumen&Nodename=ESP0'));
  await page.waitForFunction(() => window.chartFinished >= 1);
  assert.equal(await noticeVisibility(page.mainFrame()), 'hidden');
  assert.deepEqual((await chartOption(page.mainFrame())).points, [300]);
});

check('/resetGraph keeps every node listed and leaves every chart empty', async () => {
  await h.registerNodes(server, 2);
  for (const node of ['ESP0', 'ESP1']) await h.postReading(server, node, 1013, 300, 40);
  const page = await openDashboard();
  await page.goto(server.url('/resetGraph'));
  assert.equal(page.url(), server.url('/'));
  assert.deepEqual(h.sql('SELECT count(*) FROM nodedata'), [['0']]);
  assert.deepEqual(await entryClasses(page), ['ESP0:node0', 'ESP1:node0']);
  for (const node of ['ESP0', 'ESP1']) {
    await pickNode(page, node, 'entry');
    for (const quantity of QUANTITIES) {
      const frame = await showQuantity(page, node, quantity);
      assert.equal(await noticeVisibility(frame), 'visible', `${node} ${quantity}`);
      assert.equal(await chartOption(frame), null, `${node} ${quantity}`);
    }
  }
});

// Size of an element's content box (its border taken off).
const contentBox = (page, selector) =>
  page.$$eval(selector, (elements) => elements.map((e) => {
    const r = e.getBoundingClientRect();
    const s = getComputedStyle(e);
    const px = (v) => parseFloat(v);
    return {
      width: r.width - px(s.borderLeftWidth) - px(s.borderRightWidth),
      height: r.height - px(s.borderTopWidth) - px(s.borderBottomWidth),
    };
  }));

function assertShares(sizes, shares, what) {
  const total = sizes.reduce((a, b) => a + b, 0);
  const parts = shares.reduce((a, b) => a + b, 0);
  sizes.forEach((size, i) => {
    const expected = (total * shares[i]) / parts;
    assert.ok(Math.abs(size - expected) < 1, `${what}: ${sizes.join(' : ')} is not ${shares.join(' : ')}`);
  });
}

check('the stylesheet lays out the dashboard and colours the entries', async () => {
  await h.registerNodes(server, 3);
  const page = await openDashboard();
  await pickNode(page, 'ESP1', 'entry');

  const bands = await contentBox(page, 'body > .header, body > .box, body > .bottom');
  assertShares(bands.map((b) => b.height), [1, 18, 1], 'header, box and footer heights');
  const columns = await contentBox(page, '.box > .column');
  assertShares(columns.map((c) => c.width), [1, 5, 1], 'column widths');
  const middle = await contentBox(page, '.column:nth-child(2) > *');
  assertShares(middle.map((m) => m.height), [1, 18, 1], 'status line, frame and buttons');
  const buttons = await contentBox(page, '.graphbutton');
  assertShares(buttons.map((b) => b.width), [1, 1, 1, 1], 'buttons');
  const buttonLook = await page.$$eval('.graphbutton', (all) => all.map((b) => {
    const s = getComputedStyle(b);
    return `${s.color} on ${s.backgroundColor}`;
  }));
  assert.deepEqual(buttonLook, Array(4).fill('rgb(255, 255, 255) on rgb(0, 0, 0)'));

  const entries = await page.$$eval('.nodelist > a', (all) => all.map((a) => {
    const s = getComputedStyle(a);
    const label = a.querySelector('.nodeName');
    const offset = label.getBoundingClientRect().left - a.getBoundingClientRect().left -
                   parseFloat(s.borderLeftWidth);
    return { id: a.id, border: s.borderTopColor, background: s.backgroundImage,
             height: a.getBoundingClientRect().height, labelOffset: offset,
             labelMargin: getComputedStyle(label).marginLeft };
  }));
  const red = { border: 'rgb(214, 60, 60)', labelOffset: 10, labelMargin: '10px',
                background: 'linear-gradient(to right, rgb(255, 161, 161), rgb(214, 60, 60))' };
  const green = { border: 'rgb(36, 187, 36)', labelOffset: 20, labelMargin: '20px',
                  background: 'linear-gradient(to right, rgb(161, 255, 161), rgb(36, 187, 36))' };
  assert.deepEqual(entries, [
    { id: 'ESP0', height: 34, ...red },
    { id: 'ESP1', height: 34, ...green },
    { id: 'ESP2', height: 34, ...red },
  ]);
});

check('the settings icon is the 50px icon font glyph, black, red while pointed at', async () => {
  const page = await openDashboard();
  await page.evaluate(() => document.fonts.ready);
  const icon = page.locator('.rightheader .material-symbols-outlined');
  const look = () => icon.evaluate((e) => {
    const s = getComputedStyle(e);
    return { size: s.fontSize, colour: s.color, family: s.fontFamily, transition: s.transitionDuration };
  });
  assert.deepEqual(await look(), { size: '50px', colour: 'rgb(0, 0, 0)',
                                   family: '"Material Symbols Outlined"', transition: '0.2s' });
  assert.ok(await page.evaluate(() => document.fonts.check('50px "Material Symbols Outlined"')));
  // Drawn as one ligature glyph of 1em, not as the word "settings".
  const box = await icon.boundingBox();
  assert.ok(Math.abs(box.width - 50) < 2, `icon width ${box.width}`);
  assert.equal(await page.$eval('.rightheader', (a) => a.getAttribute('href')), 'setup.html');

  const iconColour = (colour) => page.waitForFunction((c) => getComputedStyle(
    document.querySelector('.rightheader .material-symbols-outlined')).color === c, colour);
  await icon.hover();
  await iconColour('rgb(255, 0, 0)');
  await page.mouse.move(640, 400);
  await iconColour('rgb(0, 0, 0)');
});

check('the status page sets both reports side by side, each by its own request', async () => {
  await h.registerNodes(server, 2);
  const page = await context.newPage();
  const requested = [];
  page.on('request', (r) => requested.push(new URL(r.url()).pathname));
  await page.goto(server.url('/status.html'));
  const frames = { left: '/GetstatusLeft', right: '/GetstatusRight' };
  const boxes = {};
  for (const [side, route] of Object.entries(frames)) {
    const element = await page.$(`.statusbox > iframe.${side}`);
    assert.equal(await element.getAttribute('src'), route);
    const frame = await element.contentFrame();
    await frame.waitForLoadState('load');
    const shown = await frame.evaluate(() => document.body.textContent);
    const served = await (await fetch(server.url(route))).text();
    assert.equal(shown, served, side);
    boxes[side] = await element.boundingBox();
    assert.equal(await element.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(0, 0, 0)');
    // The plain-text report has no colours of its own: it must not stay black on the black frame.
    assert.equal(await frame.evaluate(() => getComputedStyle(document.body).color), 'rgb(255, 255, 255)', side);
  }
  assert.match(await (await fetch(server.url('/GetstatusLeft'))).text(), new RegExp(`\\*:${server.port}\\b`));
  assert.match(await (await fetch(server.url('/GetstatusRight'))).text(), /ESP1:\d+/);
  assert.deepEqual(boxes, {
    left: { x: 0, y: 0, width: 640, height: 720 },
    right: { x: 640, y: 0, width: 640, height: 720 },
  });
  assert.equal(requested.filter((p) => p === '/GetstatusLeft').length, 1);
  assert.equal(requested.filter((p) => p === '/GetstatusRight').length, 1);
});

const SETUP_FIELDS = ['serverPort', 'SQLserverIP', 'SQLserverPort', 'username', 'password'];

// Opens the setup form and records every post it makes.
async function openSetup() {
  const page = await context.newPage();
  page.posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') page.posts.push({ path: new URL(r.url()).pathname, body: r.postData() });
  });
  await page.goto(server.url('/setup.html'));
  return page;
}

check('the setup form refuses an empty field and masks the password', async () => {
  const page = await openSetup();
  assert.equal(await page.title(), 'setup');
  const labels = await page.$$eval('form.formdiv label', (all) => all.map((l) => {
    const input = document.getElementById(l.htmlFor);
    return `${l.textContent}|${input.id}|${input.name}|${input.type}|${input.required}`;
  }));
  assert.deepEqual(labels, [
    '服务器聆听端口:|serverPort|serverPort|text|true',
    'SQL服务器域名:|SQLserverIP|SQLserverip|text|true',
    'SQL服务器端口:|SQLserverPort|SQLserverPort|text|true',
    'SQL服务器账号:|username|username|text|true',
    'SQL服务器密码:|password|password|password|true',
  ]);
  assert.equal(await page.$eval('#password', (e) => e.type), 'password');
  await page.fill('#password', 'secret');
  // What is drawn in the field is the mask, never the typed text.
  assert.equal(await page.$eval('#password', (e) => e.value), 'secret');
  assert.equal(await page.$eval('#password', (e) => getComputedStyle(e).webkitTextSecurity), 'disc');

  for (const empty of SETUP_FIELDS) {
    await page.goto(server.url('/setup.html'));
    for (const id of SETUP_FIELDS) if (id !== empty) await page.fill(`#${id}`, 'x');
    await page.click('.inputbutton');
    await page.waitForTimeout(200);
    assert.equal(page.url(), server.url('/setup.html'), `${empty} left empty`);
    assert.equal(await page.$eval(`#${empty}`, (e) => e.validity.valueMissing), true);
    assert.deepEqual(page.posts, [], `${empty} left empty`);
  }

  await page.click('a.return');
  await page.waitForURL(server.url('/'));
  assert.deepEqual(page.posts, []);
});

check('a submitted form becomes config.txt, and a restart runs on it', async () => {
  const configPath = path.join(server.dir, 'config.txt');
  const s = h.settings();

  // Values with a space and reserved characters would reach the file
  // form-encoded and be read so at the next start: refused, the file stays.
  const before = fs.readFileSync(configPath, 'utf8');
  let page = await openSetup();
  const odd = { serverPort: '8080', SQLserverIP: 'db host', SQLserverPort: '3306',
                username: 'a&b=c', password: 'p w%' };
  for (const [id, value] of Object.entries(odd)) await page.fill(`#${id}`, value);
  await Promise.all([page.waitForURL(server.url('/postSetup')), page.click('.inputbutton')]);
  const oddBody = 'serverPort=8080&SQLserverip=db+host&SQLserverPort=3306&username=a%26b%3Dc&password=p+w%25';
  assert.deepEqual(page.posts, [{ path: '/postSetup', body: oddBody }]);
  assert.equal(fs.readFileSync(configPath, 'utf8'), before);
  assert.match(await page.evaluate(() => document.body.textContent),
               /^setup refused: SQLserverip holds '%' or '\+'.*; config\.txt is unchanged\n$/);

  // Settings that point at the test database and a new port.
  const newPort = await h.freePort();
  page = await openSetup();
  const real = { serverPort: String(newPort), SQLserverIP: '127.0.0.1', SQLserverPort: s.dbPort,
                 username: s.dbUser, password: s.dbPassword };
  for (const [id, value] of Object.entries(real)) await page.fill(`#${id}`, value);
  await Promise.all([page.waitForURL(server.url('/postSetup')), page.click('.inputbutton')]);
  const written = fs.readFileSync(configPath, 'utf8');
  assert.equal(written, h.configFor(newPort));
  assert.deepEqual(written.split('&').map((pair) => pair.split('=')[0]),
                   ['serverPort', 'SQLserverip', 'SQLserverPort', 'username', 'password']);
  // The running server keeps its settings until it starts again.
  assert.match(await (await fetch(server.url('/GetstatusLeft'))).text(), new RegExp(`\\*:${server.port}\\b`));
  await page.close();

  await server.stop();
  server = new h.KivServer(server.dir, newPort);
  await server.start();
  const report = await (await fetch(server.url('/GetstatusLeft'))).text();
  assert.match(report, new RegExp(`SQLserver->127\\.0\\.0\\.1:${s.dbPort}\\b`));
  assert.match(report, new RegExp(`server listen to->\\*:${newPort}\\b`));
  page = await openDashboard();
  assert.equal(await page.textContent('.leftpanel .title'), 'Node list');
});

check('the chart page\'s CSV link downloads the readings of the node it shows', async () => {
  await h.registerNodes(server, 2);
  await h.postReading(server, 'ESP0', 1013, 300, 40);
  await h.postReading(server, 'ESP0', 1014, 310, 41);
  await h.postReading(server, 'ESP1', 999, 1, 1);
  const page = await context.newPage();
  await page.goto(server.url('/GetGraph?DATAname=lumen&Nodename=ESP0'));
  await page.waitForFunction(() => window.chartFinished >= 1);
  assert.equal(await page.getAttribute('#download', 'href'), '/export?Nodename=ESP0&format=csv');
  assert.equal(await page.textContent('#download'), 'CSV');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'kiv-ESP0.csv');
  const lines = fs.readFileSync(await download.path(), 'utf8').trimEnd().split('\r\n');
  assert.equal(lines[0], 'receiveTime,time,Nodename,airPressure,lumen,humidity');
  assert.deepEqual(lines.slice(1).map((line) => line.split(',').slice(2).join(',')),
                   ['ESP0,1013,300,40', 'ESP0,1014,310,41']);
  // The chart is drawn as before beside the link.
  assert.deepEqual((await chartOption(page.mainFrame())).points, [300, 310]);
  await page.close();
});
