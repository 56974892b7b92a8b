// A shop's page prints through the real print server in Debian's headless Chromium: velmo-print.js
// loaded from the server, the WebSocket protocol, site access and pairing, a PDF downloaded from a URL
// and printed through a CUPS queue to ippeveprinter, the job followed until it is printed.
//
// The shop is an HTTPS site on 127.0.0.2 that Chromium is told to treat as a public address
// (--ip-address-space-overrides), so Local Network Access gates it exactly as it gates a real shop
// reaching localhost; the permission is granted the way a user grants it, or left ungranted.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import {
  addCupsQueue, fetchText, makePdf, peersRequired, printingPeersMissing, startConsole, startDocumentHost,
  startIppEvePrinter, startKestrel, startLabelPrinter, startShop
} from './peers.mjs';

const SHOP_ADDRESS = '127.0.0.2';
// The moves a successful print makes between its states (repeats of a state left out): downloading
// (each attempt), preparing, back on the printer's queue, maybe waiting for the printer or between
// attempts, printing, sent, and printed when the printer's queue says so.
const NEXT = {
  downloading: ['preparing'],
  preparing: ['queued'],
  queued: ['waiting_printer', 'printing'],
  waiting_printer: ['printing'],
  printing: ['retry_wait', 'sent'],
  retry_wait: ['printing'],
  sent: ['printed']
};

