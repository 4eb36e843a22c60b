#!/usr/bin/env python3
"""Runs every code example of the user's guide and compares what it prints
with what the guide shows.

check_docs.py [--driver FILE] [--snapshots DIR] QEL DOC.md [DOC.md...]

Every fenced code block of a guide file is one of three kinds, and a block
of any other kind is a failure (no example goes unchecked):
- a console transcript: its first line begins with the prompt ">> ". Lines
  that begin with a prompt (PROMPTS) are typed; a line that begins
  with an open delimiter and four spaces right after a typed line is typed
  too (the console's continuation prompt); every other line is what the
  console prints. The transcripts of one file run, in order, in one text
  console (QEL reading standard input), so later ones see what earlier
  ones made.
- a shell session: its first line begins with "$ ". Each "$ " line is a
  command, run by sh (one shell for the block, `qel` on its PATH); the
  lines up to the next command are what it prints, standard error
  included.
- a file: the block is preceded by the comment <!-- file: NAME -->; its text
  is written to NAME, for the examples after it to use.
A transcript preceded by <!-- varies: times --> shows durations that differ
from run to run (a profile): any time there stands for any other.
Each file's examples run in a directory of their own, with a fresh home,
configuration and cache.

With --driver (the GUI chapters, under the display wrapper), the console
first runs the driver, a Qel file that acts as the user in the windows the
examples open, and each transcript is announced to it: the comment
<!-- user: STEPS --> before a transcript gives the steps (Qel values, read
by the driver), and without one the driver closes the windows the
transcript opened once they have shown. --snapshots DIR is where the
driver's `snap` steps save the windows as PNG files.
"""
import http.server
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

LIMIT = 120  # seconds any one example may take before it counts as hung
# (the last one is an example's own: the guide shows how to change it)
PROMPTS = (">> ", "debug> ", "qel> ")
CONTINUATION = re.compile(r"^[\[({<]    ")
FENCE = re.compile(r"^```")
COMMENT = re.compile(r"^<!--\s*(file|user|varies):\s*(.*?)\s*-->\s*$")
DURATION = re.compile(r"\b\d+:\d\d:\d\d(\.\d+)?")

# Where the examples seem to run: the path of each file's directory is
# shown as this one.
SHOWN_DIR = "/home/ann/work"
# The examples that read urls reach this stand-in for the web (a proxy on
# the loopback, named by http_proxy): a page like the one example.com
# serves, whatever the host.
PAGE = b"""<!doctype html>
<html>
<head>
    <title>Example Domain</title>
    <meta charset="utf-8" />
</head>
<body>
<div>
    <h1>Example Domain</h1>
    <p>This domain is for use in illustrative examples in documents.</p>
</div>
</body>
</html>
"""

failures = []


