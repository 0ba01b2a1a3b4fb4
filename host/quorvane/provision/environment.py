"""Host stand-in for the backend's command environment.

``CommandResult`` is the record the synthetic module builds for a probe answer.
``run_node_shell`` is a stand-in for the backend's node command runner: while a fault is active
it asks the synthetic module first; it never runs anything on a real node.
"""

from __future__ import annotations

from typing import Any, NamedTuple

# Returned for every command that nothing answers: the stand-in has no real node to run it on.
NOT_SIMULATED_RETURNCODE = 127


class CommandResult(NamedTuple):
    """The record of one command run on a node."""

    command: list[str]
    returncode: int
    stdout: str
    stderr: str


def run_node_shell(
    node: str, command: str, fault_params: dict[str, Any] | None = None
) -> CommandResult:
    """Run ``command`` on ``node``, answered by the synthetic module while a fault is active.

    ``fault_params`` is the active fault's overlay of the healthy baseline, ``None`` when no fault
    is active; an empty dict is a fault that changes nothing (the pure baseline). A probe command
    is answered with the synthetic output; any other command, and every command while no fault
    is active, gets a failed "not simulated" result.
    """
    if fault_params is not None:
        # Imported here: the extension imports CommandResult from this module when it loads.
        from quorvane.injection import synthetic

        params = {**synthetic.HEALTHY, **fault_params}
        result = synthetic.respond(command, params)
        if result is not None:
            return result
    return CommandResult(
        ["bash", "-lc", command],
        NOT_SIMULATED_RETURNCODE,
        "",
        f"{node}: not simulated: the host stand-in runs no real commands",
    )
