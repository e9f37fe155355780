#!/usr/bin/python3
"""The relay bench's table: medians per column, ratios to HAProxy in the same run.

usage: relay_report.py RAW.tsv META.txt IDLE_COUNTS [DELAY_MS [HELD]]"""
import statistics
import sys

ROWS = [("hw-same", "hopwarden, same RSA-2048 files"), ("hw-gen", "hopwarden, generated RSA-4096"),
        ("haproxy", "HAProxy two-hop TLS")]
PROTOS = [("h1", "HTTP/1.1"), ("h2", "h2")]
SPOKEN = {"h1": "HTTP/1.1, a connection per tunnel", "h2": "h2, shared connections",
          "tls": "TLS, a connection per tunnel"}


def columns(data):
    """Columns in the order of ROWS, a row's protocol variants in the order they were run."""
    cols = []
    for key, name in ROWS:
        if key == "haproxy":
            if key in data:
                cols.append((key, name))
            continue
        for k in data:
            if k.startswith(key + "/"):
                proto, _, more = k.partition("/")[2].partition("-")
                cols.append((k, f"{name}, {dict(PROTOS).get(proto, proto)}" + (f" ({more})" if more else "")))
    return cols


def goals(cols, med, held, rtt):
    """The relay's goals, judged on the medians of each hopwarden column that was measured."""
    hw = [(k, n) for k, n in cols if k != "haproxy" and med[k]]
    if not hw:
        return
    h = med.get("haproxy", {})

    def ratio(k, m):
        return med[k][m] / h[m] if m in med[k] and h.get(m) else None

    def lower(k, *ms):
        v = [r for r in (ratio(k, m) for m in ms) if r is not None]
        return min(v) if v else None

    def idle_max(k):
        v = [v for m, v in med[k].items() if m.startswith("idle_")]
        return max(v) if v else None

    rows = [(f"first answer byte after at most 2.3 round trips of the {rtt} ms link (later tunnels)",
             lambda k: med[k].get("rt_warm"), lambda v: v <= 2.3, "{:.2f}"),
            (f"{held} held tunnels on at most 16 connections between the hops",
             lambda k: med[k].get(f"conns_{held}"), lambda v: v <= 16, "{:.0f}"),
            ("set-ups at least 3x HAProxy's", lambda k: ratio(k, "setup_conc"), lambda v: v >= 3, "{:.2f}x"),
            (f"set-ups at least 3x HAProxy's, {rtt} ms link", lambda k: ratio(k, "setup_conc_delay"),
             lambda v: v >= 3, "{:.2f}x"),
            ("throughput at least 1.5x HAProxy's (the lower of down and up)",
             lambda k: lower(k, "tun_down_MiBps", "tun_up_MiBps"), lambda v: v >= 1.5, "{:.2f}x"),
            (f"throughput at least 1.5x HAProxy's, {rtt} ms link",
             lambda k: lower(k, "tun_down_MiBps_delay", "tun_up_MiBps_delay"), lambda v: v >= 1.5, "{:.2f}x"),
            ("at most 8 KiB per idle tunnel on each hop (the highest)", idle_max, lambda v: v <= 8, "{:.1f}")]
    print("\n| goal | " + " | ".join(n for _, n in hw) + " |")
    print("|---" * (len(hw) + 1) + "|")
    for label, get, ok, fmt in rows:
        if all(get(k) is None for k, _ in hw):
            continue
        cells = []
        for k, _ in hw:
            v = get(k)
            cells.append("–" if v is None else ("met" if ok(v) else "not met") + " (" + fmt.format(v) + ")")
        print(f"| {label} | " + " | ".join(cells) + " |")


