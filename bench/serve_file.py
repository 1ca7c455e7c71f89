#!/usr/bin/env python3
"""A local server for the benchmarks: answers every POST with one file, read once into memory.

usage: serve_file.py PORT FILE   (PORT 0 picks a free port; the chosen port is printed first)
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The answer leaves in one write, without waiting for acknowledgements of small segments.
    disable_nagle_algorithm = True
    body = b""

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def main():
    with open(sys.argv[2], "rb") as f:
        Handler.body = f.read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
