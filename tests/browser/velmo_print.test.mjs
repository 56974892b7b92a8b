// velmo-print.js in Debian's headless Chromium: the notices a user sees when the program cannot be
// reached, what the script sends, and how it follows pairing and job events, against a scripted
// WebSocket peer on a loopback port. The shop's page is a public https origin (fulfilled by the test,
// no server), so the browser's Local Network Access rules apply to it as they do to a real shop.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, dirname } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { startFakeServer } from './fake_ws.mjs';
import { freePort, tempDir } from './peers.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const SCRIPT = readFileSync(join(HERE, '../../resources/velmo-print.js'), 'utf8');
const TEST_PAGE = readFileSync(join(HERE, '../../resources/test.html'), 'utf8');
const SHOP = 'https://shop.example';

let browser;

before(async () => {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args });
});

after(async () => { await browser?.close(); });

function pageHtml(port) {
  return `<!doctype html><html><head><meta charset="utf-8"></head><body><h1>Shop</h1>
<script src="/velmo-print.js"></script>
<script>
  window.statuses = [];
  window.tp = new VelmoPrint({ port: ${port} });
  tp.addEventListener('status', (e) => statuses.push(e.detail));
</script></body></html>`;
}

// The shop's page at https://shop.example/, optionally with local network access granted as a user would.
async function shopPage(port, { grant = true } = {}) {
  const context = await browser.newContext();
  if (grant) await context.grantPermissions(['local-network-access'], { origin: SHOP });
  await context.route(`${SHOP}/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/velmo-print.js') {
      return route.fulfill({ contentType: 'application/javascript; charset=utf-8', body: SCRIPT });
    }
    return route.fulfill({ contentType: 'text/html; charset=utf-8', body: pageHtml(port) });
  });
  const page = await context.newPage();
  await page.goto(`${SHOP}/`);
  return { context, page };
}

async function waitState(page, state) {
  await page.waitForFunction((s) => window.tp.status.state === s, state, { timeout: 20000 });
}

async function noticeState(page) {
  return page.locator('#velmo-print-notice').getAttribute('data-state');
}

// Admits the page: answers its first message, the ping.
async function admit(connection, before) {
  const ping = await connection.next((m) => m.action === 'ping');
  if (before) await before();
  connection.send({ request_id: ping.request_id, status: true, message: 'pong', app: 'Velmo Kestrel',
    system: 'Linux', version: '2.1.0', features: ['queue'] });
}

describe('without the program', () => {
  test('the not-running notice offers the download', async () => {
    const port = await freePort();
    // A page of this computer, which the browser does not gate.
    const pages = createServer((req, res) => {
      if (req.url === '/velmo-print.js') {
        res.writeHead(200, { 'content-type': 'application/javascript' });
        return res.end(SCRIPT);
      }
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(pageHtml(port));
    });
    await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${pages.address().port}/`);
      await waitState(page, 'not_running');
      assert.equal(await noticeState(page), 'not_running');
      const notice = page.locator('#velmo-print-notice .box');
      assert.match(await notice.innerText(), /програмата не е стартирана/);
      const download = page.locator('#velmo-print-notice button[data-action="download"]');
      assert.equal(await download.innerText(), 'Изтегли Velmo Kestrel');
      const failure = await page.evaluate(() => tp.print({ url: 'https://shop.example/a.pdf' })
        .then(() => null, (e) => ({ name: e.name, state: e.state })));
      assert.deepEqual(failure, { name: 'VelmoPrintError', state: 'not_running' });
    } finally {
      await context.close();
      await new Promise((resolve) => pages.close(resolve));
    }
  });

  test('a public page without local network access is told so', async () => {
    const server = await startFakeServer(() => {});
    const { context, page } = await shopPage(server.port, { grant: false });
    try {
      await waitState(page, 'blocked');
      const status = await page.evaluate(() => tp.status);
      assert.ok(['prompt', 'denied'].includes(status.permission), status.permission);
      assert.equal(await noticeState(page), 'blocked');
      assert.match(await page.locator('#velmo-print-notice .box').innerText(), /локалната мрежа/);
      assert.equal(server.connections.length, 0);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('a public page with access granted and no program sees the not-running notice', async () => {
    const { context, page } = await shopPage(await freePort());
    try {
      await waitState(page, 'not_running');
      assert.equal(await page.evaluate(() => tp.status.permission), 'granted');
    } finally {
      await context.close();
    }
  });

  test('a page opened from a file is told to use http', async () => {
    const dir = tempDir('velmo-page-');
    writeFileSync(join(dir, 'velmo-print.js'), SCRIPT);
    writeFileSync(join(dir, 'index.html'), pageHtml(await freePort()).replace('/velmo-print.js', 'velmo-print.js'));
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`file://${join(dir, 'index.html')}`);
      await waitState(page, 'file_page');
      assert.equal(await noticeState(page), 'file_page');
    } finally {
      await context.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('with a scripted server', () => {
  let server;
  let onConnection;

  before(async () => { server = await startFakeServer((c) => onConnection(c)); });
  after(async () => { await server.stop(); });

  async function connected(script) {
    const seen = new Promise((resolve) => { onConnection = resolve; });
    const { context, page } = await shopPage(server.port);
    const connection = await seen;
    await script(connection, page);
    return { context, page, connection };
  }

  test('pairing shows the code with its leading zeros, then the page is admitted', async () => {
    const { context, page, connection } = await connected(async (connection, page) => {
      assert.equal(connection.origin, SHOP);
      await admit(connection, async () => {
        connection.send({ event: 'pairing', state: 'pending', code: '0042', message: 'Потвърдете достъпа в Velmo Kestrel' });
        await waitState(page, 'pairing');
        assert.equal(await noticeState(page), 'pairing');
        const text = await page.locator('#velmo-print-notice .box').innerText();
        assert.match(text, /0042/);
        assert.match(text, /Потвърдете достъпа в Velmo Kestrel/);
        connection.send({ event: 'pairing', state: 'approved' });
      });
    });
    try {
      await waitState(page, 'ready');
      assert.equal(await page.locator('#velmo-print-notice').count(), 0);
      assert.equal(await page.evaluate(() => tp.info.version), '2.1.0');
      assert.equal(connection.received.length, 0);
    } finally {
      await context.close();
    }
  });

  test('a refused site sees the denied notice', async () => {
    const { context, page } = await connected(async (connection) => {
      await connection.next((m) => m.action === 'ping');
      connection.close(1008, 'Origin not allowed');
    });
    try {
      await waitState(page, 'denied');
      assert.equal(await noticeState(page), 'denied');
      assert.match(await page.locator('#velmo-print-notice .box').innerText(), /Достъп на сайтове/);
      // Console mode has no settings window: the notice gives the command as well.
      assert.match(await page.locator('#velmo-print-notice .box').innerText(), /velmo-kestrel --allow-site https:\/\/shop\.example/);
    } finally {
      await context.close();
    }
  });

  test('print sends every option, follows the job and settles with the reply', async () => {
    const { context, page, connection } = await connected((c) => admit(c));
    try {
      await waitState(page, 'ready');
      // printers(), so that `printer` can be told apart as a name or an id
      const listing = page.evaluate(() => tp.printers().then((list) => list.map((p) => p.name)));
      const list = await connection.next((m) => m.action === 'list_printers');
      connection.send({ request_id: list.request_id, status: true, message: 'Printers loaded successfully',
        printers: [{ id: 'printer_0', name: 'HP LaserJet' }, { id: 'printer_1', name: 'Zebra ZD421' }] });
      assert.deepEqual(await listing, ['HP LaserJet', 'Zebra ZD421']);

      const result = page.evaluate(async () => {
        const updates = [];
        const reply = await tp.print({
          url: 'https://shop.example/invoice.pdf', printer: 'printer_1', copies: 2, orientation: 'horizontal',
          paper: 'A4', scale: 'fit', margins_mm: 5, pages: '1-3,5', duplex: 'long', color: 'mono',
          headers: { Authorization: 'Bearer abc' }, title: 'Фактура', wait: 'printed', unknown: 'dropped',
          onProgress: (job) => updates.push(job.state)
        });
        return { reply, updates };
      });
      const print = await connection.next((m) => m.action === 'print');
      const { request_id: id, key, ...fields } = print;
      assert.match(key, /^[0-9a-f-]{32,36}$/, 'every print carries a key of its own');
      assert.deepEqual(fields, {
        action: 'print', url: 'https://shop.example/invoice.pdf', title: 'Фактура', headers: { Authorization: 'Bearer abc' },
        wait: 'printed', orientation: 'horizontal', copies: 2, scale: 'fit', paper: 'A4', pages: '1-3,5',
        margins_mm: 5, duplex: 'long', color: 'mono', printer_id: 'printer_1'
      });
      for (const state of ['downloading', 'printing', 'sent', 'printed']) {
        connection.send({ event: 'job', job: { id: 7, state, state_text: state, message: '', final: state === 'printed' } });
      }
      const job = { id: 7, state: 'printed', state_text: 'Отпечатано', message: '', final: true };
      connection.send({ request_id: id, status: true, message: 'Print job sent to Zebra ZD421', job_id: 7, state: 'printed', job });
      const { reply, updates } = await result;
      assert.deepEqual(updates, ['downloading', 'printing', 'sent', 'printed']);
      assert.equal(reply.job_id, 7);

      // A name goes as printer_name; a failed job rejects with the server's reply.
      const failed = page.evaluate(() => tp.print({ raw: '^XA^XZ', printer: 'Zebra ZD421' })
        .then(() => null, (e) => ({ name: e.name, message: e.message, jobId: e.jobId })));
      const raw = await connection.next((m) => m.action === 'print');
      assert.equal(raw.raw, '^XA^XZ');
      assert.equal(raw.printer_name, 'Zebra ZD421');
      assert.equal(raw.printer_id, undefined);
      connection.send({ request_id: raw.request_id, status: false, message: 'Принтерът не отговаря', job_id: 8, state: 'error' });
      assert.deepEqual(await failed, { name: 'VelmoPrintError', message: 'Принтерът не отговаря', jobId: 8 });
    } finally {
      await context.close();
    }
  });

  test('a print whose connection drops is asked again with its key and settles with the job', async () => {
    const { context, page, connection } = await connected((c) => admit(c));
    let second;
    try {
      await waitState(page, 'ready');
      const result = page.evaluate(async () => {
        const updates = [];
        const reply = await tp.print({ url: 'https://shop.example/a.pdf', wait: 'printed', onProgress: (j) => updates.push(j.state) });
        return { reply, updates };
      });
      const first = await connection.next((m) => m.action === 'print');
      connection.send({ event: 'job', job: { id: 9, state: 'downloading', final: false } });
      const reconnected = new Promise((resolve) => { onConnection = resolve; });
      connection.socket.destroy();  // the answer never comes on this connection
      second = await reconnected;
      await admit(second);
      const again = await second.next((m) => m.action === 'print');
      assert.equal(again.key, first.key);
      assert.equal(again.url, first.url);
      second.send({ event: 'job', job: { id: 9, state: 'printed', final: true } });
      const job = { id: 9, state: 'printed', final: true };
      second.send({ request_id: again.request_id, status: true, message: 'Print job sent to HP', job_id: 9, state: 'printed', job });
      const { reply, updates } = await result;
      assert.equal(reply.job_id, 9);
      assert.deepEqual(updates, ['downloading', 'printed']);

      // Subscriptions are asked for again on a new connection; other tabs' jobs and printers arrive as events.
      const subscribed = page.evaluate(() => tp.subscribe({ jobs: true, printers: true }));
      const sub = await second.next((m) => m.action === 'subscribe');
      assert.deepEqual({ jobs: sub.jobs, printers: sub.printers }, { jobs: true, printers: true });
      second.send({ request_id: sub.request_id, status: true, message: 'Subscribed', jobs: true, printers: true });
      assert.deepEqual(await subscribed, { jobs: true, printers: true });
      await page.evaluate(() => {
        window.heard = [];
        const take = (e) => heard.push(e.type + ':' + (e.detail.id ?? e.detail.name));
        tp.addEventListener('job', take);
        tp.addEventListener('printer', take);
      });
      second.send({ event: 'job', site: true, job: { id: 12, state: 'printing', final: false } });
      second.send({ event: 'printer', printer: { id: 'printer_0', name: 'HP', ready: false, problems: ['Няма хартия'] } });
      await page.waitForFunction(() => window.heard.length === 2);
      assert.deepEqual(await page.evaluate(() => window.heard), ['job:12', 'printer:printer_0']);
    } finally {
      await context.close();
    }
  });

  test('data from a Blob, a File, an ArrayBuffer and base64 text arrive as base64', async () => {
    const { context, page, connection } = await connected((c) => admit(c));
    try {
      await waitState(page, 'ready');
      const bytes = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x2d, 0x00, 0xff, 0x80, 0x0a]);
      const cases = [
        ['blob', { content_type: 'application/pdf' }],
        ['file', { content_type: 'application/pdf', title: 'Поръчка 123.pdf' }],
        ['buffer', {}],
        ['base64', {}],
        ['dataurl', { content_type: 'application/pdf' }]
      ];
      for (const [kind, expected] of cases) {
        const done = page.evaluate(([kind, list]) => {
          const bytes = new Uint8Array(list);
          const data = {
            blob: new Blob([bytes], { type: 'application/pdf' }),
            file: new File([bytes], 'Поръчка 123.pdf', { type: 'application/pdf' }),
            buffer: bytes.buffer,
            base64: btoa(String.fromCharCode(...bytes)),
            dataurl: 'data:application/pdf;base64,' + btoa(String.fromCharCode(...bytes))
          }[kind];
          return tp.print({ data, wait: false }).then((r) => r.job_id);
        }, [kind, [...bytes]]);
        const request = await connection.next((m) => m.action === 'print');
        assert.equal(Buffer.from(request.data, 'base64').toString('hex'), bytes.toString('hex'), kind);
        assert.equal(request.content_type, expected.content_type, kind);
        assert.equal(request.title, expected.title, kind);
        assert.equal(request.wait, false, kind);
        connection.send({ request_id: request.request_id, status: true, message: 'Queued', job_id: 1, state: 'queued' });
        assert.equal(await done, 1);
      }
    } finally {
      await context.close();
    }
  });

  test('the program started later is found by itself', async () => {
    const port = await freePort();
    const { context, page } = await shopPage(port);
    let late;
    try {
      await waitState(page, 'not_running');
      late = await startFakeServer((c) => admit(c), port);
      await waitState(page, 'ready');
      assert.equal(await page.locator('#velmo-print-notice').count(), 0);
    } finally {
      await context.close();
      await late?.stop();
    }
  });

  test('the test page lists the printers and follows a ZPL test print', async () => {
    let connection;
    const seen = new Promise((resolve) => { connection = resolve; });
    const local = await startFakeServer((c) => connection(c), 0, {
      '/test': ['text/html; charset=utf-8', TEST_PAGE],
      '/velmo-print.js': ['application/javascript; charset=utf-8', SCRIPT]
    });
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`http://localhost:${local.port}/test`);
      const c = await seen;
      await admit(c);
      const list = await c.next((m) => m.action === 'list_printers');
      c.send({ request_id: list.request_id, status: true, message: 'Printers loaded successfully', printers: [
        { id: 'printer_0', name: 'Zebra ZD421', is_default: true, info: '', direct_pdf: null, ready: false,
          status: 'Няма хартия', problems: ['Няма хартия'], warnings: [], markers: [{ name: 'Ribbon', level: 40, color: '' }], queued: 2 }
      ] });
      await page.locator('#printers td', { hasText: 'Zebra ZD421' }).waitFor();
      assert.equal(await page.locator('#state').innerText(), 'свързано');
      const row = await page.locator('#printers tr').first().innerText();
      assert.match(row, /Няма хартия/);
      assert.match(row, /Ribbon 40%/);

      await page.selectOption('#kind', 'zpl');
      await page.selectOption('#printer', 'Zebra ZD421');
      await page.click('#print');
      const print = await c.next((m) => m.action === 'print');
      assert.equal(print.printer_name, 'Zebra ZD421');
      assert.match(print.raw, /^\^XA/);
      assert.equal(print.wait, 'sent');
      c.send({ event: 'job', job: { id: 5, state: 'printing', state_text: 'Печат', message: 'Опит 1/3', final: false } });
      c.send({ request_id: print.request_id, status: true, message: 'Print job sent to Zebra ZD421', job_id: 5, state: 'sent',
        job: { id: 5, state: 'sent', state_text: 'Изпратено', message: '', final: true } });
      await page.locator('#progress', { hasText: 'Print job sent' }).waitFor();
      const progress = await page.locator('#progress').innerText();
      assert.match(progress, /#5 Печат — Опит 1\/3/);
    } finally {
      await context.close();
      await local.stop();
    }
  });
});
