"""The import steps' reentry points with a hostile action at each: every import ends as a model
of the steps says, or in an ordinary exception, never in a crash, and the module works afterwards.

The steps reach their points only in a process where no import of the module has succeeded yet,
so each case runs in a child (tests/import_steps.py) that imports the module in a fork of itself
for every N, beside the model's run in another. Each case starts from a state where the module's
own imports are registered (the actions take them out of the registry, block them or put stand-ins
there, from the hook's thread or another): the import system's way, the create and execute steps
alone, and steps that fail for want of CommandResult. tests/test_reentry_points.py checks the
undisturbed imports' points against the model, for these cases and two more. Runs only in a build
with the hook (tools/test-sanitized, tools/build-debug; test_reentry_points.py's own hooked build
otherwise), as the sweep does. About half a minute: the mutation runs take the undisturbed imports'
check only.
"""

from __future__ import annotations

import pytest
from import_steps import ALL_ACTIONS
from support import run_child

from quorvane.injection import synthetic

pytestmark = pytest.mark.skipif(
    not hasattr(type(synthetic._ok), "_set_reentry_hook"),
    reason="needs a build with the reentry hook (tools/test-sanitized, tools/build-debug)",
)


@pytest.mark.parametrize(
    "case", ["import-with-its-modules-registered", "steps", "steps-without-CommandResult"]
)
def test_an_action_at_every_point_of_the_import_steps_ends_as_the_model_does(case):
    report = run_child("import_steps", case, list(ALL_ACTIONS), timeout=300)
    assert report["differences"] == []
    assert set(report["runs"]) == set(ALL_ACTIONS)
    # Every action ran at every point of the undisturbed import, and at its releases.
    assert min(report["runs"].values()) > len(report["model_names"])
