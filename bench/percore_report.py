#!/usr/bin/python3
"""The per-core table from percore.sh's raw figures: medians over the rounds, the range
beside them, and each hopwarden's ratio to HAProxy.

    percore_report.py RAW.tsv META.txt OUT.md
"""
import statistics
import sys

raw, meta_path, out = sys.argv[1:4]
vals = {}  # (proxy, n, metric) -> [values]
order, ns = [], []
for line in open(raw):
    f = line.rstrip("\n").split("\t")
    if len(f) != 5 or f[4] == "":
        continue
    p, n, m, _, v = f
    try:
        x = float(v)
    except ValueError:
        continue
    vals.setdefault((p, int(n), m), []).append(x)
    if p not in order:
        order.append(p)
    if int(n) not in ns:
        ns.append(int(n))
meta = {}
for line in open(meta_path):
    k, _, v = line.rstrip("\n").partition("\t")
    meta[k] = v
known = {"hopwarden": "hopwarden", "haproxy": "HAProxy", "ats": "Traffic Server", "squid": "Squid"}
hws = [p for p in order if p not in ("haproxy", "ats", "squid")]
cols = [p for p in ["hopwarden"] + [p for p in hws if p != "hopwarden"] + ["haproxy", "ats", "squid"] if p in order]


def med(p, n, m):
    v = vals.get((p, n, m))
    return statistics.median(v) if v else None


def fmt(m, x):
    if x is None:
        return "-"
    if m == "rps" or m == "setups":
        return f"{x / 1000:.1f}k"
    if m == "p99_us":
        return f"{x / 1000:.2f} ms"
    if m == "cpu_s_per_10k":
        return f"{x:.3f}"
    return f"{x:.2f}"


def cell(p, n, m):
    v = vals.get((p, n, m))
    if not v:
        return "-"
    s = fmt(m, statistics.median(v))
    if len(v) > 1 and min(v) != max(v):
        s += f" ({fmt(m, min(v))}-{fmt(m, max(v))})"
    return s


rows = [("rps", "plain req/s"), ("p99_us", "p99 at 64 connections"), ("cpu_s_per_10k", "CPU s per 10k requests"),
        ("setups", "CONNECT+GET+close set-ups/s, 32 at a time"), ("syscalls", "system calls per plain request at saturation"),
        ("sc_write", "of which write (hopwarden: the log file)")]
lines = []
lines.append(f"# Per-core benchmark, {meta.get('date', '?')}")
lines.append("")
lines.append(f"Each proxy in a {meta.get('cgroup', '?')} cpuset of N CPUs; {meta.get('cpusets', '')}. "
             f"{meta.get('settings', '')}. Medians of the rounds, their range in brackets; "
             "the last columns are each hopwarden's median over HAProxy's.")
lines.append("")
lines.append(f"Machine: {meta.get('cpu', '?')}, {meta.get('cores', '?')} CPUs, kernel {meta.get('kernel', '?')}; "
             f"load average {meta.get('loadavg', '?')} at the start, {meta.get('loadavg_end', '?')} at the end; "
             f"{meta.get('elapsed_s', '?')} s.")
lines.append("")
for p in cols:
    if "version_" + p in meta:
        lines.append(f"- {p}: {meta['version_' + p]}")
lines.append("")
for n in sorted(ns):
    lines.append(f"## N = {n}")
    lines.append("")
    head = "| figure | " + " | ".join(known.get(p, p) for p in cols) + " |"
    ratio_cols = [p for p in hws if "haproxy" in order]
    head += "".join(f" {known.get(p, p)} / HAProxy |" for p in ratio_cols)
    lines.append(head)
    lines.append("|---|" + "---:|" * (len(cols) + len(ratio_cols)))
    for m, label in rows:
        if not any((p, n, m) in vals for p in cols):
            continue
        r = f"| {label} | " + " | ".join(cell(p, n, m) for p in cols) + " |"
        for p in ratio_cols:
            a, b = med(p, n, m), med("haproxy", n, m)
            r += f" {a / b:.2f}x |" if a is not None and b else " - |"
        lines.append(r)
    th = [f"{known.get(p, p)} {med(p, n, 'threads'):.0f}" for p in cols if med(p, n, "threads") is not None]
    if th:
        lines.append("")
        lines.append("Threads: " + ", ".join(th) + ".")
    calls = []
    for p in cols:
        sc = {m[3:]: med(p, n, m) for (q, k, m) in vals if q == p and k == n and m.startswith("sc_")}
        if sc:
            top = sorted(sc.items(), key=lambda kv: -kv[1])
            calls.append(f"{known.get(p, p)}: " + ", ".join(f"{k} {v:.2f}" for k, v in top))
    if calls:
        lines.append("")
        lines.append("System calls per plain request at saturation: " + "; ".join(calls) + ".")
    errs = [f"{known.get(p, p)} {med(p, n, 'errors'):.0f}" for p in cols if (med(p, n, "errors") or 0) > 0]
    fails = [f"{known.get(p, p)} {med(p, n, 'setup_fail'):.0f}" for p in cols if (med(p, n, "setup_fail") or 0) > 0]
    if errs or fails:
        lines.append("")
        lines.append("Errors (median per round): " + ", ".join(errs + [f"{x} failed set-ups" for x in fails]) + ".")
    lines.append("")
open(out, "w").write("\n".join(lines))
