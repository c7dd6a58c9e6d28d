"""The Python application of the bundled-libraries tests: `greet.py NAME
STATUS` uses extension modules with libraries of their own, starts the
interpreter again and the system's shell, and exits with STATUS."""
import ctypes
import hashlib
import os
import sqlite3
import ssl
import subprocess
import sys


def main(argv):
    name, status = argv[1], int(argv[2])
    with sqlite3.connect(":memory:") as db:
        (greeting,) = db.execute("select 'Hello, ' || ? || '!'", (name,)).fetchone()
    print(greeting)
    print("ssl", ssl.OPENSSL_VERSION.startswith("OpenSSL"),
          len(hashlib.sha256(b"zolvar").hexdigest()))
    print("ctypes", ctypes.CDLL(None).getpid() == os.getpid())
    print("library path", "set" if "LD_LIBRARY_PATH" in os.environ else "unset")
    again = subprocess.run([sys.executable, "-c", "import sqlite3; print('again', sqlite3.sqlite_version != '')"],
                           capture_output=True, text=True)
    print(again.stdout.strip(), again.returncode)
    shell = subprocess.run(["/bin/sh", "-c", "echo shell ok"], capture_output=True, text=True)
    print(shell.stdout.strip(), shell.returncode)
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
