"""Shared fixtures: the host stand-in is importable, and every test finds the module's namespace
and its healthy baseline as the import left them."""

from __future__ import annotations

import os
import re
import sys

import pytest

HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)

from quorvane.injection import synthetic  # noqa: E402  (needs the host stand-in on the path)


@pytest.fixture(autouse=True)
def namespace():
    """The module's namespace, for a test to rebind or delete names in. Afterwards every binding
    is back, in its order, and HEALTHY is the same dict with the same items."""
    names = vars(synthetic)
    saved = dict(names)
    healthy = synthetic.HEALTHY
    baseline = list(healthy.items())
    yield names
    if list(names) != list(saved) or any(names[k] is not v for k, v in saved.items()):
        names.clear()
        names.update(saved)
    if list(healthy.items()) != baseline:
        healthy.clear()
        healthy.update(baseline)


# A default repr ("<X object at 0x7f...>") in a test id differs from run to run: --lf, picking a
# test by its id and pytest-xdist (whose workers must collect the same ids) all fail on it.
ADDRESS = re.compile(r"0x[0-9a-f]{6,}")


def pytest_collection_modifyitems(config, items):
    unstable = [item.nodeid for item in items if ADDRESS.search(item.nodeid)]
    if unstable:
        raise pytest.UsageError(
            "test ids that hold a memory address (give the value a repr or the case an id): "
            + ", ".join(unstable)
        )
