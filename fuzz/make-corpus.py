#!/usr/bin/env python3
"""Writes each fuzz target's starting corpus from the cases the unit tests already hold.

Every string literal of a target's test files (adjacent literals joined, C escapes and raw
strings decoded) becomes one input, shaped the way the target reads its input. Inputs are named
by the SHA-1 of their bytes, as libFuzzer names its own, so running this twice changes nothing.
The targets, their test files and shapes come from the list fuzz/CMakeLists.txt writes into the
build folder (one line each: name, dictionary, shape, test files).

    fuzz/make-corpus.py build/fuzz/fuzz/targets.txt OUT_DIR     # writes OUT_DIR/<target>/...
"""

import hashlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# A literal: an optional prefix (u8, R), the quoted body, an optional s/sv suffix.
LITERAL = re.compile(
    r'(?:u8)?R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"'
    r'|(?:u8)?"(?P<body>(?:[^"\\\n]|\\.)*)"(?:sv|s)?',
    re.S,
)
BETWEEN = re.compile(r"(?:\s|//[^\n]*\n)*")
SIMPLE = {"n": 10, "r": 13, "t": 9, "a": 7, "b": 8, "f": 12, "v": 11, "\\": 92, '"': 34,
          "'": 39, "?": 63, "0": 0}


def decode(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        kind = body[i + 1]
        if kind == "x":
            match = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(match.group(0), 16) & 0xFF)
            i += 2 + len(match.group(0))
        elif kind in "01234567" and re.match(r"[0-7]{1,3}", body[i + 1:]):
            digits = re.match(r"[0-7]{1,3}", body[i + 1:]).group(0)
            out.append(int(digits, 8) & 0xFF)
            i += 1 + len(digits)
        elif kind in "uU":
            width = 4 if kind == "u" else 8
            out += chr(int(body[i + 2:i + 2 + width], 16)).encode()
            i += 2 + width
        else:
            out.append(SIMPLE.get(kind, ord(kind)))
            i += 2
    return bytes(out)


def literals(path):
    """Every literal of a source file, with adjacent literals joined into one."""
    text = path.read_text(encoding="utf-8")
    found = []
    pos = 0
    joined = None
    joined_end = -1
    while True:
        match = LITERAL.search(text, pos)
        if not match:
            break
        # Skip character literals that hold a quote, such as '"'.
        if match.start() > 0 and text[match.start() - 1] == "'":
            pos = match.start() + 1
            continue
        value = match.group("raw").encode() if match.group("raw") is not None else decode(
            match.group("body"))
        gap = text[joined_end:match.start()] if joined is not None else None
        if joined is not None and BETWEEN.fullmatch(gap):
            joined += value
        else:
            if joined is not None:
                found.append(joined)
            joined = value
        joined_end = match.end()
        pos = match.end()
    if joined is not None:
        found.append(joined)
    return found


def from_tests(paths):
    values = []
    for path in paths:
        values += literals(ROOT / path)
    return [v for v in values if v]


def request_streams(values):
    streams = [v for v in values if b" " in v or b"\r\n" in v]
    inputs = []
    for stream in streams:
        inputs.append(b"\x00\x00" + stream)  # default settings, whole reads
        inputs.append(b"\x01\x03\x01\x07\x02" + stream)  # a 64-byte buffer, small reads
    # Pipelined pairs of the well-formed requests.
    requests = [s for s in streams if s.startswith((b"GET ", b"POST ")) and b"\r\n\r\n" in s]
    for first, second in zip(requests, requests[1:]):
        inputs.append(b"\x00\x01\x05" + first + second)
    return inputs


def request_paths(targets):
    inputs = []
    for target in targets:
        if b"\n" in target:
            continue
        inputs.append(target)
        inputs.append(target + b"\n127.0.0.1:5500")
        inputs.append(target + b"\n\n/static/*")
    return inputs


SHAPES = {
    "plain": lambda values: values,
    "request-stream": request_streams,
    "request-path": request_paths,
}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    targets = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8").split("\n")
    out = pathlib.Path(sys.argv[2])
    for line in filter(None, targets):
        target, _dictionary, shape, *tests = line.split(" ")
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        inputs = set(SHAPES[shape](from_tests(tests)))
        for value in inputs:
            (folder / hashlib.sha1(value).hexdigest()).write_bytes(value)
        print(f"{target}: {len(inputs)} inputs")


if __name__ == "__main__":
    main()
