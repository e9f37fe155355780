"""The man page lists exactly the options that the program accepts, each with its default."""
import os
import re
import shutil
import subprocess

import pytest

import hwtest

MAN = os.path.join(hwtest.ROOT, "dist", "hopwarden.1")


def usage_options(tmp_path):
    """{name: default text or None} from the usage text of -h."""
    r = hwtest.run_binary(["-h"], tmp_path)
    assert r.returncode == 0, r.stderr
    opts, name = {}, None
    for line in r.stderr.decode().splitlines()[1:]:
        m = re.match(r"^  -(\S+)", line)
        if m:
            name = m.group(1)
            opts[name] = None
        elif name:
            d = re.search(r'\(default "?(.*?)"?\)$', line)
            opts[name] = d.group(1) if d else None
    return opts


def man_options():
    """{name: entry text} from the OPTIONS section: each .TP item's tag and paragraph."""
    text = open(MAN, encoding="utf-8").read()
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", text, re.S | re.M).group(1)
    opts = {}
    for item in section.split(".TP\n")[1:]:
        tag, _, body = item.partition("\n")
        m = re.match(r"^\.BI? \\-(\S+)", tag)
        assert m, f"option entry without a .B/.BI tag: {tag!r}"
        name = m.group(1).replace("\\-", "-").strip('"')
        # roff to plain words: drop requests' names and escapes
        plain = re.sub(r"^\.\w+ ?", "", body, flags=re.M).replace("\\-", "-").replace("\\e", "\\")
        opts[name] = plain
    return opts


def test_man_page_options_match_usage(tmp_path):
    usage, man = usage_options(tmp_path), man_options()
    missing = sorted(set(usage) - set(man))
    extra = sorted(set(man) - set(usage))
    assert not missing, f"options of -h missing from {MAN}: " + ", ".join("-" + n for n in missing)
    assert not extra, f"options in {MAN} that -h does not show: " + ", ".join("-" + n for n in extra)
    for name, default in usage.items():
        assert "Default:" in man[name], f"-{name}: the man page gives no default"
        if default is not None:
            assert default in man[name].split("Default:", 1)[1], \
                f"-{name}: the man page's default differs from -h's {default!r}"


def test_man_page_renders_without_warnings():
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    r = subprocess.run(["man", "--warnings", "-l", MAN], capture_output=True, timeout=30,
                       env=dict(os.environ, MANWIDTH="80"))
    assert r.returncode == 0 and not r.stderr, r.stderr.decode()
    out = re.sub(r".\x08", "", r.stdout.decode())  # overstrike bold and underline
    for heading in ("SYNOPSIS", "OPTIONS", "MODES", "DOMAIN LIST", "FILES", "EXIT STATUS", "SIGNALS",
                    "EXAMPLES"):
        assert re.search(rf"^{heading}$", out, re.M), heading
