#!/usr/bin/python3
"""Turns the suite's raw figures into the results table and the plot data.

usage: report.py RAW.tsv META.txt OUT.md PLOT.dat PLOT.gp PLOT.png
RAW rows: proxy, metric, run, value (tab-separated)."""
import statistics
import os
import sys

ORDER = ["direct", "hopwarden", "hwconsole", "squid", "tinyproxy", "ats", "haproxy"]
NAMES = {"direct": "direct", "hopwarden": "hopwarden", "hwconsole": "hopwarden (console log)",
         "squid": "Squid", "tinyproxy": "tinyproxy", "ats": "Traffic Server",
         "haproxy": "HAProxy (plain only)"}

# key, label, higher is better, decimals
METRICS = [
    ("rps_1k", "Plain 1 KiB, 64 conns (req/s)", True, 0),
    ("rps_64k", "Plain 64 KiB, 64 conns (req/s)", True, 0),
    ("lat_p50_us", "Latency p50, 1 conn (µs)", False, 0),
    ("lat_p99_us", "Latency p99, 1 conn (µs)", False, 0),
    ("origin_conns_per_1k", "Origin conns per 1,000 requests", False, 2),
    ("tun_up_MiBps", "Tunnel upload (MiB/s)", True, 0),
    ("tun_down_MiBps", "Tunnel download (MiB/s)", True, 0),
    ("setup_conc", "Tunnel set-up, 32 concurrent (/s)", True, 0),
    ("setup_seq", "Tunnel set-up, sequential (/s)", True, 0),
    ("rss_idle_KiB", "RSS idle (KiB)", False, 0),
    ("pss_idle_KiB", "PSS idle (KiB)", False, 0),
    ("rss_8k_KiB", "RSS, 8,000 idle tunnels (KiB)", False, 0),
    ("rss_per_tunnel_KiB", "RSS per idle tunnel (KiB)", False, 1),
    ("cpu_per_GiB", "CPU s per GiB tunnelled", False, 2),
    ("cpu_per_100k", "CPU s per 100,000 plain requests", False, 2),
]


def load(raw):
    """Figures by proxy and metric, in run order; and the same keyed by round."""
    data, by_run = {}, {}
    for line in open(raw):
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 4 or parts[3] == "":
            continue
        try:
            v = float(parts[3])
        except ValueError:
            continue
        data.setdefault(parts[0], {}).setdefault(parts[1], []).append(v)
        by_run.setdefault(parts[0], {}).setdefault(parts[1], {})[parts[2]] = v
    return data, by_run


