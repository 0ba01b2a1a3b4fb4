"""Small stand-ins the tests pass where the module expects a host object: a str subclass, an
error of its own, an index-only number, a recording callable and two mappings that are not dicts.

Nothing here imports the module, pytest or the host package, so tools/valgrind_script.py (run
under valgrind and LeakSanitizer) takes the same stand-ins; tests/support.py hands them on.
"""

from __future__ import annotations

from collections.abc import Mapping


class Text(str):
    """A str subclass that adds nothing: refused where a parameter takes exactly str."""


class Boom(Exception):
    """An error a stand-in raises, to be seen passing through unchanged."""


class Index:
    """A number that is not an int: int() and operator.index() read it through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):  # the test id: how the case was made
        return f"Index({self.value!r})"


class Recorder:
    """A callable that records every call and returns (or raises) what it was given."""

    def __init__(self, result: object = None, raises: BaseException | None = None):
        self.calls: list[tuple[tuple, dict]] = []
        self.result = result
        self.raises = raises

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.raises is not None:
            raise self.raises
        return self.result


class KeysMapping:
    """Not a Mapping subclass: dict() and dict.update() read it through keys() and item reads."""

    def __init__(self, data):
        self.data = data

    def keys(self):
        return list(self.data)

    def __getitem__(self, key):
        return self.data[key]


class ReadOnly(Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class EqRaisesWithHashOf:
    """A key with another key's hash whose == raises `error`: a dict lookup of that other key
    that reaches this one's entry fails with `error`."""

    def __init__(self, text: str, error: BaseException):
        self.text, self.error = text, error

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise self.error

    def __repr__(self):  # the test id
        return f"EqRaisesWithHashOf({self.text!r})"
