// Other web pages against kiv-server in headless Chromium: an attacker page
// served from another site (127.0.0.2) and from another origin of the same
// host (another port) tries to delete the readings and rewrite config.txt;
// hostile node names and a control byte in the database try to run script
// in, or break, the server's own pages.
'use strict';

const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./harness');

const check = (name, fn) => test(name, { timeout: 90000 }, fn);

let server;
let browser;
let context;
const attackers = [];

// The attacker's page: an image on the reset route and on the heavy reads,
// background requests on every writing route, and a form to "/postSetup"
// that submits itself.
function attackPage(target) {
  return `<!DOCTYPE html><html><body>
<img src="${target}/resetGraph">
<img src="${target}/GetGraph?Nodename=ESP0&DATAname=lumen">
<img src="${target}/export">
<form id="f" action="${target}/postSetup" method="post">
  <input name="serverPort" value="1"><input name="SQLserverip" value="evil.example">
  <input name="SQLserverPort" value="3306"><input name="username" value="evil">
  <input name="password" value="evil">
</form>
<script>
  fetch('${target}/resetGraph', { mode: 'no-cors' }).catch(() => {});
  fetch('${target}/postData', { method: 'POST', mode: 'no-cors',
    body: 'Nodename=EVIL&airPressure=1&lumen=2&humidity=3' }).catch(() => {});
  fetch('${target}/BindName?key=${h.BIND_KEY}', { mode: 'no-cors' }).catch(() => {});
  window.addEventListener('load', () => setTimeout(() => document.getElementById('f').submit(), 300));
</script>
</body></html>`;
}

// Serves the attack page at "/" on host:port until the tests end.
function startAttacker(host, port, target) {
  const page = attackPage(target);
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  });
  attackers.push(site);
  return new Promise((resolve) => site.listen(port, host, () => resolve(`http://${host}:${port}/`)));
}

before(async () => {
  h.settings();
  server = await h.startServer();
  browser = await h.launchBrowser();
});

after(async () => {
  for (const site of attackers) await new Promise((resolve) => site.close(resolve));
  if (browser) await browser.close();
  if (server) {
    await server.stop();
    fs.rmSync(server.dir, { recursive: true, force: true });
  }
});

beforeEach(async () => {
  h.clearTables();
  context = await browser.newContext();
  context.downloads = [];
  context.on('page', (page) => page.on('download', (d) => context.downloads.push(d.url())));
});

afterEach(async () => { await context.close(); });

const readings = () => h.sql('SELECT count(*) FROM nodedata')[0][0];
const configPath = () => path.join(server.dir, 'config.txt');

// Opens the attacker page and waits until its form has been answered;
// returns the text the browser shows for that answer.
async function suffer(attackUrl) {
  const page = await context.newPage();
  await page.goto(attackUrl, { timeout: 20000 });
  await page.waitForURL(server.url('/postSetup'), { timeout: 20000 });
  const shown = await page.evaluate(() => document.body.textContent);
  await page.close();
  return shown;
}

// The error lines the server printed for refused requests, by path.
const refusals = () => server.output().split('\n')
  .filter((line) => line.endsWith('\tstatus:403'))
  .map((line) => line.split('\t')[1]);

check('an attacker page on another site or another port changes nothing', async () => {
  const target = `http://127.0.0.1:${server.port}`;
  const pages = [
    await startAttacker('127.0.0.2', await h.freePort(), target),
    await startAttacker('127.0.0.1', await h.freePort(), target),
  ];
  await h.registerNodes(server, 1);
  await h.postReading(server, 'ESP0', 1013, 300, 40);
  await h.postReading(server, 'ESP0', 1014, 301, 41);
  const config = fs.readFileSync(configPath(), 'utf8');
  for (const attackUrl of pages) {
    const before = refusals().length;
    const shown = await suffer(attackUrl);
    assert.match(shown, /^cross-site request refused: \/postSetup /, attackUrl);
    // The images' requests reached the server and were refused as well.
    for (const route of ['/resetGraph', '/GetGraph', '/export']) {
      assert.ok(refusals().slice(before).includes(route), `${attackUrl} ${route}: ${refusals()}`);
    }
    assert.equal(readings(), '2', attackUrl);
    assert.equal(fs.readFileSync(configPath(), 'utf8'), config, attackUrl);
    assert.deepEqual(h.sql("SELECT count(*) FROM nodedata WHERE Nodename = 'EVIL'"), [['0']]);
    assert.deepEqual(h.sql('SELECT Nodename FROM nodestatus'), [['ESP0']], attackUrl);
  }
});

