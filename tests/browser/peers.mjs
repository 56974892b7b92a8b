// Real peers of the browser end-to-end tests, all on loopback: the print server itself
// (kestrel_test_server), ippeveprinter with a CUPS queue in front of it, an HTTPS "shop" and a plain
// HTTP document host. scripts/test-peers.sh starts the system services (D-Bus, Avahi, cupsd).
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { accessSync, constants, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { connect, createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));

// KESTREL_REQUIRE_PEERS=1: a missing peer fails the tests instead of skipping them.
export const peersRequired = process.env.KESTREL_REQUIRE_PEERS === '1';

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// The program's full path (PATH first, then the system folders, where lpadmin lives), or null.
function findProgram(program) {
  const dirs = (process.env.PATH || '').split(delimiter).filter(Boolean)
    .concat(['/usr/sbin', '/usr/bin', '/sbin', '/bin']);
  for (const dir of dirs) {
    try {
      accessSync(join(dir, program), constants.X_OK);
      return join(dir, program);
    } catch {
      // not in this folder
    }
  }
  return null;
}

// Full paths of the peer programs, or null where one is missing.
const PROGRAMS = Object.fromEntries(['lpadmin', 'lp', 'ippeveprinter', 'avahi-daemon', 'openssl']
  .map((name) => [name, findProgram(name)]));

function program(name) {
  if (!PROGRAMS[name]) throw new Error(`${name} is not installed`);
  return PROGRAMS[name];
}