// A TCP relay between the page and the server that can cut every connection once the server has sent a
// job event: the moment a shop's print is under way and its answer has not come yet.
async function startDroppingProxy(targetPort) {
  const pairs = new Set();
  let armed = false;
  const proxy = { drops: 0, arm() { armed = true; } };
  const server = createServer((client) => {
    const upstream = createConnection({ host: '127.0.0.1', port: targetPort });
    const pair = { client, upstream };
    pairs.add(pair);
    const end = () => { client.destroy(); upstream.destroy(); pairs.delete(pair); };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
    client.on('data', (chunk) => upstream.write(chunk));
    upstream.on('data', (chunk) => {
      if (armed && chunk.includes('"event": "job"')) {
        armed = false;
        proxy.drops++;
        end();
        return;
      }
      client.write(chunk);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  proxy.port = server.address().port;
  proxy.stop = () => new Promise((resolve) => { pairs.forEach((p) => { p.client.destroy(); p.upstream.destroy(); }); server.close(resolve); });
  return proxy;
}

const missing = await printingPeersMissing();
const skip = missing && !peersRequired ? missing : false;

function shopPage(src, port) {
  return `<!doctype html><html lang="bg"><head><meta charset="utf-8"><title>Shop</title></head>
<body><h1>Shop</h1>
<script src="${src}"></script>
<script>window.tp = new VelmoPrint({ port: ${port} });</script>
</body></html>`;
}

// Waits for velmo-print.js to reach a state; a time-out tells where it stands instead.
async function waitState(page, state, timeout = 30000) {
  try {
    await page.waitForFunction((s) => window.tp && window.tp.status.state === s, state, { timeout });
  } catch (e) {
    const where = await page.evaluate(() => (window.tp ? tp.status : 'velmo-print.js did not load')).catch(() => '?');
    throw new Error(`${e.message}; waiting for ${state}, status: ${JSON.stringify(where)}`);
  }
}

// Waits until the pages of earlier tests have gone: the server's last `clients` count is 0.
async function noClientsLeft(kestrel) {
  for (let i = 0; i < 100 && (kestrel.events('clients').at(-1) ?? 0) !== 0; i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(kestrel.events('clients').at(-1) ?? 0, 0);
}

const notice = (page) => page.locator('#velmo-print-notice');

// Prints from the page and returns the reply and every job update onProgress saw.
function printFromPage(page, options) {
  return page.evaluate(async (options) => {
    const updates = [];
    const reply = await tp.print({ ...options, onProgress: (job) => updates.push(job) });
    return { reply, updates };
  }, options);
}

function assertLifecycle(updates, lastState) {
  const states = updates.map((j) => j.state).filter((s, i, all) => i === 0 || all[i - 1] !== s);
  const path = states.join(' → ');
  assert.equal(states[0], 'downloading', path);
  assert.equal(states.at(-1), lastState, path);
  for (let i = 1; i < states.length; i++) assert.ok((NEXT[states[i - 1]] || []).includes(states[i]), path);
  assert.ok(updates.every((j) => typeof j.state_text === 'string' && j.state_text !== ''), 'state_text');
  // Only the last update may be final; a printed job is.
  assert.ok(updates.slice(0, -1).every((j) => j.final === false), 'final before the end');
  if (lastState === 'printed') assert.equal(updates.at(-1).final, true);
}

describe('a shop prints through the real server', { skip }, () => {
  let printer, queue, document, browser;
  const pdf = makePdf('Invoice 1001');

  before(async () => {
    if (missing) throw new Error(`${missing} (KESTREL_REQUIRE_PEERS=1)`);
    printer = await startIppEvePrinter();
    queue = addCupsQueue(printer.uri);
    document = await startDocumentHost('/invoice-1001.pdf', 'application/pdf', pdf);
    const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // No lookup may leave the machine; the shop's address literal is let through as it is.
      `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE ${SHOP_ADDRESS}`,
      `--ip-address-space-overrides=${SHOP_ADDRESS}/32=public`];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args });
  });

  after(async () => {
    await browser?.close();
    queue?.remove();
    await printer?.stop();
    await document?.stop();
  });

  // A fresh browser profile at the shop's page; `grant` gives local network access as a user would.
  async function openShop(shop, { grant }) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    if (grant) await context.grantPermissions(['local-network-access'], { origin: shop.origin });
    const page = await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') console.log(`page console: ${m.text()}`); });
    await page.goto(`${shop.origin}/`);
    // Under load Chromium has now and then refused the library's script for lack of the permission
    // granted just before ("Permission was denied for this request to access the `loopback` address
    // space"). The grant holds for the next load, so the page is loaded once more, as a user would.
    if (grant && (await page.evaluate(() => typeof window.VelmoPrint)) === 'undefined') {
      console.log('velmo-print.js was refused despite the grant; loading the page again');
      await page.reload();
    }
    return { context, page };
  }

  describe('a listed shop', () => {
    let kestrel, shop;

    before(async () => {
      shop = await startShop();
      kestrel = await startKestrel({ host: '127.0.0.1', port: 0, access_mode: 'list', allowed_origins: [shop.origin],
        retry_delay: 0 });
      shop.pages['/'] = ['text/html; charset=utf-8', shopPage(`http://localhost:${kestrel.port}/velmo-print.js`, kestrel.port)];
    });

    after(async () => {
      await kestrel?.stop();
      await shop?.stop();
    });

    test('lists the printers and prints a PDF URL until it is printed', { timeout: 180000 }, async () => {
      const { context, page } = await openShop(shop, { grant: true });
      try {
        await waitState(page, 'ready');
        assert.equal(await page.evaluate(() => tp.status.permission), undefined);
        assert.equal(await page.evaluate(() => tp.info.app), 'Velmo Kestrel');

        const printers = await page.evaluate(() => tp.printers());
        const ours = printers.find((p) => p.name === queue.name);
        assert.ok(ours, `${queue.name} not in ${printers.map((p) => p.name)}`);
        assert.deepEqual(Object.keys(ours), ['id', 'name', 'is_default', 'info', 'direct_pdf', 'ready', 'status',
          'problems', 'warnings', 'markers', 'queued']);

        const before = printer.received().length;
        const { reply, updates } = await printFromPage(page,
          { url: document.url, printer: queue.name, wait: 'printed', title: 'Фактура 1001' });
        assert.equal(reply.status, true, reply.message);
        assert.equal(reply.state, 'printed');
        assert.equal(reply.job.id, reply.job_id);
        assert.equal(reply.job.state, 'printed');
        assert.equal(reply.job.final, true);
        assertLifecycle(updates, 'printed');
        assert.ok(updates.every((j) => j.id === reply.job_id));

        const files = await printer.waitForFiles(before + 1);
        const received = readFileSync(files.at(-1));
        assert.equal(received.subarray(0, 5).toString('latin1'), '%PDF-');
        assert.ok(document.requests.includes('/invoice-1001.pdf'));

        // The desktop heard of the same job, with the shop's origin and title.
        const done = await kestrel.next((l) => l.event === 'job' && l.data.id === reply.job_id && l.data.state === 'printed');
        assert.equal(done.data.origin, shop.origin);
        assert.equal(done.data.title, 'Фактура 1001');
        assert.equal(done.data.printer, queue.name);
      } finally {
        await context.close();
      }
    });

    test('without local network access the page is told plainly and nothing reaches the server', async () => {
      // The browser keeps a script on localhost from a page without the permission as well, so this
      // shop serves its own copy of velmo-print.js (the one the server gives out).
      const script = await fetchText(`http://127.0.0.1:${kestrel.port}/velmo-print.js`);
      const blocked = await startShop({
        '/': ['text/html; charset=utf-8', shopPage('/velmo-print.js', kestrel.port)],
        '/velmo-print.js': ['application/javascript; charset=utf-8', script]
      });
      await noClientsLeft(kestrel);
      const seen = kestrel.lines.length;
      const { context, page } = await openShop(blocked, { grant: false });
      try {
        await waitState(page, 'blocked');
        assert.equal(await page.evaluate(() => tp.status.permission), 'denied');
        assert.equal(await notice(page).getAttribute('data-state'), 'blocked');
        const text = await notice(page).locator('.box').innerText();
        assert.match(text, /Браузърът спира достъпа до Velmo Kestrel/);
        assert.match(text, /достъпва програми на този компютър \(достъп до локалната мрежа\)/);
        assert.match(text, /разрешете „Локална мрежа“/);
        // The shop's address is a loopback one by its name, so the notice names the other cause too.
        assert.equal(await page.evaluate(() => tp.status.orNotRunning), true);
        assert.match(text, /Ако пък Velmo Kestrel не е стартирана на този компютър/);
        assert.equal(await notice(page).locator('button[data-action="download"]').count(), 1);
        const failure = await page.evaluate(() => tp.print({ url: 'https://shop.example/a.pdf' })
          .then(() => null, (e) => ({ name: e.name, state: e.state })));
        assert.deepEqual(failure, { name: 'VelmoPrintError', state: 'blocked' });
        // No connection was admitted or refused: no client came and no `denied` row was written.
        const later = kestrel.lines.slice(seen);
        assert.deepEqual(later.filter((l) => l.event === 'clients' || l.event === 'job'), []);
      } finally {
        await context.close();
        await blocked.stop();
      }
    });
  });

  describe('a shop hosting its own copy of the library, behind a connection that drops', () => {
    let kestrel, shop, proxy;

    before(async () => {
      shop = await startShop();
      kestrel = await startKestrel({ host: '127.0.0.1', port: 0, access_mode: 'list', allowed_origins: [shop.origin],
        retry_delay: 0 });
      proxy = await startDroppingProxy(kestrel.port);
      const script = readFileSync(new URL('../../resources/velmo-print.js', import.meta.url), 'utf8');
      shop.pages['/'] = ['text/html; charset=utf-8', shopPage('/js/velmo-print.js', proxy.port)];
      shop.pages['/js/velmo-print.js'] = ['application/javascript; charset=utf-8', script];
    });

    after(async () => {
      await proxy?.stop();
      await kestrel?.stop();
      await shop?.stop();
    });

    test('the print is asked again with its key, settles with the job, and the printer gets one copy', { timeout: 180000 }, async () => {
      const { context, page } = await openShop(shop, { grant: true });
      try {
        await waitState(page, 'ready');
        const before = printer.received().length;
        const seen = kestrel.lines.length;
        proxy.arm();
        const { reply, updates } = await printFromPage(page,
          { url: document.url, printer: queue.name, wait: 'printed', title: 'Фактура 1002' });
        assert.equal(proxy.drops, 1, 'the connection was cut while the job was under way');
        assert.equal(reply.status, true, reply.message);
        assert.equal(reply.state, 'printed');
        assert.equal(reply.job.final, true);
        assert.ok(updates.length > 0 && updates.every((j) => j.id === reply.job_id));
        await printer.waitForFiles(before + 1);
        await new Promise((r) => setTimeout(r, 1500));
        assert.equal(printer.received().length, before + 1, 'one copy only');
        const made = new Set(kestrel.lines.slice(seen).filter((l) => l.event === 'job' && l.data.origin === shop.origin)
          .map((l) => l.data.id));
        assert.deepEqual([...made], [reply.job_id], 'one job in the history');
      } finally {
        await context.close();
      }
    });
  });

  // What docs/sites.md tells a site developer, done as written: a copy of the library on the shop, the
  // program in console mode, the refused site admitted with --allow-site without a restart, then a PDF
  // and a ZPL label printed and followed.
  describe('a shop admitted to the program in console mode', () => {
    let program, shop, labels, labelQueue;

    before(async () => {
      labels = await startLabelPrinter();
      labelQueue = addCupsQueue(labels.uri, { raw: true });
      program = await startConsole();
      shop = await startShop();
      const script = readFileSync(new URL('../../resources/velmo-print.js', import.meta.url), 'utf8');
      shop.pages['/'] = ['text/html; charset=utf-8', shopPage('/js/velmo-print.js', program.port)];
      shop.pages['/js/velmo-print.js'] = ['application/javascript; charset=utf-8', script];
      await program.waitFor(`тестова страница: http://127.0.0.1:${program.port}/`);
    });

    after(async () => {
      await shop?.stop();
      await program?.stop();
      labelQueue?.remove();
      await labels?.stop();
    });

    test('is refused with the way in logged, admitted with --allow-site, and prints a PDF and a label', { timeout: 180000 }, async () => {
      const { context, page } = await openShop(shop, { grant: true });
      try {
        await waitState(page, 'denied');
        await program.waitFor(`Сайтът ${shop.origin} не е допуснат. За да го допуснете: velmo-kestrel --allow-site ${shop.origin}`);
        const allowed = program.run(['--allow-site', `${shop.origin}/checkout`]);
        assert.equal(allowed.status, 0, allowed.stderr + allowed.stdout);
        await program.waitFor('Настройките са прочетени наново');
        await page.evaluate(() => tp.connect().catch(() => {}));
        await waitState(page, 'ready');

        await page.evaluate(() => tp.subscribe({ jobs: true }));
        const before = printer.received().length;
        const pdfRun = await printFromPage(page, { url: document.url, printer: queue.name, wait: 'printed', title: 'Фактура 1003' });
        assert.equal(pdfRun.reply.status, true, pdfRun.reply.message);
        assert.equal(pdfRun.reply.state, 'printed');
        assertLifecycle(pdfRun.updates, 'printed');
        const label = '^XA^CI28^FO40,40^A0N,40,40^FDЗдравей^FS^XZ';
        const labelRun = await printFromPage(page, { raw: label, printer: labelQueue.name, wait: 'printed' });
        assert.equal(labelRun.reply.status, true, labelRun.reply.message);
        assert.ok(['sent', 'printed'].includes(labelRun.reply.state), labelRun.reply.state);
        assert.ok(labelRun.updates.length > 0 && labelRun.updates.every((j) => j.id === labelRun.reply.job_id));
        const files = await printer.waitForFiles(before + 1);
        assert.equal(readFileSync(files.at(-1)).subarray(0, 5).toString('latin1'), '%PDF-');
        const [zpl] = await labels.waitForJobs(1);
        assert.equal(zpl.toString('utf8'), label, 'the label arrived untouched');
        const followed = await page.evaluate((id) => tp.job(id), labelRun.reply.job_id);
        assert.equal(followed.id, labelRun.reply.job_id);
        const mine = await page.evaluate(() => tp.jobs());
        assert.deepEqual(mine.map((j) => j.id), [pdfRun.reply.job_id, labelRun.reply.job_id]);
      } finally {
        await context.close();
      }
      assert.equal(await program.stop(), 0);
      program = null;
    });
  });

  describe('an unlisted shop in access mode ask', () => {
    let kestrel, shop;

    before(async () => {
      shop = await startShop();
      kestrel = await startKestrel({ host: '127.0.0.1', port: 0, access_mode: 'ask', allowed_origins: [],
        retry_delay: 0 });
      shop.pages['/'] = ['text/html; charset=utf-8', shopPage(`http://localhost:${kestrel.port}/velmo-print.js`, kestrel.port)];
    });

    after(async () => {
      await kestrel?.stop();
      await shop?.stop();
    });

    test('the page shows the server\'s code, the answer once admits it and printing goes on', { timeout: 180000 }, async () => {
      const { context, page } = await openShop(shop, { grant: true });
      try {
        const asked = await kestrel.next((l) => l.event === 'pairing');
        assert.equal(asked.data.origin, shop.origin);
        assert.match(asked.data.code, /^\d{4}$/);
        await waitState(page, 'pairing');
        assert.equal(await notice(page).getAttribute('data-state'), 'pairing');
        assert.equal(await notice(page).locator('.code').innerText(), asked.data.code);
        assert.match(await notice(page).locator('.title').innerText(), /^Потвърдете достъпа в Velmo Kestrel$/);
        assert.equal(await page.evaluate(() => tp.status.code), asked.data.code);

        kestrel.decide(shop.origin, 'once');
        await waitState(page, 'ready');
        assert.equal(await notice(page).count(), 0);
        assert.equal(kestrel.events('pairing').length, 1);

        const printers = await page.evaluate(() => tp.printers());
        const ours = printers.find((p) => p.name === queue.name);
        assert.ok(ours, `${queue.name} not in ${printers.map((p) => p.name)}`);
        const before = printer.received().length;
        // By its id this time, and the default wait: settles once the job is sent.
        const { reply, updates } = await printFromPage(page, { url: document.url, printer: ours.id });
        assert.equal(reply.status, true, reply.message);
        assert.equal(reply.state, 'sent');
        assertLifecycle(updates, 'sent');
        await printer.waitForFiles(before + 1);
        const job = await kestrel.next((l) => l.event === 'job' && l.data.id === reply.job_id);
        assert.equal(job.data.origin, shop.origin);
      } finally {
        await context.close();
      }
    });

    test('once admits only that time: the next visit asks again, and deny refuses it', { timeout: 60000 }, async () => {
      const seen = kestrel.lines.length;
      const { context, page } = await openShop(shop, { grant: true });
      try {
        const asked = await kestrel.next((l) => l.event === 'pairing', { from: seen });
        await waitState(page, 'pairing');
        assert.equal(await notice(page).locator('.code').innerText(), asked.data.code);
        kestrel.decide(shop.origin, 'deny');
        await waitState(page, 'denied');
        assert.equal(await notice(page).getAttribute('data-state'), 'denied');
        const row = await kestrel.next((l) => l.event === 'job' && l.data.state === 'denied', { from: seen });
        assert.equal(row.data.origin, shop.origin);
        assert.equal(row.data.action, 'connect');
        assert.equal(row.data.message, 'Сайтът няма достъп (Настройки → Достъп на сайтове)');
      } finally {
        await context.close();
      }
    });
  });
});
