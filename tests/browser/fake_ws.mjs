// A scripted WebSocket peer on a loopback port (RFC 6455: opening handshake section 4.2, framing
// section 5.2, closing section 5.5.1), for checking what velmo-print.js sends and how it reacts to the
// server's messages before the real server is in the picture.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export class FakeConnection {
  constructor(socket, request) {
    this.socket = socket;
    this.origin = request.headers.origin || '';
    this.path = request.url;
    this.received = [];   // parsed JSON messages, in order
    this.closed = false;
    this._buffer = Buffer.alloc(0);
    this._waiters = [];
    socket.on('data', (chunk) => this._read(chunk));
    socket.on('close', () => { this.closed = true; this._wake(); });
    socket.on('error', () => {});
  }

  send(value) {
    if (this.closed) return;
    this._frame(0x1, Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)));
  }

  close(code, reason) {
    if (this.closed) return;
    const text = Buffer.from(reason || '');
    const body = Buffer.alloc(2 + text.length);
    body.writeUInt16BE(code, 0);
    text.copy(body, 2);
    this._frame(0x8, body);
    this.socket.end();
  }

  // The next message the client sent that satisfies `test` (default: any), waiting for it.
  async next(test = () => true, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const index = this.received.findIndex(test);
      if (index >= 0) return this.received.splice(index, 1)[0];
      if (this.closed) throw new Error('connection closed while waiting for a message');
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no such message from the client');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this._waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }

  _wake() { this._waiters.splice(0).forEach((w) => w()); }

  _frame(opcode, payload) {
    let head;
    if (payload.length < 126) {
      head = Buffer.from([0x80 | opcode, payload.length]);
    } else if (payload.length < 65536) {
      head = Buffer.alloc(4);
      head[0] = 0x80 | opcode; head[1] = 126; head.writeUInt16BE(payload.length, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x80 | opcode; head[1] = 127; head.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    this.socket.write(Buffer.concat([head, payload]));
  }

  _read(chunk) {
    this._buffer = Buffer.concat([this._buffer, chunk]);
    for (;;) {
      const b = this._buffer;
      if (b.length < 2) return;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let offset = 2;
      if (length === 126) { if (b.length < 4) return; length = b.readUInt16BE(2); offset = 4; }
      else if (length === 127) { if (b.length < 10) return; length = Number(b.readBigUInt64BE(2)); offset = 10; }
      const maskAt = offset;
      if (masked) offset += 4;
      if (b.length < offset + length) return;
      const payload = Buffer.from(b.subarray(offset, offset + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= b[maskAt + (i % 4)];
      this._buffer = b.subarray(offset + length);
      if (opcode === 0x1 || opcode === 0x2) {
        this.received.push(JSON.parse(payload.toString('utf8')));
        this._wake();
      } else if (opcode === 0x8) {
        if (!this.closed) this._frame(0x8, payload.subarray(0, 2));
        this.socket.end();
      } else if (opcode === 0x9) {
        this._frame(0xa, payload);
      }
    }
  }
}

// Listens on 127.0.0.1 (port 0: the system's pick); onConnection(connection) runs for every client.
// `pages` maps paths to [content type, body] answered to plain GET requests, as the program serves its
// page files.
export async function startFakeServer(onConnection, port = 0, pages = {}) {
  const connections = [];
  const server = createServer((req, res) => {
    const page = pages[req.url.split('?')[0]];
    if (!page) {
      res.writeHead(404);
      return res.end('Not found');
    }
    res.writeHead(200, { 'content-type': page[0] });
    res.end(page[1]);
  });
  server.on('upgrade', (request, socket) => {
    const key = request.headers['sec-websocket-key'];
    const accept = createHash('sha1').update(key + GUID).digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const connection = new FakeConnection(socket, request);
    connections.push(connection);
    onConnection(connection);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    connections,
    async stop() {
      connections.forEach((c) => c.socket.destroy());
      await new Promise((resolve) => server.close(resolve));
    }
  };
}
