"""Framing fields the front end refuses with 400 before anything reaches an origin; one
list for test_front and test_robustness."""

FRAMING = [
    ("cl-negative", "Content-Length: -1\r\n"),
    ("cl-overflow", "Content-Length: 99999999999999999999999\r\n"),
    ("cl-two-values", "Content-Length: 5\r\nContent-Length: 6\r\n"),
    ("cl-list", "Content-Length: 5, 6\r\n"),
    ("cl-hex", "Content-Length: 0x10\r\n"),
    ("cl-plus", "Content-Length: +5\r\n"),
    ("cl-empty", "Content-Length: \r\n"),
    ("cl-and-chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
    ("te-gzip", "Transfer-Encoding: gzip\r\n"),
    ("te-gzip-chunked", "Transfer-Encoding: gzip, chunked\r\n"),
    ("te-chunked-gzip", "Transfer-Encoding: chunked, gzip\r\n"),
    ("te-twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
    ("te-identity", "Transfer-Encoding: identity\r\n"),
    ("te-control-byte", "Transfer-Encoding: \x01chunked\r\n"),
    ("two-hosts", "Host: other\r\n"),
    ("field-without-colon", "Foo\r\n"),
    ("blank-in-name", "Foo Bar: x\r\n"),
    ("blank-before-colon", "Foo : x\r\n"),
    ("nul-in-value", "Foo: a\x00b\r\n"),
    ("cr-in-value", "Foo: a\rb\r\n"),
    ("bare-lf", "Foo: a\nBar: b\r\n"),
]

def request_text(name, fields, origin="{o}"):
    """A POST to the origin at 127.0.0.1:origin carrying fields and a 5-byte body."""
    return ("POST http://127.0.0.1:%s/refused/%s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n%s\r\nhello"
            % (origin, name, origin, fields))
