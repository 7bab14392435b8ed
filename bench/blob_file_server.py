#!/usr/bin/env python3
"""The baseline of bench/run_service.sh: a trivial loopback file server that streams PUT bodies into files
and GET answers out of them, 1 MiB at a time. Prints "listening on 127.0.0.1:PORT" once it listens.

    blob_file_server.py FOLDER
"""
import http.server
import os
import shutil
import sys

CHUNK = 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _path(self):
        return os.path.join(self.server.folder, os.path.basename(self.path.split("?")[0]) or "blob")

    def do_PUT(self):
        remaining = int(self.headers.get("Content-Length", "0"))
        with open(self._path(), "wb") as out:
            while remaining > 0:
                data = self.rfile.read(min(CHUNK, remaining))
                if not data:
                    break
                out.write(data)
                remaining -= len(data)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        path = self._path()
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as source:
            shutil.copyfileobj(source, self.wfile, CHUNK)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.folder = sys.argv[1]
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
