#!/usr/bin/env python3
"""post_check.py <wine> <post.exe>: runs post.exe under Wine against an HTTP
server on the Linux side of 127.0.0.1 (Wine's processes share the loopback
interface) and checks what crossed: the body arrived, the answer came back,
and post.exe saw one new connection through libcurl's connection hook."""
import http.server
import subprocess
import sys
import threading

received = []
REPLY = b"the linux side got it"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        received.append((self.path, self.rfile.read(length)))
        self.send_response(200)
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def log_message(self, *args):
        pass


def main():
    wine, exe = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        run = subprocess.run([wine, exe, f"http://127.0.0.1:{server.server_port}/smoke"],
                             capture_output=True, text=True, timeout=90)
    finally:
        server.shutdown()
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)

    failures = []
    if run.returncode != 0:
        failures.append(f"post.exe exited with {run.returncode}")
    if received != [("/smoke", b"posted from wine")]:
        failures.append(f"the server received {received!r}")
    for text in ("connection hook fired 1 time(s)", "answer: " + REPLY.decode()):
        if text not in run.stdout:
            failures.append(f"post.exe did not print {text!r}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
