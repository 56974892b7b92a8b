/*
 * velmo-print.js — lets a web page print on the printers of this computer through Velmo Kestrel.
 *
 *   <script src="/js/velmo-print.js"></script>      (a copy on the site's own server: see below)
 *   <script>
 *     const tp = new VelmoPrint({ port: 8765 });
 *     const printers = await tp.printers();
 *     const reply = await tp.print({ url: 'https://shop.example/invoice/123.pdf', copies: 2 });
 *   </script>
 *
 * Host a copy of this file on the site itself (or import velmo-print.mjs, the module form beside it):
 * loaded from http://localhost:8765/ it is missing exactly when the program is not running or the
 * browser keeps the page away from this computer, and then none of its notices can appear. The full
 * reference is docs/sites.md, also served at http://localhost:8765/sites.md.
 *
 * The object connects by itself to ws://localhost:{port} and keeps the connection, reconnecting when
 * the program restarts. While the program asks the user to approve the site it shows the verification
 * code; when the program is not running it shows a notice with a download button; when the browser
 * keeps the page from reaching programs on this computer (local network access) it says so.
 *
 * Options of the constructor:
 *   port         the local server's port (8765)
 *   ui           false: show no notices (listen to the 'status' event instead)
 *   downloadUrl  where the download button leads
 *   autoConnect  false: connect on the first call instead of at once
 *   onStatus     function (status) called on every change of the connection state
 *
 * Calls (each returns a Promise):
 *   print(options)   one print request; settles with the server's reply (by default when the job has
 *                    been sent to the printer). Rejects with a VelmoPrintError whose `reply` is the
 *                    server's reply when the job was refused or failed.
 *   printers()       the printers: { id, name, is_default, info, ready, status, problems, ... }
 *   printerStatus(printer), job(jobId), cancel(jobId), jobs(limit), ping(), connect(), close()
 *   subscribe({ jobs, printers })  also receive the events of every job of this site (other tabs'
 *                    too) and of printer status changes; kept across reconnections
 *
 * Every print carries an idempotency key (options.key, or one made here). When the connection drops
 * before the answer, the object reconnects and asks again with the same key: the server answers with the
 * job it already has, so the promise settles with the job's real outcome and nothing prints twice.
 *
 * Events (addEventListener): 'status' (detail: the status record), 'job' (detail: a job record),
 * 'printer' (detail: a printer record), 'pairing' (detail: { state, code, message }).
 *
 * Status record: { state, message, code?, permission?, orNotRunning? } with state one of
 *   connecting, pairing, ready, not_running, blocked, denied, file_page, closed; orNotRunning is true
 *   when `blocked` may as well mean that the program is not running (a page of this computer).
 *
 * Plain JavaScript, no dependencies.
 */
