/* Velmo Kestrel browser script: connects a page to the print bridge on this computer. */
(function (global) {
  'use strict';

  class VelmoPrint {
    constructor(options) {
      options = options || {};
      this.url = options.url || 'ws://localhost:8765';
      this.ws = null;
      this.pending = [];
    }

    connect() {
      return new Promise((resolve, reject) => {
        const ws = new WebSocket(this.url);
        ws.onopen = () => { this.ws = ws; resolve(this); };
        ws.onerror = () => reject(new Error('Velmo Kestrel не отговаря на ' + this.url));
        ws.onmessage = (event) => {
          let reply;
          try { reply = JSON.parse(event.data); } catch (e) { return; }
          const waiter = this.pending.shift();
          if (waiter) waiter(reply);
        };
        ws.onclose = () => {
          this.ws = null;
          this.pending.splice(0).forEach((w) => w({ status: false, message: 'Connection closed' }));
        };
      });
    }

    request(message) {
      if (!this.ws) return Promise.reject(new Error('Not connected'));
      return new Promise((resolve) => {
        this.pending.push(resolve);
        this.ws.send(JSON.stringify(message));
      });
    }

    printers() { return this.request({ action: 'printers' }); }
  }

  global.VelmoPrint = VelmoPrint;
})(typeof window !== 'undefined' ? window : globalThis);
