#!/usr/bin/env python3
"""A site's page as the server meets it: one WebSocket connection with an Origin header, a few JSON
requests, the replies printed one per line. Standard library only (RFC 6455 client framing).

    ws_site.py PORT ORIGIN REQUEST_JSON...   (each request waits for its reply)
    ws_site.py --token=KEY PORT - REQUEST_JSON...   (a local program: no Origin, the key in the address)
Exit code 0 when every reply came, 3 when the server closed or refused the connection.
"""
import base64
import json
import os
import socket
import struct
import sys


def handshake(port, origin, token=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=240)
    key = base64.b64encode(os.urandom(16)).decode()
    target = f"/?token={token}" if token else "/"
    origin_line = "" if origin == "-" else f"Origin: {origin}\r\n"
    s.sendall((f"GET {target} HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{origin_line}\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            sys.exit(3)
        head += chunk
    if b" 101 " not in head.split(b"\r\n")[0]:
        sys.exit(3)
    return s


def send_text(s, text):
    data = text.encode()
    mask = os.urandom(4)
    n = len(data)
    header = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                              bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                              bytes([0x80 | 127]) + struct.pack(">Q", n))
    s.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            sys.exit(3)
        out += chunk
    return out


def recv_text(s):
    while True:
        b1, b2 = recv_exact(s, 2)
        n = b2 & 0x7F
        if n == 126:
            n = struct.unpack(">H", recv_exact(s, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", recv_exact(s, 8))[0]
        payload = recv_exact(s, n)
        op = b1 & 0x0F
        if op == 0x8:
            sys.exit(3)
        if op == 0x9:  # ping: answer as a browser does
            s.sendall(bytes([0x8A, 0x80 | len(payload)]) + b"\0\0\0\0" + payload)
            continue
        if op == 0x1:
            return payload.decode()


def main():
    args = sys.argv[1:]
    token = args.pop(0)[len("--token="):] if args and args[0].startswith("--token=") else None
    port, origin, requests = int(args[0]), args[1], args[2:]
    s = handshake(port, origin, token)
    for i, text in enumerate(requests):
        request = json.loads(text)
        request["request_id"] = f"r{i}"
        send_text(s, json.dumps(request))
        while True:
            reply = json.loads(recv_text(s))
            if reply.get("request_id") == f"r{i}":
                print(json.dumps(reply, ensure_ascii=False), flush=True)
                break


if __name__ == "__main__":
    main()
