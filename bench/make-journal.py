#!/usr/bin/env python3
"""Writes a journal of clean sales as -journal writes them, for timing -verify.

    bench/make-journal.py OUT MEGABYTES [--finding-first] [--pending-last]

Each sale is four lines (request, ack, end approved, confirmed by its CNF),
about 600 bytes. --finding-first puts an unmatched CNF's finding on the first
line, --pending-last leaves the last sale pending: either makes the verdict
fail, however long the journal.
"""
import json
import sys


def main():
    out, megabytes = sys.argv[1], float(sys.argv[2])
    flags = set(sys.argv[3:])
    limit = int(megabytes * 1_000_000)
    time = "2026-12-15T14:05:09.123456"
    written = 0
    n = 0
    with open(out, "w", encoding="utf-8") as f:

        def put(event):
            nonlocal written
            line = json.dumps(event, ensure_ascii=False, separators=(",", ":")) + "\n"
            f.write(line)
            written += len(line.encode("utf-8"))

        if "--finding-first" in flags:
            put({"time": time, "event": "check", "finding": "unmatched", "id": "CNF-0",
                 "message": 'CNF com 027-000 "1|R1|R1" e 012-000 "39563000000000" não corresponde '
                            "a nenhuma transação aprovada: envie no CNF os 010-000, 012-000 e "
                            "027-000 da resposta final aprovada"})

        def sale(confirmed):
            nonlocal n
            n += 1
            ids = {"op": "CRT", "id": str(100000 + 2 * n)}
            aut = "R%05d" % (n % 100000)
            put({"time": time, "event": "request", "n": n, **ids, "amount": "1500"})
            put({"time": time, "event": "ack", "n": n, **ids})
            put({"time": time, "event": "end", "n": n, **ids, "state": "pending",
                 "outcome": "approved", "nsu": "39563%09d" % n, "aut": aut,
                 "data": "%d|%s|%s" % (900 + n % 10000, aut, aut), "kind": "20",
                 "installments": "1", "draw": str(n)})
            if confirmed:
                put({"time": time, "event": "confirmed", "n": n, **ids, "state": "confirmed",
                     "by": "CNF", "request_id": str(100001 + 2 * n)})

        while written < limit:
            sale(True)
        if "--pending-last" in flags:
            sale(False)
    print("%s: %d sales, %d bytes" % (out, n, written))


if __name__ == "__main__":
    main()
