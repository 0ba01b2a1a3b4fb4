"""Host stand-in for the backend's command environment."""

from __future__ import annotations

from typing import NamedTuple


class CommandResult(NamedTuple):
    """The record of one command run on a node."""

    command: list[str]
    returncode: int
    stdout: str
    stderr: str