def main():
    raw, meta, idle = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    delay = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    held = int(sys.argv[5]) if len(sys.argv) > 5 else 100
    rtt = 2 * delay
    data, text = {}, {}
    for line in open(raw):
        p = line.rstrip("\n").split("\t")
        if len(p) != 4 or not p[3]:
            continue
        try:
            v = float(p[3])
        except ValueError:
            data.setdefault(p[0], {})
            text.setdefault(p[0], {}).setdefault(p[1], []).append(p[3])
            continue
        data.setdefault(p[0], {}).setdefault(p[1], []).append(v)
    # (key, label, ratio to HAProxy, decimals)
    metrics = [("setup_conc", "Tunnels/s, 32 at a time", True, 0),
               ("tun_down_MiBps", "100 MiB down one tunnel (MiB/s)", True, 0),
               ("tun_up_MiBps", "100 MiB up one tunnel (MiB/s)", True, 0),
               ("rt_cold", f"Round trips to a tunnel's first answer byte, {rtt} ms link, cold relay", False, 2),
               ("rt_warm", f"Round trips to a tunnel's first answer byte, {rtt} ms link, later tunnels", False, 2),
               ("rt_connect_warm", "of which to the CONNECT answer, later tunnels", False, 2),
               (f"conns_{held}", f"Connections between the hops, {held} tunnels held", False, 0),
               ("setup_conc_delay", f"Tunnels/s, 32 at a time, {rtt} ms link", True, 0),
               ("tun_down_MiBps_delay", f"100 MiB down one tunnel, {rtt} ms link (MiB/s)", True, 0),
               ("tun_up_MiBps_delay", f"100 MiB up one tunnel, {rtt} ms link (MiB/s)", True, 0)]
    for n in idle:
        metrics.append((f"idle_local_{n}", f"KiB per idle tunnel, local hop, {int(n):,}", True, 1))
        metrics.append((f"idle_remote_{n}", f"KiB per idle tunnel, remote hop (TLS listener), {int(n):,}", True, 1))
    cols = columns(data)
    med = {k: {m: statistics.median(v) for m, v in data[k].items()} for k, _ in cols}
    print("# Relay over TLS 1.3: hopwarden and HAProxy\n")
    for line in open(meta):
        k, _, v = line.rstrip("\n").partition("\t")
        print(f"- {k}: {v}")
    print()
    print("| figure | " + " | ".join(n for _, n in cols) + " |")
    print("|---" * (len(cols) + 1) + "|")
    cells = []
    for k, _ in cols:
        spoken = sorted(set(text.get(k, {}).get("proto", [])))
        want = k.partition("/")[2].partition("-")[0]
        if not spoken:
            cells.append("–")
        elif want == "h2" and spoken != [want]:
            cells.append("h2 not offered: the pair spoke " + "; ".join(SPOKEN.get(s, s) for s in spoken))
        elif want and spoken != [want]:
            cells.append("HTTP/1.1 not chosen (--h1-args, --h1-bin): the pair spoke " +
                         "; ".join(SPOKEN.get(s, s) for s in spoken))
        else:
            cells.append("; ".join(SPOKEN.get(s, s) for s in spoken))
    print("| Between the hops | " + " | ".join(cells) + " |")
    for m, label, ratio, dec in metrics:
        if not any(m in med[k] for k, _ in cols):
            continue
        cells = []
        for k, _ in cols:
            v = med[k].get(m)
            if v is None:
                cells.append("–")
                continue
            s = f"{v:,.{dec}f}"
            h = med.get("haproxy", {}).get(m)
            if ratio and k != "haproxy" and h:
                s += f" ({v / h:.2f}x)"
            cells.append(s)
        print(f"| {label} | " + " | ".join(cells) + " |")
    goals(cols, med, held, rtt)
    print("\nMedians of the runs; (Nx) is the ratio to HAProxy's median in the same run.")
    print("HAProxy has no CONNECT: its round trips count from the client's connect to the first echoed byte.")
    for key, what in (("setup_fail", "Failed tunnel set-ups"), ("setup_fail_delay", "Failed tunnel set-ups over the link"),
                      ("first_fail", "Failed timed tunnels")):
        fails = {k: sum(data[k].get(key, [])) for k, _ in cols if key in data[k]}
        if fails:
            print(f"{what}: " + ", ".join(f"{k} {v:.0f}" for k, v in fails.items()))


main()
