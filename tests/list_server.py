# SPDX-License-Identifier: MIT
"""Serves blocklists for the list-tool test on a free 127.0.0.1 port, which
it writes to PORTFILE: GET /NAME answers the file DIR/NAME, as DIR/NAME.how
says (read at each request, so a test changes it between runs):
  (no such file)  200 and the whole file
  404             404 with the file as its body
  cut             200 with the whole file's Content-Length, a third of it,
                  then the connection closed
  slow            200, a byte every half second for up to a minute"""

import http.server
import os
import sys
import time

root, portfile = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path))
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            body, how = b"", "404"
        else:
            try:
                with open(path + ".how") as f:
                    how = f.read().strip()
            except OSError:
                how = ""
        self.send_response(404 if how == "404" else 200)
        self.send_header("Content-Type", "text/plain")
        if how != "slow":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if how == "cut":
            self.wfile.write(body[:len(body) // 3])
            self.wfile.flush()
            self.close_connection = True
        elif how == "slow":
            self.close_connection = True
            for i in range(120):
                self.wfile.write(body[i:i + 1] or b"\n")
                self.wfile.flush()
                time.sleep(0.5)
        else:
            self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(portfile + ".tmp", "w") as f:
    print(server.server_address[1], file=f)
os.rename(portfile + ".tmp", portfile)
server.timeout = 1
deadline = time.time() + 600
while time.time() < deadline:
    server.handle_request()
