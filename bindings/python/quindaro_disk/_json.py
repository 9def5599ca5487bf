"""Parsing the library's JSON documents, at any depth."""

import json
import re
from typing import Any, List, NoReturn, Tuple

_scanstring: Any = json.decoder.scanstring  # type: ignore[attr-defined]


def parse(text: bytes) -> Any:
    """A report's bytes as Python values; names keep non-UTF-8 bytes as
    surrogate escapes."""
    decoded = text.decode("utf-8", "surrogateescape")
    try:
        return json.loads(decoded)
    except RecursionError:
        # json recurses once per nesting level (twice per directory level of
        # a tree) and gives up near the interpreter's recursion limit; deeper
        # documents are read again without recursion.
        return _loads_deep(decoded)


_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?")
_WHITESPACE = re.compile(r"[ \t\n\r]*")
_IN_ARRAY = object()  # the key of a container on the stack that is an array


def _loads_deep(s: str) -> Any:
    """json.loads for documents of any depth: the containers being filled are
    kept on an explicit stack, so nesting costs no Python recursion. Values
    come out as json.loads gives them (dicts keep the document's key order)."""
    n = len(s)
    stack: List[List[Any]] = []  # [container, key or _IN_ARRAY] for each open container
    container: Any
    value: Any

    def fail(what: str, at: int) -> NoReturn:
        raise json.JSONDecodeError(what, s, at)

    def skip(i: int) -> int:
        return _WHITESPACE.match(s, i).end()  # type: ignore[union-attr]  # matches the empty text too

    def read_key(i: int) -> Tuple[str, int]:
        i = skip(i)
        if s[i : i + 1] != '"':
            fail("Expecting property name enclosed in double quotes", i)
        key, i = _scanstring(s, i + 1, True)
        i = skip(i)
        if s[i : i + 1] != ":":
            fail("Expecting ':' delimiter", i)
        return key, i + 1

    i = 0
    while True:
        i = skip(i)
        c = s[i : i + 1]
        if c == "{" or c == "[":
            container = {} if c == "{" else []
            i = skip(i + 1)
            if s[i : i + 1] == ("}" if c == "{" else "]"):
                value = container
                i += 1
            elif c == "{":
                key, i = read_key(i)
                stack.append([container, key])
                continue
            else:
                stack.append([container, _IN_ARRAY])
                continue
        elif c == '"':
            value, i = _scanstring(s, i + 1, True)
        elif s.startswith("true", i):
            value, i = True, i + 4
        elif s.startswith("false", i):
            value, i = False, i + 5
        elif s.startswith("null", i):
            value, i = None, i + 4
        else:
            m = _NUMBER.match(s, i)
            if m is None or m.end() == i:
                fail("Expecting value", i)
            value = float(m.group()) if m.group(1) or m.group(2) else int(m.group())
            i = m.end()
        # A value is complete: hand it to its container, closing every
        # container that ends here, until one goes on with another value.
        while True:
            if not stack:
                i = skip(i)
                if i != n:
                    fail("Extra data", i)
                return value
            top = stack[-1]
            container, key = top
            if key is _IN_ARRAY:
                container.append(value)
            else:
                container[key] = value
            i = skip(i)
            c = s[i : i + 1]
            if c == ",":
                if key is not _IN_ARRAY:
                    top[1], i = read_key(i + 1)
                else:
                    i += 1
                break
            if c != ("]" if key is _IN_ARRAY else "}"):
                fail("Expecting ',' delimiter", i)
            i += 1
            stack.pop()
            value = container