def fmt(v, dec):
    if v is None:
        return "–"
    if dec == 0:
        return f"{v:,.0f}"
    return f"{v:,.{dec}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def goals(med, by_run, peers):
    """hopwarden's goals against the peers of this same run: on the medians, and whether each
    holds in every round (each round's figures against the same round's peers)."""
    def best(get, key, hi, among=None):
        vals = [get(p, key) for p in (among or peers) if p in peers and get(p, key) is not None]
        return (max(vals) if hi else min(vals)) if vals else None

    def scaled(f, v):
        return None if v is None else f * v

    # (label, goal, metric, higher is better, decimals, target from a getter)
    table = [
        ("Plain 1 KiB req/s", "≥ 1.5 × fastest peer", "rps_1k", True, 0,
         lambda g: scaled(1.5, best(g, "rps_1k", True))),
        ("Plain 64 KiB req/s", "≥ 1.5 × fastest peer", "rps_64k", True, 0,
         lambda g: scaled(1.5, best(g, "rps_64k", True))),
        ("Latency p99 (µs)", "≤ best peer", "lat_p99_us", False, 0,
         lambda g: best(g, "lat_p99_us", False)),
        ("Tunnel upload MiB/s", "≥ 0.9 × direct", "tun_up_MiBps", True, 0,
         lambda g: scaled(0.9, g("direct", "tun_up_MiBps"))),
        ("Tunnel download MiB/s", "≥ 0.9 × direct", "tun_down_MiBps", True, 0,
         lambda g: scaled(0.9, g("direct", "tun_down_MiBps"))),
        ("Tunnel set-ups/s, 32 concurrent", "≥ 1.5 × Traffic Server", "setup_conc", True, 0,
         lambda g: scaled(1.5, best(g, "setup_conc", True, ["ats"]))),
        ("Tunnel set-ups/s, sequential", "≥ 1.3 × fastest peer", "setup_seq", True, 0,
         lambda g: scaled(1.3, best(g, "setup_seq", True))),
        ("RSS per idle tunnel (KiB)", "≤ 8 KiB", "rss_per_tunnel_KiB", False, 1, lambda g: 8.0),
        ("CPU s per GiB tunnelled", "≤ 0.5 × Traffic Server", "cpu_per_GiB", False, 2,
         lambda g: scaled(0.5, best(g, "cpu_per_GiB", False, ["ats"]))),
    ]

    def holds(value, target, hi):
        return value >= target if hi else value <= target

    rows = []
    for label, goal, key, hi, dec, target_of in table:
        value, target = med("hopwarden", key), target_of(med)
        if value is None or target is None:
            continue
        rounds = sorted(by_run.get("hopwarden", {}).get(key, {}))
        kept = []
        for r in rounds:
            def get(p, m, r=r):
                return by_run.get(p, {}).get(m, {}).get(r)
            t = target_of(get)
            if t is not None:
                kept.append(holds(get("hopwarden", key), t, hi))
        every = f"{sum(kept)} of {len(kept)}" if kept else "–"
        rows.append(f"| {label} | {goal} | {fmt(value, dec)} | {fmt(target, dec)} | "
                    f"{'yes' if holds(value, target, hi) else 'no'} | {every} |")
    if not rows:
        return []
    return ["## hopwarden against its goals (this run)", "",
            "Met: on the medians. Rounds: in how many rounds the goal held, each round's figures "
            "against the same round's peers.", "",
            "| Figure | Goal | hopwarden | Target | Met | Rounds |", "|---|---|---:|---:|---|---:|"] + rows + [""]


