"""Pure-Python version of quorvane.injection.synthetic, the baseline of the benchmarks.

Written the way a Python developer would write the module from its rules: plain functions,
f-strings, ``str.join``, ``dict(...)`` or ``dict.copy`` with ``.update``. Argument handling goes only as far as
the natural ``int()`` / ``float()`` conversions. ``bench/run.py`` checks that every benchmarked
input gives the same output here as in the extension before it times anything.
"""

from __future__ import annotations

import json
from typing import Any

from quorvane.provision.environment import CommandResult

INVENTORY_PROBE = "--query-gpu=index,name,temperature.gpu"
DMESG_XID_PROBE = "NVRM: Xid"
FILESYSTEM_PROBE = "disk_free_pct"

HEALTHY: dict[str, Any] = {
    "gpu_name": "NVIDIA H100 80GB HBM3",
    "gpu_count": 8,
    "temperature_c": 35.0,
    "driver": "550.90.07",
    "xid_codes": (),
    "disk_free_gb": 600.0,
    "disk_free_pct": 70.0,
}


def _ok(stdout: str) -> CommandResult:
    return CommandResult(["bash", "-lc", "<synthetic-injection>"], 0, stdout, "")


def inventory_csv(gpu_count: int, gpu_name: str, temperature_c: float, driver: str) -> str:
    """index, name, temperature.gpu, driver_version, pci.bus_id (csv,noheader,nounits)."""
    temperature_c = float(temperature_c)
    return "\n".join(
        [
            f"{i}, {gpu_name}, {temperature_c:.0f}, {driver}, 00000000:{(0x1B + i) & 0xFF:02X}:00.0"
            for i in range(max(0, int(gpu_count)))
        ]
    )


def dmesg_xid(codes: Any) -> str:
    """Kernel-log XID lines, one per code, timestamps rising by one second from 12345.678."""
    return "\n".join(
        [
            f"[{12345.678 + offset:14.6f}] NVRM: Xid (PCI:0000:1b:00): {int(code)}, pid=0, Channel 00000010"
            for offset, code in enumerate(codes or ())
        ]
    )


def filesystem_json(disk_free_gb: float, disk_free_pct: float) -> str:
    return json.dumps(
        {
            "disk_total_gb": 1024.0,
            "disk_free_gb": float(disk_free_gb),
            "disk_free_pct": float(disk_free_pct),
            "inode_free_pct": 70.0,
        },
        sort_keys=True,
    )


def effective_parameters(params: dict[str, Any]) -> dict[str, Any]:
    """A copy of HEALTHY as bound now, updated with ``params``. An exact dict is copied
    (``dict.copy``, which takes a compact table over whole, comparing no keys); anything else
    goes through ``dict()``. The two differ for a baseline that had an entry deleted and holds
    keys whose hashes collide: ``dict()`` re-inserts every key and compares those, ``copy``
    does not."""
    healthy = HEALTHY
    if healthy is None:
        raise TypeError("argument after ** must be a mapping, not NoneType")
    p = dict.copy(healthy) if type(healthy) is dict else dict(healthy)
    if params:
        p.update(params)
    return p


def respond(command: str, params: dict[str, Any]) -> CommandResult | None:
    p = effective_parameters(params)
    if INVENTORY_PROBE in command:
        count = max(0, int(p["gpu_count"]) + int(p.get("gpu_count_delta", 0)))
        return _ok(inventory_csv(count, p["gpu_name"], p["temperature_c"], p["driver"]))
    if "dmesg" in command and DMESG_XID_PROBE in command:
        return _ok(dmesg_xid(p["xid_codes"]))
    if FILESYSTEM_PROBE in command:
        return _ok(filesystem_json(p["disk_free_gb"], p["disk_free_pct"]))
    return None


def apply_snapshot_overlay(
    snapshots: list[dict[str, Any]], overlay: dict[str, Any]
) -> list[dict[str, Any]]:
    if not overlay:
        return snapshots
    merged = []
    for snapshot in snapshots:
        clone = dict(snapshot)
        clone.update(overlay)
        merged.append(clone)
    return merged
