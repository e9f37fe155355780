"""The TLS listener: relaying through it, protocol versions, the generated certificate,
certificate files and their errors."""
import datetime
import os
import re
import subprocess
import time

import pytest

import hwtest


def openssl(*args, input=b"", timeout=20):
    return subprocess.run(["openssl"] + [str(a) for a in args], input=input, capture_output=True,
                          timeout=timeout)


def s_client(port, *extra):
    """One handshake with the listener; gives (returncode, stdout text)."""
    r = openssl("s_client", "-connect", f"127.0.0.1:{port}", "-showcerts", *extra, input=b"")
    return r.returncode, r.stdout.decode("latin-1") + r.stderr.decode("latin-1")


def pem_blocks(text):
    return re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", text, re.S)


def x509_text(pem):
    return openssl("x509", "-noout", "-text", input=pem.encode()).stdout.decode()


def x509_field(pem, flag):
    return openssl("x509", "-noout", flag, input=pem.encode()).stdout.decode().strip()


def make_cert(dir, name, subject, ca_key=None, ca_cert=None):
    """An EC key and a certificate (self-signed or signed by ca); gives (cert path, key path)."""
    key = os.path.join(dir, name + ".key")
    cert = os.path.join(dir, name + ".crt")
    assert openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key).returncode == 0
    if ca_key is None:
        r = openssl("req", "-new", "-x509", "-key", key, "-subj", subject, "-days", "2", "-out", cert)
    else:
        csr = os.path.join(dir, name + ".csr")
        assert openssl("req", "-new", "-key", key, "-subj", subject, "-out", csr).returncode == 0
        r = openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial", "5",
                    "-days", "2", "-out", cert)
    assert r.returncode == 0, r.stderr
    return cert, key


@pytest.fixture
def origin():
    with hwtest.Origin() as o:
        yield o


def start_tls(tmp_path, *args, name="p"):
    t0 = time.time()
    p = hwtest.start_proxy(tmp_path / name, *args, tls=True)
    p.startup_seconds = time.time() - t0
    return p


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """One listener with a generated certificate, shared by the tests of this module."""
    p = start_tls(tmp_path_factory.mktemp("generated"))
    hwtest._live.remove(p.proc)
    print(f"start-up with a generated certificate: {p.startup_seconds:.2f} s")
    yield p
    if p.proc.poll() is None:
        p.proc.kill()
        p.proc.wait()


def test_generated_certificate_fields(generated, tmp_path):
    p = generated
    rc, out = s_client(p.port, "-tls1_3")
    assert rc == 0, out
    assert "TLSv1.3" in out
    certs = pem_blocks(out)
    assert len(certs) == 1
    text = x509_text(certs[0])
    assert "Version: 3 (0x2)" in text
    assert "Subject: O = App co., OU = App, CN = App\n" in text
    assert "Issuer: O = App co., OU = App, CN = App\n" in text
    assert "Public-Key: (4096 bit)" in text
    assert "Exponent: 65537 (0x10001)" in text
    assert re.search(r"X509v3 Key Usage: critical\n\s+Digital Signature, Key Encipherment\n", text), text
    assert re.search(r"X509v3 Extended Key Usage: \n\s+TLS Web Server Authentication\n", text), text
    assert re.search(r"X509v3 Subject Alternative Name: \n\s+IP Address:127.0.0.1\n", text), text
    assert "Basic Constraints" not in text
    assert "Key Identifier" not in text
    assert text.count("X509v3 ") == 3 + 1  # the three extensions plus the section heading
    assert "Signature Algorithm: sha256WithRSAEncryption" in text

    fmt = "%b %d %H:%M:%S %Y GMT"
    start = datetime.datetime.strptime(x509_field(certs[0], "-startdate").split("=", 1)[1].replace("  ", " "), fmt)
    end = datetime.datetime.strptime(x509_field(certs[0], "-enddate").split("=", 1)[1].replace("  ", " "), fmt)
    assert end - start == datetime.timedelta(days=730)
    now = datetime.datetime.utcnow()
    assert abs((now - start).total_seconds()) < 120

    # Another start makes another certificate; a certificate file named alone is ignored.
    q = start_tls(tmp_path, "-cert-file", str(tmp_path / "missing.crt"), name="q")
    rc, out2 = s_client(q.port, "-tls1_3")
    assert rc == 0, out2
    other = pem_blocks(out2)[0]
    assert "CN = App" in x509_field(other, "-subject")
    assert x509_field(other, "-serial") != x509_field(certs[0], "-serial")
    assert x509_field(other, "-modulus") != x509_field(certs[0], "-modulus")


def test_tls12_peers_refused(generated):
    p = generated
    rc, out = s_client(p.port, "-tls1_2")
    assert rc != 0, out
    assert "BEGIN CERTIFICATE" not in out
    rc, out = s_client(p.port, "-tls1_3")
    assert rc == 0, out


def test_generated_certificate_relays_plain_and_tunnel(generated, origin):
    p = generated
    r = hwtest.curl("--proxy", p.proxy_url, "--proxy-insecure", origin.url("/plain"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello"
    r = hwtest.curl("--proxy", p.proxy_url, "--proxy-insecure", "--proxytunnel", origin.url("/tunnel"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello"
    assert [q.path for q in origin.requests] == ["/plain", "/tunnel"]
    # A client that verifies refuses the throw-away certificate.
    r = hwtest.curl("--proxy", p.proxy_url, origin.url("/verified"))
    assert r.returncode != 0
    assert len(origin.requests) == 2


def test_certificate_files_with_chain(tmp_path, origin):
    d = str(tmp_path)
    ca_cert, ca_key = make_cert(d, "ca", "/CN=Test CA")
    leaf_cert, leaf_key = make_cert(d, "leaf", "/CN=leaf.test", ca_key=ca_key, ca_cert=ca_cert)
    chain = os.path.join(d, "chain.pem")
    with open(chain, "w") as f:
        f.write(open(leaf_cert).read() + open(ca_cert).read())
    p = start_tls(tmp_path, "-cert-file", chain, "-key-file", leaf_key)
    rc, out = s_client(p.port, "-tls1_3")
    assert rc == 0, out
    certs = pem_blocks(out)
    assert len(certs) == 2
    assert "CN = leaf.test" in x509_field(certs[0], "-subject")
    assert "CN = Test CA" in x509_field(certs[1], "-subject")
    r = hwtest.curl("--proxy", p.proxy_url, "--proxy-insecure", origin.url())
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("case", ["missing key", "swapped", "mismatch"])
def test_certificate_file_errors_abort_startup(tmp_path, case):
    d = str(tmp_path)
    cert, key = make_cert(d, "a", "/CN=a")
    other_cert, _ = make_cert(d, "b", "/CN=b")
    args, want = {
        "missing key": (["-cert-file", cert, "-key-file", os.path.join(d, "nope.key")],
                        f"open {d}/nope.key: no such file or directory"),
        "swapped": (["-cert-file", key, "-key-file", cert],
                    "tls: failed to find certificate PEM data in certificate input, but did find a private key;"
                    " PEM inputs may have been switched"),
        "mismatch": (["-cert-file", other_cert, "-key-file", key], "tls: private key does not match public key"),
    }[case]
    port = hwtest.free_port()
    r = hwtest.run_binary(["-mode", "local", "-local-address", f"https://127.0.0.1:{port}", "-logfile", "",
                           *args], cwd=d)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert want in r.stderr.decode()