class Web(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        self.send_response_only(200)
        self.send_header("Content-Type", "text/html; charset=UTF-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self.answer(PAGE)

    def do_HEAD(self):
        self.answer(PAGE)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer(PAGE)

    def log_message(self, *args):
        pass


def start_web():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Web)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


def fail(where, what, expected=None, actual=None):
    failures.append(where)
    print(f"FAIL {where}: {what}")
    if expected is not None:
        import difflib
        diff = list(difflib.unified_diff(expected.splitlines(), actual.splitlines(),
                                         "guide", "actual", lineterm="", n=2))
        for line in diff[:60]:
            print("    " + line)
        if len(diff) > 60:
            print(f"    ... ({len(diff) - 60} lines more)")


def blocks(path):
    """The fenced blocks of a file: (line number, annotation kind, its text, lines)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found, note, i = [], None, 0
    while i < len(lines):
        line = lines[i]
        m = COMMENT.match(line)
        if m:
            note = (m.group(1), m.group(2))
        elif FENCE.match(line):
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not FENCE.match(lines[i]):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                fail(f"{path}:{start}", "code block without its end")
            found.append((start, note, body))
            note = None
        elif line.strip():
            note = None
        i += 1
    return found


def normal(text, work=None):
    """Text compared line by line, without trailing blanks, the examples'
    directory shown as SHOWN_DIR."""
    if work:
        text = text.replace(work, SHOWN_DIR)
    return "\n".join(line.rstrip() for line in text.split("\n")).rstrip("\n")


class Console:
    """One text console reading the examples on its standard input."""

    def __init__(self, qel, work, env):
        self.proc = subprocess.Popen([qel], cwd=work, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.count = 0
        self.pending = b""

    def run(self, typed):
        """Types the lines, then a marker line; answers what the console
        printed before the marker's prompt, or None when it did not come."""
        self.count += 1
        marker = f"<doc-example {self.count}>"
        text = "".join(line + "\n" for line in typed) + f"print {{{marker}}}\n"
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            return None
        end = f"{marker}\n".encode()
        deadline = time.time() + LIMIT
        while end not in self.pending:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.pending += chunk
        out, self.pending = self.pending.split(end, 1)
        # (the marker was typed at a prompt, which is not the example's)
        out = out.decode("utf-8", "replace")
        prompt = next((p for p in PROMPTS if out.endswith(p)), "")
        return out[:len(out) - len(prompt)]

    def close(self):
        """Ends the console: answers its status and what it printed after
        the last example (a report on its way out is read there)."""
        try:
            rest = self.proc.communicate(timeout=LIMIT)[0]  # (closes its input)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest = self.proc.communicate()[0]
        return self.proc.returncode, (self.pending + (rest or b"")).decode("utf-8", "replace")


def transcript(body):
    """The lines typed and the text the console prints for them (a typed
    line shows only its prompt: the console does not echo a pipe)."""
    typed, shown, previous_typed = [], [], False
    for line in body:
        # (a prompt alone, its blank trimmed, is an empty line typed)
        prompt = next((p for p in PROMPTS if line.startswith(p) or line == p.rstrip()), None)
        if prompt is None and previous_typed and CONTINUATION.match(line):
            prompt = line[:5]
        if prompt is not None:
            typed.append(line[len(prompt):] if line.startswith(prompt) else "")
            shown.append(prompt)
            previous_typed = True
        else:
            shown.append(line + "\n")
            previous_typed = False
    return typed, "".join(shown)


def shell(body, work, env, where):
    """Runs the commands of a shell session in one sh; compares each one's
    output with the lines after it."""
    commands, expected = [], []
    for line in body:
        if line.startswith("$ "):
            commands.append(line[2:])
            expected.append([])
        elif expected:
            expected[-1].append(line)
    script = ""
    for n, command in enumerate(commands):
        # (the status of the command survives its marker, for `echo $?`)
        script += f"{command}\n__s=$?; echo '<doc-command {n}>'; (exit $__s)\n"
    try:
        run = subprocess.run(["sh", "-c", script], cwd=work, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        fail(where, "the commands did not end")
        return
    out = run.stdout.decode("utf-8", "replace").replace(work, SHOWN_DIR)
    for n, command in enumerate(commands):
        mark = f"<doc-command {n}>\n"
        if mark not in out:
            fail(where, f"`{command}` did not end", "\n".join(expected[n]), out)
            return
        got, out = out.split(mark, 1)
        if normal(got) != normal("\n".join(expected[n])):
            fail(f"{where} `{command}`", "prints otherwise", normal("\n".join(expected[n])), normal(got))


def check(doc, qel, driver, snapshots, root, web):
    name = os.path.splitext(os.path.basename(doc))[0]
    work = os.path.join(root, name)
    home = os.path.join(root, name + "-home")
    for d in (work, os.path.join(home, "bin"), os.path.join(home, "config"), os.path.join(home, "cache")):
        os.makedirs(d)
    os.symlink(qel, os.path.join(home, "bin", "qel"))
    # A caret that blinks would make the pictures of windows differ from
    # one run to the next: it stays on.
    os.makedirs(os.path.join(home, "config", "gtk-3.0"))
    with open(os.path.join(home, "config", "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-cursor-blink = false\n")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), TZ="UTC",
               http_proxy=web, no_proxy="localhost,127.0.0.1",
               PATH=os.path.join(home, "bin") + os.pathsep + os.environ.get("PATH", ""))
    # The examples are checked for what they print; the collector stress
    # would only make them slow (the test's passes run them without it).
    env.pop("QEL_GC_STRESS", None)
    console = None
    for line, note, body in blocks(doc):
        where = f"{os.path.relpath(doc)}:{line}"
        if note and note[0] == "file":
            os.makedirs(os.path.dirname(os.path.join(work, note[1])), exist_ok=True)
            with open(os.path.join(work, note[1]), "w", encoding="utf-8") as f:
                f.write("\n".join(body) + "\n")
        elif body and body[0].startswith(">> "):
            if console is None:
                console = Console(qel, work, env)
                start = [f"do to-qel-file {{{driver}}}"] if driver else []
                if driver and snapshots:
                    start.append(f"driver/snapshots: dirize to-qel-file {{{snapshots}}}")
                if console.run(start) is None:
                    fail(where, "the console did not start")
                    return
            if driver:
                steps = note[1] if note and note[0] == "user" else ""
                if console.run([f"driver/arm [{steps}]"]) is None:
                    fail(where, "the driver did not take the steps")
                    return
            typed, expected = transcript(body)
            actual = console.run(typed)
            if actual is None:
                fail(where, "the console did not answer", expected, console.pending.decode("utf-8", "replace"))
                console.close()
                return
            if note and note == ("varies", "times"):
                actual, expected = DURATION.sub("<time>", actual), DURATION.sub("<time>", expected)
            if normal(actual, work) != normal(expected):
                fail(where, "prints otherwise", normal(expected), normal(actual, work))
        elif body and body[0].startswith("$ "):
            shell(body, work, env, where)
        else:
            fail(where, "a code block that is neither a transcript, nor a shell session, nor a file")
    if console is not None:
        status, rest = console.close()
        if status != 0:
            fail(doc, f"the console ended with status {status}")
            print(rest)


def main():
    args = sys.argv[1:]
    driver = snapshots = None
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--driver":
            driver = os.path.abspath(args.pop(0))
        elif option == "--snapshots":
            snapshots = os.path.abspath(args.pop(0))
        else:
            sys.exit(f"check_docs.py: unknown option {option}")
    qel, docs = os.path.abspath(args[0]), args[1:]
    root = tempfile.mkdtemp(prefix="qel-docs-")
    web = start_web()
    try:
        for doc in docs:
            check(os.path.abspath(doc), qel, driver, snapshots, root, web)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} example(s) differ from the guide")
        sys.exit(1)
    print(f"every example of {len(docs)} file(s) prints what the guide shows")


main()
