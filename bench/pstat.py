#!/usr/bin/python3
"""Prints CPU seconds (utime+stime), RSS KiB and PSS KiB summed over a process
and all its descendants: Squid runs a master with one process per worker."""
import os
import sys

HZ = os.sysconf("SC_CLK_TCK")


def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append(int(d))
    return kids


def tree(root):
    kids = children_map()
    out, todo = [], [root]
    while todo and len(out) < 10000:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def one(pid):
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / HZ
    rss = pss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return cpu, rss, pss


def main():
    root = int(sys.argv[1])
    cpu = rss = pss = 0.0
    n = 0
    for p in tree(root):
        try:
            c, r, s = one(p)
        except (OSError, ValueError, IndexError):
            continue
        cpu, rss, pss, n = cpu + c, rss + r, pss + s, n + 1
    if n == 0:
        print("gone")
        return 1
    print(f"{cpu:.2f} {int(rss)} {int(pss)} {n}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