function portAnswers(port, host = '127.0.0.1', timeoutMs = 1000) {
  return new Promise((resolve) => {
    const socket = connect({ port, host });
    const done = (ok) => { socket.destroy(); resolve(ok); };
    socket.setTimeout(timeoutMs, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

async function waitForPort(port, timeoutMs, host = '127.0.0.1') {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (await portAnswers(port, host, 500)) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

export async function freePort() {
  const server = createTcpServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Why the printing peers cannot be used (the first missing one), or null.
export async function printingPeersMissing() {
  if (!PROGRAMS.lpadmin || !PROGRAMS.lp) return 'CUPS is not installed (lpadmin, lp)';
  if (!(await portAnswers(631))) return 'cupsd is not running on localhost:631 (run scripts/test-peers.sh)';
  if (!PROGRAMS.ippeveprinter) return 'ippeveprinter is not installed (package cups-ipp-utils)';
  if (!PROGRAMS['avahi-daemon'] || spawnSync(PROGRAMS['avahi-daemon'], ['--check']).status !== 0) {
    return 'avahi-daemon is not running; ippeveprinter needs it (run scripts/test-peers.sh)';
  }
  if (!PROGRAMS.openssl) return 'openssl is missing (the shop page is served over HTTPS)';
  return null;
}

// ---- ippeveprinter and its CUPS queue ----

// ippeveprinter on a free loopback port with a spool folder of its own.
export async function startIppEvePrinter() {
  const port = await freePort();
  const spool = tempDir('kestrel-ippeve-');
  const name = `Kestrel Browser ${process.pid}`;
  const child = spawn(program('ippeveprinter'), ['-p', String(port), '-n', 'localhost', '-f',
    'application/pdf,application/octet-stream', '-k', '-d', spool, name], { stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  child.on('error', (e) => { output += e.message; });
  child.stderr.on('data', (chunk) => { output = (output + chunk).slice(-8000); });
  if (!(await waitForPort(port, 15000))) {
    child.kill('SIGKILL');
    throw new Error(`ippeveprinter did not start on port ${port}: ${output}`);
  }
  return {
    port,
    spool,
    uri: `ipp://localhost:${port}/ipp/print`,
    // Document files received so far, oldest first.
    received() {
      const files = [];
      const walk = (dir) => {
        for (const entry of readdirSync(dir, { withFileTypes: true })) {
          const path = join(dir, entry.name);
          if (entry.isDirectory()) walk(path);
          else if (entry.isFile() && statSync(path).size > 0) files.push(path);
        }
      };
      walk(spool);
      return files.sort((a, b) => statSync(a).mtimeMs - statSync(b).mtimeMs);
    },
    async waitForFiles(count, timeoutMs = 60000) {
      const until = Date.now() + timeoutMs;
      while (this.received().length < count) {
        if (Date.now() > until) throw new Error(`ippeveprinter received ${this.received().length} of ${count} files`);
        await new Promise((r) => setTimeout(r, 100));
      }
      return this.received();
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await Promise.race([once(child, 'exit'), new Promise((r) => setTimeout(r, 5000))]);
      }
      rmSync(spool, { recursive: true, force: true });
    }
  };
}

// An unshared CUPS queue (lpadmin -p NAME -E -v URI -m everywhere), removed by remove(). A `raw` queue has no
// driver: what is printed goes to the device as it is, as to a label printer on port 9100.
export function addCupsQueue(deviceUri, { raw = false } = {}) {
  const name = `kestrel_browser_${raw ? 'raw_' : ''}${process.pid}`;
  const made = spawnSync(program('lpadmin'), ['-p', name, '-E', '-v', deviceUri, '-o', 'printer-is-shared=false', ...(raw ? [] : ['-m', 'everywhere'])],
    { encoding: 'utf8', timeout: 60000 });
  if (made.status !== 0) throw new Error(`lpadmin failed (${made.status}): ${made.stderr}${made.stdout}`);
  return {
    name,
    remove() { spawnSync(program('lpadmin'), ['-x', name], { timeout: 30000 }); }
  };
}

// A label printer's raw port (what a Zebra listens on at 9100) on loopback: every connection's bytes are
// one received job.
export async function startLabelPrinter() {
  const jobs = [];
  const server = createTcpServer((socket) => {
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => { jobs.push(Buffer.concat(chunks)); socket.end(); });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    uri: `socket://127.0.0.1:${server.address().port}`,
    jobs,
    async waitForJobs(count, timeoutMs = 60000) {
      const until = Date.now() + timeoutMs;
      while (jobs.length < count) {
        if (Date.now() > until) throw new Error(`the label printer received ${jobs.length} of ${count} jobs`);
        await new Promise((r) => setTimeout(r, 100));
      }
      return jobs;
    },
    stop() { return new Promise((resolve) => server.close(resolve)); }
  };
}

// ---- the print server ----

function testServerPath() {
  const path = process.env.KESTREL_TEST_SERVER || join(HERE, '../../build/tests/kestrel_test_server');
  accessSync(path, constants.X_OK);
  return path;
}

// kestrel_test_server with the configuration laid over the defaults, in a data folder of its own.
// Every line it writes is kept in `lines`; `next` waits for the first line after `from` that matches.
export async function startKestrel(config) {
  const home = tempDir('kestrel-xdg-');
  const child = spawn(testServerPath(), [JSON.stringify(config)], {
    env: { ...process.env, XDG_CONFIG_HOME: home },
    stdio: ['pipe', 'pipe', 'pipe']
  });
  const lines = [];
  const waiters = new Set();
  let log = '';
  let exited = false;
  child.stderr.on('data', (chunk) => {
    if (process.env.KESTREL_TEST_LOG) process.stderr.write(chunk);
    log = (log + chunk).slice(-20000);
  });
  createInterface({ input: child.stdout }).on('line', (text) => {
    try {
      lines.push(JSON.parse(text));
    } catch {
      lines.push({ unparsed: text });
    }
    waiters.forEach((wake) => wake());
  });
  const ended = () => { exited = true; waiters.forEach((wake) => wake()); };
  child.on('exit', ended);
  child.on('error', (e) => { log += `\n${e.message}`; ended(); });

  const server = {
    lines,
    home,
    get log() { return log; },
    // The events of one kind written so far.
    events(kind) { return lines.filter((l) => l.event === kind).map((l) => l.data); },
    // The first line at index >= from that satisfies test, waiting for it.
    async next(test, { from = 0, timeoutMs = 30000 } = {}) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const found = lines.slice(from).find(test);
        if (found) return found;
        const left = until - Date.now();
        if (exited || left <= 0) {
          throw new Error(`kestrel_test_server: no such line (${exited ? 'it exited' : 'timed out'}); ` +
            `lines: ${JSON.stringify(lines).slice(-3000)}\nlog: ${log.slice(-3000)}`);
        }
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, left);
          const wake = () => { clearTimeout(timer); waiters.delete(wake); resolve(); };
          waiters.add(wake);
        });
      }
    },
    // As the desktop answers the pairing dialog.
    decide(origin, decision) { child.stdin.write(`DECIDE ${origin} ${decision}\n`); },
    async stop() {
      if (!exited) {
        child.stdin.end();
        const ended = await Promise.race([once(child, 'exit').then(() => true), new Promise((r) => setTimeout(() => r(false), 10000))]);
        if (!ended) child.kill('SIGKILL');
      }
      rmSync(home, { recursive: true, force: true });
    }
  };
  const ready = await server.next((l) => 'listening' in l || 'error' in l);
  if (ready.error) throw new Error(`kestrel_test_server did not start: ${ready.error}\n${log}`);
  server.port = ready.listening;
  server.dataDir = ready.data_dir;
  return server;
}

// ---- the shop and the document host ----

// A certificate for 127.0.0.2, made for this run (the browser context is told to accept it).
function makeCertificate(dir) {
  const made = spawnSync(program('openssl'), ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '1', '-subj', '/CN=127.0.0.2', '-addext', 'subjectAltName=IP:127.0.0.2',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`openssl failed: ${made.stderr}`);
  return { key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) };
}

// An HTTPS site on 127.0.0.2 answering the paths of `pages` (path → [content type, body]).
export async function startShop(pages = {}) {
  const dir = tempDir('kestrel-shop-');
  const tls = makeCertificate(dir);
  const server = createHttpsServer(tls, (req, res) => {
    const page = pages[req.url.split('?')[0]];
    if (!page) {
      res.writeHead(404);
      return res.end('Not found');
    }
    res.writeHead(200, { 'content-type': page[0] });
    res.end(page[1]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.2', resolve));
  return {
    origin: `https://127.0.0.2:${server.address().port}`,
    pages,
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      rmSync(dir, { recursive: true, force: true });
    }
  };
}

// Plain HTTP on 127.0.0.1 serving one document; `requests` lists the paths asked for.
export async function startDocumentHost(path, contentType, body) {
  const requests = [];
  const server = createHttpServer((req, res) => {
    requests.push(req.url);
    if (req.url !== path) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'content-type': contentType, 'content-length': body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}${path}`,
    requests,
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  };
}

// A one-page A4 PDF showing `text` (ASCII), with a correct cross-reference table.
export function makePdf(text) {
  const content = `BT /F1 24 Tf 72 760 Td (${text.replace(/[\\()]/g, '\\$&')}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(pdf.length);
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  offsets.forEach((offset) => { pdf += `${String(offset).padStart(10, '0')} 00000 n \n`; });
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, 'latin1');
}

// GET of a loopback URL, body as text.
export async function fetchText(url) {
  const reply = await fetch(url);
  if (!reply.ok) throw new Error(`GET ${url}: ${reply.status}`);
  return reply.text();
}

// ---- the program itself in console mode ----

export function programPath() {
  const path = process.env.KESTREL_EXECUTABLE || join(HERE, '../../build/velmo-kestrel');
  accessSync(path, constants.X_OK);
  return path;
}

// `velmo-kestrel --console` on a free port of 127.0.0.1, in a data folder of its own; `run(args)` runs
// the program once more with the same environment (for --allow-site and the like).
export async function startConsole() {
  const home = tempDir('kestrel-console-');
  const port = await freePort();
  const env = { ...process.env, XDG_CONFIG_HOME: home, KESTREL_HOST: '127.0.0.1', KESTREL_PORT: String(port),
    QT_QPA_PLATFORM: 'offscreen' };
  const child = spawn(programPath(), ['--console'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let exited = null;
  const take = (chunk) => {
    if (process.env.KESTREL_TEST_LOG) process.stderr.write(chunk);
    output += chunk;
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  child.on('exit', (code) => { exited = code ?? -1; });
  const program = {
    port,
    home,
    get output() { return output; },
    async waitFor(text, timeoutMs = 30000) {
      const until = Date.now() + timeoutMs;
      while (!output.includes(text)) {
        if (exited !== null || Date.now() > until) {
          throw new Error(`velmo-kestrel --console: no "${text}" (${exited !== null ? `exited ${exited}` : 'timed out'}); output:\n${output.slice(-4000)}`);
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    run(args) { return spawnSync(programPath(), args, { env, encoding: 'utf8', timeout: 30000 }); },
    async stop() {
      if (exited === null) {
        child.kill('SIGINT');
        await Promise.race([once(child, 'exit'), new Promise((r) => setTimeout(r, 8000))]);
      }
      rmSync(home, { recursive: true, force: true });
      return exited;
    }
  };
  return program;
}