check('the server\'s own links and setup form still reset and rewrite', async () => {
  await h.postReading(server, 'ESP0', 1013, 300, 40);
  const page = await context.newPage();
  await page.goto(server.url('/'));
  // A link on the server's own page, as the dashboard would carry one.
  await page.evaluate(() => {
    const link = document.createElement('a');
    link.href = '/resetGraph';
    link.id = 'reset';
    link.textContent = 'reset';
    document.body.appendChild(link);
  });
  await Promise.all([page.waitForURL(server.url('/')), page.click('#reset')]);
  assert.equal(readings(), '0');

  await page.goto(server.url('/setup.html'));
  const s = h.settings();
  const fields = { serverPort: String(server.port), SQLserverIP: '127.0.0.1', SQLserverPort: s.dbPort,
                   username: s.dbUser, password: s.dbPassword };
  for (const [id, value] of Object.entries(fields)) await page.fill(`#${id}`, value);
  const [reply] = await Promise.all([
    page.waitForResponse((res) => res.url() === server.url('/postSetup')),
    page.click('.inputbutton'),
  ]);
  assert.equal(reply.status(), 200);
  assert.equal(fs.readFileSync(configPath(), 'utf8'), h.configFor(server.port));
});

check('hostile node names are shown as names and run no script', async () => {
  const names = ['"];alert(document.domain);//', '</script><script>alert(1)</script>',
                 '"><img src=x onerror=alert(2)>', "'-alert(3)-'", 'a\\"b'];
  for (const [i, name] of names.entries()) {
    const quoted = name.replace(/\\/g, '\\\\').replace(/'/g, "\\'");
    h.sql(`INSERT INTO nodestatus (Nodename, createTime) VALUES ('${quoted}', ${i})`);
  }
  const page = await context.newPage();
  const alerts = [];
  page.on('dialog', async (dialog) => { alerts.push(dialog.message()); await dialog.accept(); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(server.url('/'));
  await page.waitForTimeout(300);
  assert.deepEqual(errors, []);
  // The entries come in the order the database lists the names.
  const listed = h.sql('SELECT Nodename FROM nodestatus').map((row) => row[0].replace(/\\\\/g, '\\'));
  assert.deepEqual([...listed].sort(), [...names].sort());
  assert.deepEqual(await page.$$eval('.nodelist a', (as) => as.map((a) => a.id)), listed);
  assert.deepEqual(await page.$$eval('.nodeName', (ds) => ds.map((d) => d.textContent)), listed);
  // A hostile name can still be picked and charted like any other.
  await page.click(`.nodeName >> nth=0`);
  await page.click('text=lumen');
  assert.equal(await page.textContent('#status'), `now on : ${listed[0]}|lumen`);
  await page.waitForTimeout(200);
  assert.deepEqual(alerts, []);
});

check('a node name with a control byte leaves the status report readable text', async () => {
  h.sql("INSERT INTO nodedata (receiveTime, Nodename, airPressure, lumen, humidity) " +
        "VALUES (1, CONCAT('ESP', CHAR(1)), 1, 2, 3)");
  const page = await context.newPage();
  await page.goto(server.url('/status.html'));
  const left = page.frameLocator('iframe.left');
  await left.locator('body').waitFor();
  assert.match(await left.locator('body').textContent(), /ESP/);
  await page.waitForTimeout(300);
  assert.deepEqual(context.downloads, []);
});
