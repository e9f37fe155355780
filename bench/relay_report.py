#!/usr/bin/python3
"""The relay bench's table: medians per row, ratios to HAProxy in the same run.

usage: relay_report.py RAW.tsv META.txt IDLE_COUNTS"""
import statistics
import sys

ROWS = [("hw-same", "hopwarden, same RSA-2048 files"), ("hw-gen", "hopwarden, generated RSA-4096"),
        ("haproxy", "HAProxy two-hop TLS")]


def main():
    raw, meta, idle = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    data = {}
    for line in open(raw):
        p = line.rstrip("\n").split("\t")
        if len(p) != 4 or not p[3]:
            continue
        try:
            data.setdefault(p[0], {}).setdefault(p[1], []).append(float(p[3]))
        except ValueError:
            pass
    metrics = [("setup_conc", "Tunnels/s, 32 at a time", True, 0),
               ("tun_down_MiBps", "100 MiB down one tunnel (MiB/s)", True, 0),
               ("tun_up_MiBps", "100 MiB up one tunnel (MiB/s)", True, 0)]
    for n in idle:
        metrics.append((f"idle_local_{n}", f"KiB per idle tunnel, local hop, {int(n):,}", False, 1))
        metrics.append((f"idle_remote_{n}", f"KiB per idle tunnel, remote hop (TLS listener), {int(n):,}", False, 1))
    rows = [(k, n) for k, n in ROWS if k in data]
    med = {k: {m: statistics.median(v) for m, v in data[k].items()} for k, _ in rows}
    print("# Relay over TLS 1.3: hopwarden and HAProxy\n")
    for line in open(meta):
        k, _, v = line.rstrip("\n").partition("\t")
        print(f"- {k}: {v}")
    print()
    head = "| figure | " + " | ".join(n for _, n in rows) + " |"
    print(head)
    print("|---" * (len(rows) + 1) + "|")
    for m, label, _, dec in metrics:
        cells = []
        for k, _ in rows:
            v = med[k].get(m)
            if v is None:
                cells.append("–")
                continue
            s = f"{v:,.{dec}f}"
            h = med.get("haproxy", {}).get(m)
            if k != "haproxy" and h:
                s += f" ({v / h:.2f}x)"
            cells.append(s)
        print(f"| {label} | " + " | ".join(cells) + " |")
    print("\nMedians of the runs; (Nx) is the ratio to HAProxy's median in the same run.")
    fails = {k: sum(data[k].get("setup_fail", [])) for k, _ in rows}
    print("Failed tunnel set-ups: " + ", ".join(f"{k} {v:.0f}" for k, v in fails.items()))


main()
