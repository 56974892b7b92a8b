#!/usr/bin/env python3
"""A release service on loopback, as the program's updater meets it (docs/update-offers.md).
Standard library only; signing uses the openssl command.

    release_service.py serve DIR PORT_FILE
        Listens on a free loopback port, written to PORT_FILE once it listens. GET
        /kestrel_linux/latest.json answers DIR/latest.json as it is at that moment (the session
        changes it between questions); GET /files/NAME answers DIR/files/NAME. Each request is
        appended to DIR/requests.log as "METHOD PATH USER-AGENT".
    release_service.py offer KEY.pem FILE VERSION DOWNLOAD_URL
        Writes the answer to stdout: an offer of VERSION whose sha256, size and Ed25519
        signature (over the signed release message, with KEY.pem) are those of FILE, to be fetched
        from DOWNLOAD_URL (which may serve other bytes, or name another host).
"""
import hashlib
import http.server
import json
import os
import subprocess
import sys
import tempfile
import base64

PRODUCT = "kestrel_linux"


def offer(key, path, version, url):
    data = open(path, "rb").read()
    digest = hashlib.sha256(data).hexdigest()
    message = "\n".join(["velmo-release-v1", PRODUCT, version, digest, str(len(data))])
    with tempfile.NamedTemporaryFile() as m:
        m.write(message.encode())
        m.flush()
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", m.name],
                                   check=True, capture_output=True).stdout
    answer = {"offer": {"version": version, "download_url": url, "sha256": digest, "size": len(data),
                        "signature": base64.b64encode(signature).decode(), "signed_message_version": "v1",
                        "changelog": f"Версия {version} за проверката на обновяването"}}
    print(json.dumps(answer, ensure_ascii=False))


def serve(folder, port_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(os.path.join(folder, "requests.log"), "a") as log:
                log.write(f"GET {self.path} {self.headers.get('User-Agent', '')}\n")
            if self.path == f"/{PRODUCT}/latest.json":
                path, kind = os.path.join(folder, "latest.json"), "application/json"
            elif self.path.startswith("/files/") and "/" not in self.path[len("/files/"):]:
                path, kind = os.path.join(folder, "files", self.path[len("/files/"):]), "application/octet-stream"
            else:
                path = None
            try:
                body = open(path, "rb").read() if path else None
            except OSError:
                body = None
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve(*sys.argv[2:4])
    elif sys.argv[1:2] == ["offer"]:
        offer(*sys.argv[2:6])
    else:
        sys.exit(__doc__)
