"""The reentry hook of the test build (reentry.h), which the sweep of tests/test_reentry_points.py
leans on: it is called once at every point a call reaches, and not again while it runs (a call of
the module from inside it reaches points of its own); an exception of its own is reported as
unraisable and the call goes on as without the hook; the hook, whatever it returns and a hook
replaced or removed are released. Runs only in a build with the hook (tools/test-sanitized,
tools/build-debug), as the sweep does."""

from __future__ import annotations

import gc
import sys
import weakref

import pytest
from support import Index, pure

from quorvane.injection import synthetic

set_reentry_hook = getattr(type(synthetic._ok), "_set_reentry_hook", None)
pytestmark = pytest.mark.skipif(
    set_reentry_hook is None,
    reason="needs a build with the reentry hook (tools/test-sanitized, tools/build-debug)",
)

# Each Index is converted at a point of its own, and each call reaches releases too.
CODES = [13, 31, 79]


def call():
    return synthetic.dmesg_xid([Index(code) for code in CODES])


class Result:
    """What a hook returns: an object of its own, which the module must release."""


class Recorder:
    """A hook: records the names of the points, runs `inside` at each (not from inside itself,
    should the module call it there: the test then fails at once instead of recursing), then
    returns `result()` or raises `raises(name)`."""

    def __init__(self, inside=None, result=None, raises=None):
        self.names: list[str] = []
        self.inside, self.result, self.raises = inside, result, raises
        self.depth = 0

    def __call__(self, name):
        self.names.append(name)
        if self.inside is not None and self.depth == 0:
            self.depth += 1
            try:
                self.inside()
            finally:
                self.depth -= 1
        if self.raises is not None:
            raise self.raises(name)
        return None if self.result is None else self.result()


@pytest.fixture
def hooked_call():
    """Runs `call` with `hook` installed; the hook is removed afterwards, whatever happens."""

    def run(hook, function=call):
        set_reentry_hook(hook)
        try:
            return function()
        finally:
            set_reentry_hook(None)

    yield run
    set_reentry_hook(None)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def test_a_call_of_the_module_from_inside_the_hook_reaches_no_hook(hooked_call, unraisable):
    plain = Recorder()
    assert hooked_call(plain) == pure.dmesg_xid(CODES)
    assert plain.names.count("conversion") >= len(CODES)
    # The same call again at every point: its own points do not reach the hook, which sees the
    # outer call's points and no more.
    nested = Recorder(inside=call)
    assert hooked_call(nested) == pure.dmesg_xid(CODES)
    assert nested.names == plain.names
    assert not unraisable


@pytest.mark.parametrize("error", [ZeroDivisionError, KeyboardInterrupt])
def test_an_exception_of_the_hook_is_reported_as_unraisable_and_the_call_goes_on(
    hooked_call, unraisable, error
):
    plain = Recorder()
    hooked_call(plain)
    raising = Recorder(raises=error)
    assert hooked_call(raising) == pure.dmesg_xid(CODES)
    # Every point still reaches the hook, and each of its exceptions is reported once.
    assert raising.names == plain.names
    assert [(type(u.exc_value), str(u.exc_value)) for u in unraisable] == [
        (error, name) for name in raising.names
    ]
    assert all(u.object is raising for u in unraisable)


def test_a_failing_call_raises_as_without_the_hook(hooked_call, unraisable):
    # The points reached while the call's exception is pending (the releases on its way out)
    # run the hook with the exception put aside, and put it back.
    def failing():
        return synthetic.dmesg_xid([Index(13), Index(31), "x"])

    with pytest.raises(ValueError) as plain:
        failing()
    hook = Recorder(result=Result)
    with pytest.raises(ValueError) as hooked:
        hooked_call(hook, failing)
    assert str(hooked.value) == str(plain.value)
    assert hook.names
    assert not unraisable


def test_the_hook_what_it_returns_and_a_replaced_or_removed_hook_are_released(hooked_call):
    results = []

    def result():
        made = Result()
        results.append(weakref.ref(made))
        return made

    first, second = Recorder(result=result), Recorder(result=result)
    hooks = [weakref.ref(first), weakref.ref(second)]
    set_reentry_hook(first)
    call()
    set_reentry_hook(second)  # replaces the first
    call()
    set_reentry_hook(None)  # removes the second
    del first, second
    gc.collect()
    assert len(results) > 2 * len(CODES)
    assert [r for r in results if r() is not None] == []
    assert [h() for h in hooks] == [None, None]


def test_the_note_on_a_refused_subclass_argument_is_added_at_a_point(hooked_call):
    # add_note is looked up on the exception and called: a call, which the sweep's cases (exact
    # arguments) never reach.
    class Sub(str):
        pass

    hook = Recorder()
    with pytest.raises(TypeError) as refused:
        hooked_call(hook, lambda: synthetic._ok(Sub("x")))
    assert len(refused.value.__notes__) == 1
    assert [name for name in hook.names if name != "release"] == ["call"]
