"""A small application that the interpreter packed beside it runs."""
import json
import os
import sqlite3
import sys


def main(argv):
    name = argv[1] if len(argv) > 1 else "world"
    # sqlite3 is a C extension with a shared library of its own.
    with sqlite3.connect(":memory:") as db:
        (greeting,) = db.execute("select 'Hello, ' || ? || '!'", (name,)).fetchone()
    print(greeting)
    print(json.dumps({"python": sys.version.split()[0], "prefix": sys.prefix,
                      "stdlib": os.path.dirname(os.__file__)}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
