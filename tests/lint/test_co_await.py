"""scripts/check-co-await: the tree passes, and the check tells the awaits it must refuse."""
import os
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "check-co-await")


def run(*paths):
    return subprocess.run(["/usr/bin/python3", SCRIPT, *map(str, paths)],
                          capture_output=True, text=True, timeout=60)


def test_src_has_no_await_in_a_condition():
    r = run(os.path.join(ROOT, "src"))
    assert r.returncode == 0, r.stderr


REFUSED = [
    ("if", "if (error_code ec = co_await Wait()) co_return ec;"),
    ("if with init", "if (auto r = co_await Read(); r.ec) co_return;"),
    ("if constexpr", "if constexpr (co_await Ready()) {}"),
    ("else if", "if (a) {} else if (co_await Ready()) {}"),
    ("negated", "if (!co_await Ready()) co_return;"),
    ("while", "while (co_await More()) ++n;"),
    ("do while", "do { ++n; } while (co_await More());"),
    ("for condition", "for (int i = 0; co_await More(i); ++i) {}"),
    ("range for", "for (auto& x : co_await List()) use(x);"),
    ("switch", "switch (co_await Kind()) { case 1: break; }"),
    ("nested parens", "if (f(g(co_await h()))) {}"),
    ("spans lines", "if (ok &&\n    co_await Ready()) {}"),
    ("?: condition", "int n = co_await Ready() ? 1 : 2;"),
    ("?: second operand", "int n = ready ? co_await Read() : 0;"),
    ("?: third operand", "return ready ? 0 : co_await Read();"),
    ("?: inside a call", "use(a, ready ? co_await Read() : 0, b);"),
    ("nested ?:", "int n = a ? 1 : b ? co_await Read() : 2;"),
    ("?: in a co_return", "co_return closed ? ClosedError() : co_await Wait();"),
]

ACCEPTED = [
    ("awaited into a local", "error_code ec = co_await Wait();\nif (ec) co_return ec;"),
    ("statement after if", "if (closed) co_return;\nco_await Wait();"),
    ("body of while", "while (more) co_await Step();"),
    ("body of for", "for (int i = 0; i < n; ++i) {\n  co_await Step(i);\n}"),
    ("?: inside the await's operand", "co_await Write(ready ? a : b);"),
    ("?: in an earlier statement", "int n = a ? 1 : 2; co_await Step(n);"),
    ("?: in a later argument list", "auto r = co_await Read(); use(r ? 1 : 2);"),
    ("in a comment", "// if (co_await x)\n/* while (co_await y) */ int n = 0;"),
    ("in a string", 'const char* s = "if (co_await x) a ? co_await b : c";'),
    ("character literals", "char q = '?'; co_await Step(q == '(' ? 1 : 2);"),
    ("digit separator", "int n = 1'000; co_await Step(n);"),
    ("raw string", 'auto s = R"x(if (co_await f()) )x"; co_await Step();'),
    ("a directive", "#define W(x) if (co_await x)\nco_await Step();"),
    ("identifier holding the word", "if (my_co_await_count) co_await Step();"),
]


def all_cases():
    for name, code in REFUSED:
        yield pytest.param(code, True, id="refused: " + name)
    for name, code in ACCEPTED:
        yield pytest.param(code, False, id="accepted: " + name)


@pytest.mark.parametrize("code,refused", all_cases())
def test_cases(tmp_path, code, refused):
    f = tmp_path / "case.cpp"
    f.write_text("asio::awaitable<void> F() {\n" + code + "\n}\n")
    r = run(f)
    if refused:
        assert r.returncode == 1, "not refused:\n" + code
        assert "case.cpp:" in r.stderr and "co_await in" in r.stderr
    else:
        assert r.returncode == 0, r.stderr


def test_names_file_and_line_of_each(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "a.h").write_text("x;\n\nif (co_await A()) {}\n")
    (tmp_path / "b.cpp").write_text("int n = r ? co_await B() : 0;\n")
    (tmp_path / "c.txt").write_text("if (co_await C()) {}\n")  # not C++: not read
    r = run(tmp_path)
    assert r.returncode == 1
    lines = sorted(r.stderr.splitlines())
    assert len(lines) == 2, r.stderr
    assert lines[0].endswith("b.cpp:1: co_await in an operand of ?:; await into a local first")
    assert lines[1].endswith("a.h:3: co_await in the condition of if; await into a local first")