(function (global) {
  'use strict';

  var DEFAULT_PORT = 8765;
  var DOWNLOAD_URL = 'https://velmo.example/kestrel/';
  var RETRY_MIN_MS = 1000;
  var RETRY_MAX_MS = 15000;
  var RESEND_WAIT_MS = 60000;  // how long a print whose answer was lost waits for the connection to return
  var NOTICE_ID = 'velmo-print-notice';

  var TEXT = {
    title: 'Velmo Kestrel',
    connecting: 'Свързване с Velmo Kestrel…',
    ready: 'Свързано с Velmo Kestrel',
    notRunning: 'Velmo Kestrel — програмата не е стартирана',
    notRunningText: 'За да печата този сайт, на компютъра трябва да работи Velmo Kestrel. ' +
      'Стартирайте програмата или я изтеглете и инсталирайте.',
    insecureText: 'Ако програмата вече работи, браузърът вероятно спира връзката, защото страницата ' +
      'не е отворена през HTTPS. Отворете сайта с https://.',
    blockedTitle: 'Браузърът спира достъпа до Velmo Kestrel',
    blockedText: 'Браузърът не позволява на този сайт да достъпва програми на този компютър ' +
      '(достъп до локалната мрежа). Натиснете иконата вляво от адреса, разрешете „Локална мрежа“ ' +
      '(Local network access) за този сайт и опитайте пак.',
    askTitle: 'Браузърът пита за достъп до локалната мрежа',
    askText: 'Браузърът пита дали този сайт може да достъпва устройства в локалната мрежа. ' +
      'Изберете „Разреши“ (Allow) в прозорчето на браузъра — иначе сайтът не може да печата. ' +
      'Ако прозорчето не се вижда, натиснете иконата вляво от адреса.',
    askOrNotRunning: 'Ако пък Velmo Kestrel не е стартирана на този компютър, стартирайте я или я изтеглете.',
    pairingTitle: 'Потвърдете достъпа в Velmo Kestrel',
    pairingCode: 'Код за проверка:',
    pairingText: 'В Velmo Kestrel се отвори прозорец „Сайт иска да печата на този компютър“ със същия ' +
      'код. Сравнете кода и разрешете достъпа там.',
    deniedTitle: 'Velmo Kestrel отказа достъп',
    deniedText: 'Този сайт няма достъп до принтерите. Разрешете го в Velmo Kestrel: ' +
      'Настройки → Достъп на сайтове, и опитайте пак.',
    deniedConsole: 'Ако програмата работи без прозорци (конзолен режим), допуснете сайта с командата:',
    filePage: 'Страницата е отворена като файл',
    filePageText: 'Velmo Kestrel не приема страници, отворени направо от файл. ' +
      'Отворете страницата през http:// или https://.',
    lost: 'Връзката с Velmo Kestrel прекъсна',
    tooBig: 'Документът е твърде голям за изпращане (над 48 MB)',
    download: 'Изтегли Velmo Kestrel',
    retry: 'Опитай пак',
    close: 'Затвори'
  };

  // A refused or failed request; `reply` holds the server's answer when there is one.
  class VelmoPrintError extends Error {
    constructor(message, reply, state) {
      super(message);
      this.name = 'VelmoPrintError';
      this.reply = reply || null;
      this.job = (reply && reply.job) || null;
      this.jobId = reply && reply.job_id !== undefined ? reply.job_id : null;
      this.state = state || null;
    }
  }

  // The error with the number of the job it is about, when the job's events told it.
  function withJob(error, jobId) {
    if (error instanceof VelmoPrintError && error.jobId === null && jobId !== null) error.jobId = jobId;
    return error;
  }

  // An idempotency key for one print: random, so two prints never share one by chance.
  function newKey() {
    var c = global.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    var bytes = new Uint8Array(16);
    if (c && c.getRandomValues) c.getRandomValues(bytes);
    else for (var i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
    return Array.from(bytes, (b) => (b < 16 ? '0' : '') + b.toString(16)).join('');
  }

  // ---- data to base64 ------------------------------------------------------------------------------

  function bytesToBase64(bytes) {
    var chunks = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      chunks.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return global.btoa(chunks.join(''));
  }

  function isBinary(value) {
    return (typeof Blob !== 'undefined' && value instanceof Blob) ||
      value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // { base64, type, name } of a Blob, File, ArrayBuffer, typed array, data: URL or base64 text.
  async function encodeData(value) {
    if (typeof value === 'string') {
      var match = /^data:([^;,]*)((?:;[^;,]*)*),(.*)$/s.exec(value);
      if (!match) return { base64: value.replace(/\s+/g, ''), type: '', name: '' };
      var isBase64 = /;base64/i.test(match[2]);
      var body = isBase64 ? match[3].replace(/\s+/g, '')
        : bytesToBase64(new TextEncoder().encode(decodeURIComponent(match[3])));
      return { base64: body, type: match[1] || '', name: '' };
    }
    if (typeof Blob !== 'undefined' && value instanceof Blob) {
      var buffer = await value.arrayBuffer();
      return { base64: bytesToBase64(new Uint8Array(buffer)), type: value.type || '', name: value.name || '' };
    }
    if (value instanceof ArrayBuffer) return { base64: bytesToBase64(new Uint8Array(value)), type: '', name: '' };
    if (ArrayBuffer.isView(value)) {
      var view = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
      return { base64: bytesToBase64(view), type: '', name: '' };
    }
    throw new TypeError('VelmoPrint: data must be a Blob, File, ArrayBuffer or base64 text');
  }

  // Options passed to the server as they are (the server checks them).
  var PASSED = ['url', 'raw_base64', 'type', 'content_type', 'headers', 'title', 'engine', 'wait',
    'orientation', 'print_orientation', 'copies', 'scale', 'paper', 'pages', 'margins_mm', 'duplex',
    'color', 'encoding'];

  // ---- the notice ----------------------------------------------------------------------------------

  class Notice {
    constructor(owner) {
      this.owner = owner;
      this.host = null;
      this.dismissed = null;
    }

    show(state, parts) {
      if (typeof document === 'undefined') return;
      // A notice the user closed stays closed while the state it told of lasts (retries repeat it).
      if (state === this.dismissed) return;
      this.dismissed = null;
      if (!document.body) {
        document.addEventListener('DOMContentLoaded', () => this.show(state, parts), { once: true });
        return;
      }
      if (!this.host) {
        this.host = document.createElement('div');
        this.host.id = NOTICE_ID;
        this.root = this.host.attachShadow ? this.host.attachShadow({ mode: 'open' }) : this.host;
        document.body.appendChild(this.host);
      }
      this.host.setAttribute('data-state', state);
      var root = this.root;
      while (root.firstChild) root.removeChild(root.firstChild);
      var style = document.createElement('style');
      style.textContent =
        '.box{position:fixed;right:16px;bottom:16px;z-index:2147483647;max-width:360px;' +
        'font:14px/1.45 system-ui,sans-serif;color:#1d2330;background:#fff;border:1px solid #c9cfdb;' +
        'border-left:4px solid #2f6fdb;border-radius:6px;box-shadow:0 4px 18px rgba(0,0,0,.18);padding:12px 14px}' +
        '.box.warn{border-left-color:#d98a00}.box.error{border-left-color:#c62828}' +
        '.title{font-weight:600;margin:0 22px 6px 0}.text{margin:0 0 8px}' +
        '.code{font-size:26px;font-weight:700;letter-spacing:6px;margin:4px 0 8px}' +
        '.buttons{display:flex;gap:8px;flex-wrap:wrap}' +
        'button{font:inherit;padding:5px 10px;border-radius:4px;border:1px solid #9aa4b8;background:#f3f5f9;cursor:pointer}' +
        'button.primary{background:#2f6fdb;border-color:#2f6fdb;color:#fff}' +
        '.x{position:absolute;top:6px;right:8px;border:0;background:none;font-size:18px;padding:0 4px}';
      root.appendChild(style);
      var box = document.createElement('div');
      box.className = 'box ' + (parts.tone || '');
      box.setAttribute('role', parts.tone === 'error' || parts.tone === 'warn' ? 'alert' : 'status');
      var x = document.createElement('button');
      x.className = 'x';
      x.setAttribute('aria-label', TEXT.close);
      x.textContent = '×';
      x.onclick = () => {
        this.hide();
        this.dismissed = state;
      };
      box.appendChild(x);
      var title = document.createElement('p');
      title.className = 'title';
      title.textContent = parts.title;
      box.appendChild(title);
      if (parts.code !== undefined) {
        var label = document.createElement('p');
        label.className = 'text';
        label.textContent = TEXT.pairingCode;
        box.appendChild(label);
        var code = document.createElement('p');
        code.className = 'code';
        code.textContent = parts.code;
        box.appendChild(code);
      }
      (parts.texts || []).forEach((text) => {
        var p = document.createElement('p');
        p.className = 'text';
        p.textContent = text;
        box.appendChild(p);
      });
      var buttons = document.createElement('div');
      buttons.className = 'buttons';
      (parts.buttons || []).forEach((b) => {
        var button = document.createElement('button');
        button.onclick = b.href ? () => global.open(b.href, '_blank', 'noopener') : b.onclick;
        button.className = b.primary ? 'primary' : '';
        button.setAttribute('data-action', b.action);
        button.textContent = b.label;
        buttons.appendChild(button);
      });
      box.appendChild(buttons);
      root.appendChild(box);
    }

    hide() {
      this.dismissed = null;
      if (this.host && this.host.parentNode) this.host.parentNode.removeChild(this.host);
      this.host = null;
    }
  }

  // ---- the client ----------------------------------------------------------------------------------

  class VelmoPrint extends EventTarget {
    constructor(options) {
      super();
      options = options || {};
      this.port = Number(options.port) || DEFAULT_PORT;
      this.url = 'ws://localhost:' + this.port;
      this.downloadUrl = options.downloadUrl || DOWNLOAD_URL;
      this.onStatus = typeof options.onStatus === 'function' ? options.onStatus : null;
      this.status = { state: 'connecting', message: TEXT.connecting };
      this.info = null;               // the server's `ping` reply once connected
      this._ui = options.ui !== false;
      this._notice = new Notice(this);
      this._ws = null;
      this._ready = false;
      this._connecting = null;        // { promise, resolve, reject } of the attempt under way
      this._pending = [];             // requests in the order sent: the server answers in that order
      this._jobs = new Map();         // job id → onProgress (or null) of a print of this connection
      this._seq = 0;
      this._retryMs = RETRY_MIN_MS;
      this._retryTimer = null;
      this._closed = false;
      this._printers = null;
      this._watchingPermission = false;
      this._subscriptions = { jobs: false, printers: false };
      this._resendWaitMs = Number(options.resendWaitMs) || RESEND_WAIT_MS;
      if (options.autoConnect !== false) {
        Promise.resolve().then(() => this.connect()).catch(() => {});
      }
    }

    // Resolves once the server has admitted the page (after pairing, when it asks the user).
    connect() {
      if (this._ready) return Promise.resolve(this);
      this._closed = false;
      if (this._connecting) return this._connecting.promise;
      var attempt = {};
      attempt.promise = new Promise((resolve, reject) => {
        attempt.resolve = resolve;
        attempt.reject = reject;
      });
      this._connecting = attempt;
      clearTimeout(this._retryTimer);
      this._retryTimer = null;
      if (this._isFilePage()) {
        this._fail('file_page', TEXT.filePage);
        return attempt.promise;
      }
      this._open();
      return attempt.promise;
    }

    // Stops reconnecting and closes the connection.
    close() {
      this._closed = true;
      clearTimeout(this._retryTimer);
      if (this._ws) this._ws.close(1000);
      this._rejectAttempt('closed', TEXT.lost);
      this._notice.hide();
    }

    ping() { return this._call({ action: 'ping' }); }

    async printers() {
      var reply = await this._call({ action: 'list_printers' });
      this._printers = reply.printers || [];
      return this._printers;
    }

    async printerStatus(printer) {
      var request = { action: 'printer_status' };
      if (printer !== undefined && printer !== null && printer !== '') Object.assign(request, this._printerFields(printer));
      return (await this._call(request)).printer;
    }

    async job(jobId) { return (await this._call({ action: 'job_status', job_id: jobId })).job; }

    // True when the job was cancelled, false when it was too late.
    async cancel(jobId) {
      var reply = await this._request({ action: 'cancel', job_id: jobId });
      if (!reply.status && reply.message !== 'Too late to cancel') throw new VelmoPrintError(reply.message, reply);
      return reply.status;
    }

    async jobs(limit) {
      var request = { action: 'jobs' };
      if (limit !== undefined) request.limit = limit;
      return (await this._call(request)).jobs;
    }

    async print(options) {
      options = options || {};
      var request = { action: 'print' };
      PASSED.forEach((key) => {
        if (options[key] !== undefined && options[key] !== null) request[key] = options[key];
      });
      if (options.printer !== undefined && options.printer !== null && options.printer !== '') {
        Object.assign(request, this._printerFields(options.printer));
      }
      if (options.raw !== undefined && options.raw !== null) {
        if (isBinary(options.raw)) request.raw_base64 = (await encodeData(options.raw)).base64;
        else request.raw = String(options.raw);
      }
      if (options.data !== undefined && options.data !== null) {
        var encoded = await encodeData(options.data);
        request.data = encoded.base64;
        if (request.content_type === undefined && encoded.type) request.content_type = encoded.type;
        if (request.title === undefined && encoded.name) request.title = encoded.name;
      }
      var onProgress = typeof options.onProgress === 'function' ? options.onProgress : null;
      request.key = options.key !== undefined && options.key !== null && options.key !== '' ? String(options.key) : newKey();
      var reply = await this._printOnce(request, onProgress);
      if (reply.job_id !== undefined && reply.job_id !== null) {
        // Keep the job known until its final event, so its later events are not taken for a new one.
        if (reply.job && reply.job.final) this._jobs.delete(reply.job_id);
        else if (!this._jobs.has(reply.job_id)) this._jobs.set(reply.job_id, onProgress);
      }
      if (!reply.status) throw new VelmoPrintError(reply.message || 'Print failed', reply);
      return reply;
    }

    // Turns site-wide events on or off: { jobs: true } every job of this site, { printers: true } printer
    // status changes. Settles with { jobs, printers } as the server now has them.
    async subscribe(kinds) {
      kinds = kinds || {};
      ['jobs', 'printers'].forEach((k) => {
        if (typeof kinds[k] === 'boolean') this._subscriptions[k] = kinds[k];
      });
      var reply = await this._call(Object.assign({ action: 'subscribe' }, this._subscriptions));
      return { jobs: reply.jobs, printers: reply.printers };
    }

    // ---- inside ----

    // Sends a print and, when the connection drops before its answer, reconnects and asks again with the
    // same key until the answer comes or the connection stays away longer than resendWaitMs.
    async _printOnce(request, onProgress) {
      var jobId = null;
      var track = (job) => {
        jobId = job.id;
        if (onProgress) onProgress(job);
      };
      for (;;) {
        try {
          return await this._request(request, { print: true, onProgress: track });
        } catch (e) {
          if (!(e instanceof VelmoPrintError) || e.state !== 'closed' || this._closed) throw withJob(e, jobId);
          try {
            await this._whenReady(this._resendWaitMs);
          } catch (gone) {
            throw withJob(gone, jobId);
          }
        }
      }
    }

    // Resolves once the connection is ready again; rejects when it is not within `ms`, or when it is
    // refused or closed on purpose.
    _whenReady(ms) {
      if (this._ready) return Promise.resolve();
      return new Promise((resolve, reject) => {
        var done = (error) => {
          clearTimeout(timer);
          this.removeEventListener('status', onStatus);
          if (error) reject(error);
          else resolve();
        };
        var onStatus = (event) => {
          var state = event.detail.state;
          if (state === 'ready') done();
          else if (state === 'denied' || state === 'file_page' || this._closed) done(new VelmoPrintError(event.detail.message, null, state));
        };
        var timer = setTimeout(() => done(new VelmoPrintError(TEXT.lost, null, 'closed')), ms);
        this.addEventListener('status', onStatus);
        if (!this._connecting && !this._retryTimer) this.connect().catch(() => {});
      });
    }

    _isLoopbackPage() {
      if (typeof location === 'undefined') return true;
      var host = location.hostname.replace(/^\[|\]$/g, '');
      return host === 'localhost' || /\.localhost$/.test(host) || /^127\./.test(host) || host === '::1';
    }

    _isSecure() { return global.isSecureContext !== false; }

    _isFilePage() {
      return typeof location !== 'undefined' && (location.protocol === 'file:' || location.origin === 'null');
    }

    // A printer is named by its name, or by its id (printer_0, …) as `printers()` gives them.
    _printerFields(printer) {
      var text = String(printer);
      var list = this._printers || [];
      if (list.some((p) => p.name === text)) return { printer_name: text };
      if (list.some((p) => p.id === text) || /^printer_\d+$/.test(text)) return { printer_id: text };
      return { printer_name: text };
    }

    // A request whose failed reply (status false) rejects.
    async _call(message) {
      var reply = await this._request(message);
      if (!reply.status) throw new VelmoPrintError(reply.message || 'Request failed', reply);
      return reply;
    }

    async _request(message, extra) {
      await this.connect();
      return this._send(message, extra);
    }

    _send(message, extra) {
      var ws = this._ws;
      if (!ws || ws.readyState !== 1) return Promise.reject(new VelmoPrintError(TEXT.lost, null, 'closed'));
      var id = 'vp' + (++this._seq);
      message = Object.assign({}, message, { request_id: id });
      return new Promise((resolve, reject) => {
        this._pending.push(Object.assign({ id: id, resolve: resolve, reject: reject, jobId: null }, extra || {}));
        try {
          ws.send(JSON.stringify(message));
        } catch (e) {
          this._pending = this._pending.filter((p) => p.id !== id);
          reject(new VelmoPrintError(TEXT.lost, null, 'closed'));
        }
      });
    }

    _open() {
      var ws;
      try {
        ws = new WebSocket(this.url);
      } catch (e) {
        this._afterFailure(false, null);
        return;
      }
      this._ws = ws;
      var opened = false;
      this._setStatus({ state: 'connecting', message: TEXT.connecting }, false);
      ws.onopen = () => {
        opened = true;
        // The server reads no message before it has admitted the page: the answer to this ping
        // means admitted, whether at once or after the user approved.
        this._send({ action: 'ping' }).then((reply) => {
          this.info = reply;
          this._ready = true;
          this._retryMs = RETRY_MIN_MS;
          this._setStatus({ state: 'ready', message: TEXT.ready }, false);
          this._notice.hide();
          var attempt = this._connecting;
          this._connecting = null;
          if (attempt) attempt.resolve(this);
          // Subscriptions belong to a connection: a new one asks for them again.
          if (this._subscriptions.jobs || this._subscriptions.printers) {
            this._send(Object.assign({ action: 'subscribe' }, this._subscriptions)).catch(() => {});
          }
        }, () => {});
      };
      ws.onmessage = (event) => this._onMessage(event.data);
      ws.onerror = () => {};
      ws.onclose = (event) => {
        if (this._ws === ws) this._ws = null;
        this._afterClose(opened, event);
      };
    }

    _onMessage(text) {
      var message;
      try {
        message = JSON.parse(typeof text === 'string' ? text : '');
      } catch (e) {
        return;
      }
      if (!message || typeof message !== 'object') return;
      if (message.event === 'pairing') return this._onPairing(message);
      if (message.event === 'job' && message.site) return this._dispatch('job', message.job);
      if (message.event === 'job') return this._onJob(message.job);
      if (message.event === 'printer') return this._dispatch('printer', message.printer);
      if (message.event) return;
      var index = 0;
      if ('request_id' in message) {
        index = this._pending.findIndex((p) => p.id === message.request_id);
        if (index < 0) return;
      }
      var entry = this._pending.splice(index, 1)[0];
      if (entry) entry.resolve(message);
    }

    _onPairing(message) {
      this._dispatch('pairing', message);
      if (message.state === 'pending') {
        this._setStatus({ state: 'pairing', message: message.message || TEXT.pairingTitle, code: message.code }, true);
      } else if (message.state === 'approved') {
        this._setStatus({ state: 'connecting', message: TEXT.connecting }, false);
        this._notice.hide();
      }
      // `denied` is followed by the server closing the connection (policy violation).
    }

    _onJob(job) {
      if (!job || job.id === undefined) return;
      var listener = this._jobs.get(job.id) || null;
      if (!this._jobs.has(job.id)) {
        // Events of a job come before the reply that names it; requests are answered in order, so a
        // new job belongs to the print request at the head of the line.
        var head = this._pending[0];
        if (head && head.print && head.jobId === null) {
          head.jobId = job.id;
          listener = head.onProgress || null;
          this._jobs.set(job.id, listener);
        }
      }
      this._dispatch('job', job);
      if (job.final) this._jobs.delete(job.id);
      if (listener) {
        try {
          listener(job);
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    }

    _afterClose(opened, event) {
      var wasReady = this._ready;
      this._ready = false;
      var tooBig = event && event.code === 1009;
      this._jobs.clear();  // events follow a job only on the connection that sent it
      var pending = this._pending.splice(0);
      pending.forEach((p) => p.reject(new VelmoPrintError(tooBig ? TEXT.tooBig : TEXT.lost, null, tooBig ? 'too_big' : 'closed')));
      if (this._closed) return;
      if (event && event.code === 1008) {
        // Refused by the program: its user decides; ask again only when the page asks.
        this._fail('denied', TEXT.deniedTitle);
        return;
      }
      if (opened && wasReady) {
        this._setStatus({ state: 'closed', message: TEXT.lost }, false);
        this._rejectAttempt('closed', TEXT.lost);
        this._scheduleRetry(RETRY_MIN_MS);
        return;
      }
      this._afterFailure(opened, event);
    }

    // The socket never got through: the program is not running, or the browser keeps the page away.
    // An insecure page cannot be granted access at all; for a secure one the browser's permission
    // tells (while it is still 'prompt', a closed port and a blocked connection look the same, so that
    // notice names both). A page of this computer is normally not gated, so there only a denied
    // permission counts, and its notice names both causes too: the browser may treat the page's
    // address as public (a policy can), or the program may simply be down.
    async _afterFailure() {
      var permission = this._isSecure() ? await this._networkPermission() : 'unknown';
      if (this._closed || this._ready) return;
      var loopback = this._isLoopbackPage();
      if (permission === 'denied') {
        this._fail('blocked', TEXT.blockedTitle, { permission: permission, orNotRunning: loopback });
      } else if (permission === 'prompt' && !loopback) {
        this._fail('blocked', TEXT.askTitle, { permission: permission });
      } else {
        this._fail('not_running', TEXT.notRunning, { permission: permission });
      }
      this._scheduleRetry();
    }

    // Chromium's Local Network Access: 'granted', 'prompt' or 'denied' for reaching this computer;
    // 'unknown' where the browser has no such permission.
    async _networkPermission() {
      if (typeof navigator === 'undefined' || !navigator.permissions || !navigator.permissions.query) return 'unknown';
      try {
        var status = await navigator.permissions.query({ name: 'loopback-network' });
        if (!this._watchingPermission) {
          this._watchingPermission = true;
          status.addEventListener('change', () => {
            if (status.state === 'granted' && !this._ready && !this._closed) {
              this._retryMs = RETRY_MIN_MS;
              this.connect().catch(() => {});
            } else if (!this._ready && !this._closed && this.status.state === 'blocked') {
              this._afterFailure();
            }
          });
        }
        return status.state;
      } catch (e) {
        return 'unknown';
      }
    }

    _fail(state, message, extra) {
      var status = Object.assign({ state: state, message: message }, extra || {});
      this._setStatus(status, true);
      this._rejectAttempt(state, message);
    }

    _rejectAttempt(state, message) {
      var attempt = this._connecting;
      this._connecting = null;
      if (attempt) attempt.reject(new VelmoPrintError(message, null, state));
    }

    _scheduleRetry(delay) {
      if (this._closed || this._retryTimer) return;
      var wait = delay || this._retryMs;
      this._retryMs = Math.min(this._retryMs * 2, RETRY_MAX_MS);
      this._retryTimer = setTimeout(() => {
        this._retryTimer = null;
        if (!this._ready && !this._closed && !this._connecting) this.connect().catch(() => {});
      }, wait);
    }

    _setStatus(status, notify) {
      this.status = status;
      this._dispatch('status', status);
      if (this.onStatus) {
        try {
          this.onStatus(status);
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
      if (this._ui && notify) this._showNotice(status);
    }

    _showNotice(status) {
      var retry = { label: TEXT.retry, action: 'retry', onclick: () => { this._retryMs = RETRY_MIN_MS; this.connect().catch(() => {}); } };
      var download = { label: TEXT.download, action: 'download', href: this.downloadUrl, primary: true };
      var insecure = !this._isSecure() && !this._isLoopbackPage();
      switch (status.state) {
        case 'pairing':
          this._notice.show('pairing', { title: status.message, code: status.code, texts: [TEXT.pairingText] });
          break;
        case 'not_running':
          this._notice.show('not_running', {
            tone: 'warn', title: TEXT.notRunning,
            texts: insecure ? [TEXT.notRunningText, TEXT.insecureText] : [TEXT.notRunningText],
            buttons: [download, retry]
          });
          break;
        case 'blocked':
          this._notice.show('blocked', {
            tone: 'error', title: status.message,
            texts: status.permission === 'prompt' ? [TEXT.askText, TEXT.askOrNotRunning]
              : status.orNotRunning ? [TEXT.blockedText, TEXT.askOrNotRunning] : [TEXT.blockedText],
            buttons: status.permission === 'prompt' || status.orNotRunning ? [retry, download] : [retry]
          });
          break;
        case 'denied':
          this._notice.show('denied', {
            tone: 'error', title: TEXT.deniedTitle, buttons: [retry],
            texts: typeof location === 'undefined' ? [TEXT.deniedText]
              : [TEXT.deniedText, TEXT.deniedConsole, 'velmo-kestrel --allow-site ' + location.origin]
          });
          break;
        case 'file_page':
          this._notice.show('file_page', { tone: 'error', title: TEXT.filePage, texts: [TEXT.filePageText] });
          break;
      }
    }

    _dispatch(type, detail) {
      try {
        this.dispatchEvent(new CustomEvent(type, { detail: detail }));
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }

  VelmoPrint.Error = VelmoPrintError;
  VelmoPrint.TEXT = TEXT;
  global.VelmoPrint = VelmoPrint;
  global.VelmoPrintError = VelmoPrintError;
})(typeof window !== 'undefined' ? window : globalThis);
