"""Synthetic payload builders for fault injection."""

# The module binds json, Any and CommandResult for its own use (it looks them up at call time);
# they are not part of its interface, so nothing here re-exports them.
from collections.abc import Iterable
from typing import Any, SupportsIndex, SupportsInt

from quorvane.provision.environment import CommandResult

INVENTORY_PROBE: str
DMESG_XID_PROBE: str
FILESYSTEM_PROBE: str
HEALTHY: dict[str, Any]

def _ok(stdout: str) -> CommandResult: ...
def inventory_csv(gpu_count: int, gpu_name: str, temperature_c: float, driver: str) -> str: ...

# Codes are numbers: each item goes through int(); an empty or None codes gives "".
def dmesg_xid(codes: Iterable[SupportsInt | SupportsIndex] | None) -> str: ...
def filesystem_json(disk_free_gb: float, disk_free_pct: float) -> str: ...
def respond(command: str, params: dict[str, Any]) -> CommandResult | None: ...
def apply_snapshot_overlay(
    snapshots: list[dict[str, Any]], overlay: dict[str, Any]
) -> list[dict[str, Any]]: ...
