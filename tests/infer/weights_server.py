"""HTTP file server on 127.0.0.1 for the model-store tests.

Usage: weights_server.py ROOT LOG [CERT KEY]. Prints the chosen port on the
first line of standard output, appends every requested path to LOG, and serves
ROOT, over TLS with CERT and KEY when given. A request for NAME is answered
with a redirect to the address in NAME.location when that file exists. A file
whose name contains "cut" is announced with twice its length and the
connection is closed after its bytes, like a download cut off half-way; one
whose name contains "stall" is announced the same way and then trickles a byte
every half second; one whose name contains "nolen" is sent without a length;
one whose name contains "drip" is sent without a length at 4 KiB/s; one whose
name contains "hang" is never answered. A request for NAME is answered with
the status in NAME.status when that file exists. A run of eight or more "x" in
a requested name reads as one "x", so that names too long for a file here can
be served. A CONNECT request (a client that takes this server for its proxy)
is refused with status 403.
"""
import functools
import http.server
import os
import re
import sys
import ssl
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(self.server.log_path, "a") as log:
            log.write(self.path + "\n")
        self.path = re.sub("x{8,}", "x", self.path)
        path = self.translate_path(self.path)
        name = os.path.basename(path)
        if "hang" in name:
            while True:
                time.sleep(1)
        if os.path.isfile(path + ".status"):
            with open(path + ".status") as f:
                status = int(f.read())
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.isfile(path + ".location"):
            with open(path + ".location") as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if any(k in name for k in ("cut", "stall", "nolen", "drip")) and os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            if "nolen" not in name and "drip" not in name:
                self.send_header("Content-Length", str(2 * len(body)))
            self.end_headers()
            try:
                piece = 512 if "drip" in name else len(body)
                for at in range(0, len(body), piece):
                    if at > 0:
                        time.sleep(0.125)
                    self.wfile.write(body[at:at + piece])
                    self.wfile.flush()
                while "stall" in name:
                    time.sleep(0.5)
                    self.wfile.write(b"\0")
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        super().do_GET()

    def do_CONNECT(self):
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    root, log_path = sys.argv[1], sys.argv[2]
    http.server.ThreadingHTTPServer.daemon_threads = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    server.log_path = log_path
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
