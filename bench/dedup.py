#!/usr/bin/env python3
"""Order-preserving duplicate removal in plain Python, a comparison point for the
benchmark: python3 dedup.py IN > OUT.

Lines are read as bytes and split at LF only, each keeping its own line end;
dict.fromkeys keeps the first occurrence of each in input order. On the
benchmark corpus (every line ends in CR LF) this keeps the same lines as
quorrin, with the CR LF still attached.
"""
import sys


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: dedup.py IN > OUT", file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as source:
        kept = dict.fromkeys(source)
    out = sys.stdout.buffer
    out.writelines(kept)
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
