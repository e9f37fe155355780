"""scripts/check-layers: the tree keeps its layer order, and the check refuses an include
that runs up."""
import os
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")


def run(src):
    return subprocess.run(["/usr/bin/python3", SCRIPT, str(src)],
                          capture_output=True, text=True, timeout=60)


def test_src_keeps_the_layer_order():
    r = run(os.path.join(ROOT, "src"))
    assert r.returncode == 0, r.stderr


# (case, file written, its include, refused)
CASES = [
    ("base reaching io", "engine/base/a.h", "engine/io/bytestream.h", True),
    ("io reaching the contract", "engine/io/a.cpp", "engine/message.h", True),
    ("tls reaching io", "engine/tls/a.cpp", "engine/io/bytestream.h", True),
    ("origin reaching h2", "engine/origin/a.cpp", "engine/client/h2/h2conn.h", True),
    ("h2 reaching its client", "engine/client/h2/a.cpp", "engine/client/transport.h", True),
    ("server reaching a forwarder", "engine/server/a.cpp", "engine/client/transport.h", True),
    ("client reaching the server", "engine/client/a.cpp", "engine/server/session.h", True),
    ("core reaching the engine", "log.cpp", "engine/base/util.h", True),
    ("a folder of no layer", "engine/misc/a.cpp", "engine/base/util.h", True),
    ("front over both sides", "engine/front/a.cpp", "engine/server/session.h", False),
    ("client two floors down", "engine/client/a.cpp", "engine/io/bytestream.h", False),
    ("h2 over the origin pool", "engine/client/h2/a.cpp", "engine/origin/pool.h", False),
    ("contract over io", "engine/forward.h", "engine/io/bytestream.h", False),
    ("same folder", "engine/io/a.cpp", "engine/io/bytestream.h", False),
    ("a header outside src", "engine/base/a.h", "generated.h", False),
]


@pytest.mark.parametrize("name,path,include,refused", CASES, ids=[c[0] for c in CASES])
def test_include_direction(tmp_path, name, path, include, refused):
    for target in (path, include):
        if target != "generated.h":
            f = tmp_path / target
            f.parent.mkdir(parents=True, exist_ok=True)
            f.touch()
    (tmp_path / path).write_text(f'#include <vector>\n#include "{include}"\n')
    r = run(tmp_path)
    if refused:
        assert r.returncode == 1, name
        assert path in r.stderr
    else:
        assert r.returncode == 0, r.stderr
