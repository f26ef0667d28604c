#!/usr/bin/python3
"""A throw-away FTP server on loopback for the tests (pyftpdlib).

Serves --root to two users (see FtpServer.h for their names and passwords):
a read-write one and a read-only one. Listens on 127.0.0.1 at --port (0 picks
a free port), prints the port on a line of its own once it accepts
connections, and logs to standard error.

It stops when its standard input closes, so a test program that dies
without cleaning up does not leave it behind, and after --lifetime seconds
whatever happens.
"""

import argparse
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

WRITER = ("writer", "writer-secret")
READER = ("reader", "reader-secret")


def _HandshakingDataHandler():
    from pyftpdlib.handlers import TLS_DTPHandler

    class DataHandler(TLS_DTPHandler):
        # pyftpdlib 1.5.7 calls a data connection unreadable until its
        # transfer command arrives, and drops it when a client (curl) starts
        # the TLS handshake first; while the handshake runs it must be read.
        def readable(self):
            return self._ssl_accepting or super().readable()

    return DataHandler


def stop_when_stdin_closes():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=900.0)
    parser.add_argument("--tls-cert", help="PEM with certificate and key: require AUTH TLS")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(WRITER[0], WRITER[1], args.root, perm="elradfmwMT")
    authorizer.add_user(READER[0], READER[1], args.root, perm="elr")

    handler = FTPHandler
    if args.tls_cert:
        from pyftpdlib.handlers import TLS_FTPHandler
        handler = TLS_FTPHandler
        handler.certfile = args.tls_cert
        # Refuse logins and transfers in the clear, so a client that gets
        # through has really used TLS for both.
        handler.tls_control_required = True
        handler.tls_data_required = True
        handler.dtp_handler = _HandshakingDataHandler()
    handler.authorizer = authorizer
    handler.banner = "lockvane test server"
    # Replies to a wrong password come at once; the tests need no delay.
    handler.auth_failed_timeout = 0

    server = FTPServer(("127.0.0.1", args.port), handler)
    port = server.socket.getsockname()[1]

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