def main():
    raw, metaf, out, datf, gpf, png = sys.argv[1:7]
    data, by_run = load(raw)
    meta = {}
    for line in open(metaf):
        k, _, v = line.rstrip("\n").partition("\t")
        meta[k] = v
    proxies = [p for p in ORDER if p in data]

    def med(p, m):
        vals = data.get(p, {}).get(m)
        return statistics.median(vals) if vals else None

    def spread(p, m):
        vals = data.get(p, {}).get(m)
        if not vals or len(vals) < 2:
            return ""
        md = statistics.median(vals)
        if md == 0:
            return ""
        return f" ±{(max(vals) - min(vals)) / 2 / abs(md) * 100:.0f}%"

    L = []
    L.append(f"# hopwarden benchmark, {meta.get('date', '?')}")
    L.append("")
    L.append(f"Machine: {meta.get('cpu', '?')}, {meta.get('cores', '?')} cores, Linux "
             f"{meta.get('kernel', '?')}, open-file limit {meta.get('nofile', '?')}. "
             f"Run: {meta.get('mode', '?')}, {meta.get('runs', '?')} run(s) per figure, "
             f"{int(meta.get('elapsed_s', '0')) // 60} min {int(meta.get('elapsed_s', '0')) % 60} s in all.")
    L.append(f"Load average before the run: {meta.get('loadavg', '?')}, after it: {meta.get('loadavg_end', '?')} "
             "(other work on the machine widens the spread)."
             + (f" The whole suite (clients, origin and every proxy alike) ran at nice {meta['nice']}."
                if meta.get("nice", "0") != "0" else ""))
    try:
        # Only the load before the run tells of other work: the run itself keeps about as
        # many threads busy as there are cores, so the load after it is always high.
        busy = float(meta.get("loadavg", "0").split()[0])
        if busy > int(meta.get("cores", "1")) / 2:
            L.append("")
            L.append(f"**The machine was busy with other work before this run (load average {busy:.1f} on "
                     f"{meta.get('cores', '?')} cores): absolute figures are low and the spread is wide; "
                     "the ratios within a round are the more telling figures.**")
    except ValueError:
        pass
    L.append(f"Load: {meta.get('settings', '')}. Origin: {meta.get('origin', '')}. "
             "Everything on 127.0.0.1, the same origin, client and machine for every proxy, in one run.")
    L.append("")
    vers = ", ".join(f"{NAMES[p]} {meta.get('version_' + p, '?')}" for p in proxies if p != "direct")
    L.append(f"Versions: {vers}.")
    L.append("")
    L.append("## Figures (median of the runs, ± half the range as % of the median)")
    L.append("")
    L.append("| Figure | " + " | ".join(NAMES[p] for p in proxies) + " |")
    L.append("|---|" + "---:|" * len(proxies))
    for key, label, _, dec in METRICS:
        if all(med(p, key) is None for p in proxies):
            continue
        cells = [fmt(med(p, key), dec) + spread(p, key) if med(p, key) is not None else "–"
                 for p in proxies]
        L.append(f"| {label} | " + " | ".join(cells) + " |")
    L.append("")
    for ref, title in (("direct", "direct"), ("hopwarden", "hopwarden")):
        if ref not in proxies:
            continue
        cols = [p for p in proxies if p != ref]
        if not cols:
            continue
        L.append(f"## Ratio to {title} (value ÷ {title}'s value)")
        L.append("")
        L.append("| Figure | " + " | ".join(NAMES[p] for p in cols) + " |")
        L.append("|---|" + "---:|" * len(cols))
        for key, label, _, _ in METRICS:
            if key in ("origin_conns_per_1k", "pss_idle_KiB"):
                continue  # a count near zero: the figures themselves say more
            rs = [ratio(med(p, key), med(ref, key)) for p in cols]
            if all(r is None for r in rs):
                continue
            L.append(f"| {label} | " + " | ".join("–" if r is None else f"{r:.2f}" for r in rs) + " |")
        L.append("")
    if "hopwarden" in proxies:
        peers = [p for p in proxies if p not in ("direct", "hopwarden", "hwconsole")]
        L.extend(goals(med, by_run, peers))
    L.append("Higher is better for requests/s, MiB/s and set-ups/s; lower is better for latency, "
             "connections, memory and CPU.")
    L.append("")
    L.append("## How each proxy ran")
    L.append("")
    L.append("- **direct**: the same clients against the origin and the tunnel sink without a proxy: the physical limit.")
    L.append("- **hopwarden**: `-mode local`, logging to a file with `-logfile` as a user would run it; status line to /dev/null.")
    if "hwconsole" in proxies:
        L.append("- **hopwarden (console log)**: the same binary with `-logfile \"\"`, its console output "
                 "sent to /dev/null: the difference to hopwarden is the price of the log file.")
    L.append(f"- **Squid**: `workers {meta.get('proxy_cores', meta.get('cores', '?'))}` (one per core of the proxy's CPU set; Squid runs one worker by default), "
             "`cache deny all`, `cache_mem 0`, access log on as packaged (through its log daemon). "
             "Memory and CPU are summed over the master and all kids; its RSS counts each worker's shared pages again.")
    L.append("- **tinyproxy**: `LogLevel Warning` (at the packaged Info it syncs every log line to disk), "
             "`MaxClients 10000` (the packaged 100 would refuse the idle tunnels). It closes the client connection "
             "after each plain answer, so wrk reconnects for every request and the origin sees one connection per request.")
    L.append("- **Traffic Server**: the packaged records.config in a private directory, made a forward proxy: "
             "`remap_required 0`, `reverse_proxy.enabled 0`, `cache.http 0`, empty storage.config (no cache storage), "
             "`connect_ports 1-65535`; threads as packaged (autoconfig, one per core); its packaged binary "
             "transaction log on; run as `traffic_server` directly.")
    if "haproxy" in proxies:
        L.append(f"- **HAProxy (plain only)**: `mode http`, `nbthread {meta.get('proxy_cores', '?')}`, keep-alive with "
                 "`http-reuse always`, one backend server: the origin. It relays the absolute-form requests to that "
                 "fixed origin (it picks no destination per request and speaks no CONNECT), so it bounds what a plain "
                 "relay can do here; it has no tunnel or memory figures.")
    if meta.get("cpusets"):
        L.append(f"- **CPU sets** (taskset, the same for every proxy): {meta['cpusets']}.")
    L.append("- **Origin**: nginx serving 1 KiB and 64 KiB files, keep-alive without a request limit per connection, "
             "so origin connections counted by stub_status measure the proxy's reuse alone.")
    L.append("- **Tunnels**: a C client and sink (bench/tunbench.c): CONNECT, then data generated on the fly. "
             "Set-up: CONNECT, 64 bytes there and back, the sink closes, the client waits for the close to arrive. "
             "Idle tunnels: opened 16 at a time to the sink; RSS per tunnel is (RSS with them − RSS idle) ÷ tunnels, "
             "measured on a freshly started proxy each run.")
    L.append("- **CPU**: utime+stime of the proxy's processes from /proc, over the 1 KiB plain runs and the bulk transfers.")
    notes = []
    for p in proxies:
        e = data.get(p, {}).get("errors")
        if e and max(e) > 0:
            notes.append(f"{NAMES[p]}: wrk reported {int(statistics.median(e))} socket errors or non-2xx answers "
                         "per 1 KiB run (median)")
        f = data.get(p, {}).get("setup_fail")
        if f and max(f) > 0:
            notes.append(f"{NAMES[p]}: {int(max(f))} failed tunnel set-ups in the worst run")
        if data.get(p, {}).get("broken"):
            notes.append(f"{NAMES[p]} answered no request under load and was left out of the remaining figures")
        h = data.get(p, {}).get("tunnels_held")
        if h and min(h) < 8000:
            notes.append(f"{NAMES[p]}: only {int(min(h))} of 8,000 idle tunnels opened in the worst run")
    if notes:
        L.append("")
        L.append("Errors seen: " + "; ".join(notes) + ".")
    L.append("")
    # The plot of this run, beside this file; run.sh notes it if it could not be drawn.
    L.append(f"![benchmark plot]({os.path.basename(png)})")
    text = "\n".join(L) + "\n"
    with open(out, "w") as f:
        f.write(text)

    # Plot data: throughput relative to direct, and costs per proxy.
    peers = [p for p in proxies if p != "direct"]
    tput = [("rps_1k", "plain 1 KiB"), ("rps_64k", "plain 64 KiB"), ("tun_up_MiBps", "tunnel up"),
            ("tun_down_MiBps", "tunnel down"), ("setup_conc", "set-up x32"), ("setup_seq", "set-up x1")]
    cost = [("rss_per_tunnel_KiB", "KiB per idle tunnel"), ("cpu_per_GiB", "CPU s per GiB"),
            ("cpu_per_100k", "CPU s per 100k req"), ("lat_p99_us", "p99 latency (100 µs)")]
    with open(datf, "w") as f:
        f.write("# metric " + " ".join(peers) + "\n")
        for key, label in tput:
            vals = [ratio(med(p, key), med("direct", key)) for p in peers]
            f.write(f'"{label}" ' + " ".join("NaN" if v is None else f"{v:.3f}" for v in vals) + "\n")
        f.write("\n\n")
        for key, label in cost:
            scale = 0.01 if key == "lat_p99_us" else 1.0
            vals = [med(p, key) for p in peers]
            f.write(f'"{label}" ' + " ".join("NaN" if v is None else f"{v * scale:.4f}" for v in vals) + "\n")
    colours = {"hopwarden": "#d62728", "hwconsole": "#9467bd", "squid": "#1f77b4", "tinyproxy": "#2ca02c", "ats": "#ff7f0e", "haproxy": "#8c564b"}
    with open(gpf, "w") as f:
        f.write(f"""set terminal pngcairo size 1000,420 font 'sans,9'
set output '{png}'
set datafile missing 'NaN'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside top center horizontal
set grid ytics
set multiplot layout 1,2 title 'hopwarden vs. established proxies on loopback ({meta.get('date', '')})'
set title 'Throughput relative to direct (higher is better)'
set yrange [0:*]
set xtics rotate by -25
plot """)
        f.write(", ".join(
            (f"'{datf}' index 0 using {i + 2}:xtic(1)" if i == 0 else f"'' index 0 using {i + 2}")
            + f" title '{NAMES[p]}' lc rgb '{colours.get(p, '#777777')}'"
            for i, p in enumerate(peers)))
        f.write("""
set title 'Costs (lower is better, log scale; colours as on the left)'
unset key
set logscale y
set yrange [*:*]
plot """)
        f.write(", ".join(
            (f"'{datf}' index 1 using {i + 2}:xtic(1)" if i == 0 else f"'' index 1 using {i + 2}")
            + f" title '{NAMES[p]}' lc rgb '{colours.get(p, '#777777')}'"
            for i, p in enumerate(peers)))
        f.write("\nunset multiplot\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
