"""make deb and make install from the build tree: the package's files, permissions, control
data and dependencies, and the unit files as systemd reads them."""
import os
import re
import shutil
import subprocess

import pytest

BUILD = os.environ.get("HOPWARDEN_BUILD_DIR", "")
BIN = os.environ.get("HOPWARDEN_BIN", "")

pytestmark = pytest.mark.skipif(not BUILD, reason="HOPWARDEN_BUILD_DIR not set (run through ctest)")


def run(*args, **kw):
    r = subprocess.run([str(a) for a in args], capture_output=True, timeout=240, **kw)
    assert r.returncode == 0, (args, r.stdout.decode()[-3000:], r.stderr.decode()[-3000:])
    return r.stdout.decode()


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    run("cpack", "-G", "DEB", "-B", out, cwd=BUILD)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, os.listdir(out)
    return out / debs[0]


@pytest.fixture(scope="module")
def tree(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", deb, root)
    return root


# path in the package -> mode and type as dpkg-deb -c shows them
FILES = {
    "./usr/bin/hopwarden": "-rwxr-xr-x",
    "./usr/share/man/man1/hopwarden.1.gz": "-rw-r--r--",
    "./lib/systemd/system/hopwarden.service": "-rw-r--r--",
    "./lib/systemd/system/hopwarden@.service": "-rw-r--r--",
    "./etc/default/hopwarden": "-rw-------",
    "./etc/hopwarden/": "drwxr-xr-x",
    "./usr/share/doc/hopwarden/examples/relay-local.conf": "-rw-r--r--",
    "./usr/share/doc/hopwarden/examples/relay-remote.conf": "-rw-r--r--",
    "./usr/share/doc/hopwarden/examples/low-port.conf": "-rw-r--r--",
}


def test_contents_and_permissions(deb):
    listing = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        f = line.split()
        listing[f[-1]] = (f[0], f[1])
    for path, mode in FILES.items():
        assert path in listing, f"{path} missing from the package:\n" + "\n".join(listing)
        assert listing[path] == (mode, "root/root"), (path, listing[path])
    stray = [p for p, (m, _) in listing.items() if not m.startswith("d") and p not in FILES]
    assert not stray, stray


def field(info, name):
    m = re.search(rf"^ {name}: (.*)$", info, re.M)
    return m.group(1) if m else None


def test_control_data(deb, tmp_path):
    info = run("dpkg-deb", "-I", deb)
    assert field(info, "Package") == "hopwarden"
    assert field(info, "Version") == re.search(r'"v(\d+\.\d+\.\d+)"', open(
        os.path.join(os.path.dirname(__file__), "..", "..", "src", "version.h")).read()).group(1)
    assert field(info, "Architecture") == run("dpkg", "--print-architecture").strip()
    run("dpkg-deb", "-e", deb, tmp_path / "control")
    conffiles = (tmp_path / "control" / "conffiles").read_text().split()
    assert conffiles == ["/etc/default/hopwarden"]
    # A dynamic user runs the service: no maintainer script makes an account.
    for script in ("postinst", "prerm", "postrm"):
        text = (tmp_path / "control" / script).read_text()
        assert not re.search(r"\b(useradd|adduser|usermod)\b", text), script
        assert os.stat(tmp_path / "control" / script).st_mode & 0o777 == 0o755, script


def test_depends_covers_every_linked_library(deb, tree):
    depends = {d.split()[0] for d in field(run("dpkg-deb", "-I", deb), "Depends").split(", ")}
    needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", tree / "usr/bin/hopwarden"))
    assert "libsystemd.so.0" in needed
    for soname in needed:
        owners = run("dpkg", "-S", f"*/{soname}").splitlines()
        pkgs = {o.split(":")[0] for o in owners}
        assert pkgs & depends, f"{soname} (from {sorted(pkgs)}) is not in Depends: {sorted(depends)}"


def verifiable_units(tree, tmp_path):
    """The package's units, with the binary's path pointing into the unpacked tree."""
    out = tmp_path / "units"
    out.mkdir()
    for unit in ("hopwarden.service", "hopwarden@.service"):
        text = (tree / "lib/systemd/system" / unit).read_text()
        assert "ExecStart=/usr/bin/hopwarden $HOPWARDEN_OPTS" in text
        (out / unit).write_text(text.replace("/usr/bin/hopwarden", str(tree / "usr/bin/hopwarden")))
    return out


def analyze():
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is missing: scripts/install-deps installs Debian's systemd package")
    return "systemd-analyze"


def test_units_verify_clean(tree, tmp_path):
    units = verifiable_units(tree, tmp_path)
    # The template is checked through an instance of it.
    os.symlink(units / "hopwarden@.service", units / "hopwarden@relay.service")
    r = subprocess.run([analyze(), "verify", "--man=no", units / "hopwarden.service",
                        units / "hopwarden@relay.service"], capture_output=True, timeout=60)
    assert r.returncode == 0 and not r.stdout and not r.stderr, r.stderr.decode()


# setting -> value, in both units
SANDBOX = {
    "Type": "notify", "SuccessExitStatus": "255", "Restart": "on-failure", "RestartPreventExitStatus": "2",
    "DynamicUser": "yes",
    "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes", "NoNewPrivileges": "yes",
    "CapabilityBoundingSet": "", "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
    "SystemCallFilter": "@system-service",
}


@pytest.mark.parametrize("unit,env_file,state", [
    ("hopwarden.service", "-/etc/default/hopwarden", "hopwarden"),
    ("hopwarden@.service", "/etc/hopwarden/%i.conf", "hopwarden-%i"),
])
def test_unit_settings_and_exposure(tree, tmp_path, unit, env_file, state):
    text = (tree / "lib/systemd/system" / unit).read_text()
    settings = dict(re.findall(r"^(\w+)=(.*)$", text, re.M))
    for k, v in {**SANDBOX, "EnvironmentFile": env_file, "StateDirectory": state,
                 "WorkingDirectory": f"%S/{state}"}.items():
        assert settings.get(k) == v, (unit, k, settings.get(k))
    assert int(settings["LimitNOFILE"]) >= 65536
    # Credentials files come from /etc/hopwarden, with a stand-in that the program refuses as
    # empty when the file is missing (a missing one would fail the unit for everyone).
    prefix = "/etc/hopwarden/" + ("%i." if "@" in unit else "")
    creds = re.findall(r"^(Load|Set)Credential=(.*)$", text, re.M)
    assert creds == [("Load", f"local-auth:{prefix}local-auth"), ("Set", "local-auth:\\n"),
                     ("Load", f"remote-auth:{prefix}remote-auth"), ("Set", "remote-auth:\\n")], creds
    units = verifiable_units(tree, tmp_path)
    name = unit.replace("@.", "@relay.")
    if name != unit:
        os.symlink(units / unit, units / name)
    r = subprocess.run([analyze(), "security", "--offline=yes", "--no-pager", "--threshold=20",
                        units / name], capture_output=True, timeout=60)
    m = re.search(rf"Overall exposure level for {re.escape(name)}: (\d+\.\d)", r.stdout.decode())
    assert m, r.stdout.decode()[-2000:] + r.stderr.decode()
    # the figure the README states
    assert float(m.group(1)) <= 1.3, m.group(0)


def test_make_install_honours_prefix_and_destdir(tmp_path):
    dest = tmp_path / "dest"
    run("cmake", "--install", BUILD, "--prefix", "/opt/hw", env=dict(os.environ, DESTDIR=str(dest)))
    for path in ("opt/hw/bin/hopwarden", "opt/hw/share/man/man1/hopwarden.1.gz",
                 "opt/hw/lib/systemd/system/hopwarden.service", "opt/hw/etc/default/hopwarden",
                 "opt/hw/share/doc/hopwarden/examples/relay-remote.conf"):
        assert (dest / path).exists(), path
    unit = (dest / "opt/hw/lib/systemd/system/hopwarden@.service").read_text()
    assert "ExecStart=/opt/hw/bin/hopwarden $HOPWARDEN_OPTS" in unit
    assert "EnvironmentFile=/opt/hw/etc/hopwarden/%i.conf" in unit
    assert not os.path.exists("/opt/hw")
