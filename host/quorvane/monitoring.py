"""Host stand-in for the backend's node checks and live monitoring loop.

The detection path of one node, as the backend runs it:

1. each probe command goes through ``run_node_shell``; while a fault is active the synthetic
   module answers it (GPU inventory CSV, kernel-log XID lines, filesystem JSON);
2. the probe output is parsed as the backend's checks read it;
3. ``_hardware_telemetry_loop`` reads per-GPU telemetry snapshots and passes them through
   ``synthetic.apply_snapshot_overlay`` with the fault's telemetry overlay;
4. the parsed outputs and the latest snapshots are turned into findings.

Never shipped; used by the tests and the demo.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from quorvane.injection import synthetic
from quorvane.provision.environment import CommandResult, run_node_shell

# What a healthy node of this cluster looks like, and when the checks raise a finding.
EXPECTED_GPUS = 8
GPU_TEMP_LIMIT_C = 85.0
DISK_MIN_FREE_PCT = 10.0
DISK_MIN_FREE_GB = 50.0

# The probe commands as the backend sends them to a node. Each carries the substring by which
# the synthetic module recognises it.
INVENTORY_COMMAND = (
    "nvidia-smi --query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id"
    " --format=csv,noheader,nounits"
)
XID_COMMAND = "dmesg 2>/dev/null | grep -F 'NVRM: Xid'"
FILESYSTEM_COMMAND = (
    'python3 -c \'import json, os; s = os.statvfs("/"); gb = s.f_frsize / 1e9;'
    ' print(json.dumps({"disk_total_gb": s.f_blocks * gb, "disk_free_gb": s.f_bavail * gb,'
    ' "disk_free_pct": 100.0 * s.f_bavail / s.f_blocks,'
    ' "inode_free_pct": 100.0 * s.f_favail / s.f_files}, sort_keys=True))\''
)
PROBE_COMMANDS = {
    "inventory": INVENTORY_COMMAND,
    "kernel-log": XID_COMMAND,
    "filesystem": FILESYSTEM_COMMAND,
}

# XID codes the checks know by name; any other code is reported as a warning.
XID_MEANINGS = {
    13: ("graphics engine exception", "warning"),
    31: ("GPU memory page fault", "warning"),
    43: ("GPU stopped processing", "warning"),
    48: ("double-bit ECC error", "critical"),
    63: ("ECC page retirement or row remapping recorded", "warning"),
    64: ("ECC page retirement or row remapping failed", "critical"),
    74: ("NVLink error", "critical"),
    79: ("GPU has fallen off the bus", "critical"),
    92: ("high single-bit ECC error rate", "warning"),
    94: ("contained ECC error", "warning"),
    95: ("uncontained ECC error", "critical"),
}

# The driver prints the PCI address between "Xid" and the code ("Xid (PCI:0000:1b:00): 79");
# a bare Xid[^0-9]*([0-9]+) would capture the PCI domain 0000, so the address is skipped.
_XID_PATTERN = re.compile(r"Xid(?: \([^)]*\))?[^0-9]*([0-9]+)")


@dataclass(frozen=True)
class Fault:
    """An injected fault: probe parameters over the healthy baseline and a telemetry overlay."""

    params: dict[str, Any] = field(default_factory=dict)
    overlay: dict[str, Any] = field(default_factory=dict)


class Finding(NamedTuple):
    """One problem the detection path reports for a node."""

    source: str  # "inventory", "kernel-log", "filesystem" or "telemetry"
    kind: str  # e.g. "gpu_missing", "xid_79", "disk_full"
    severity: str  # "critical" or "warning"
    gpus: tuple[int, ...]  # the GPUs concerned; empty when the finding is not per GPU
    detail: str


class GpuRow(NamedTuple):
    """One row of the GPU inventory probe."""

    index: int
    name: str
    temperature_c: float
    driver: str
    pci_bus_id: str


@dataclass
class NodeReport:
    """Everything one pass of the detection path saw on a node."""

    node: str
    results: dict[str, CommandResult]
    inventory: list[GpuRow] | None
    xid_codes: list[int] | None
    filesystem: dict[str, Any] | None
    telemetry: list[list[dict[str, Any]]]
    findings: list[Finding]


# --- Parsers, as the backend's checks read the probe outputs ---------------------------------


def parse_inventory(stdout: str) -> list[GpuRow]:
    """Read the inventory CSV (no header, no units): one GPU per non-empty line."""
    rows = []
    for line in stdout.split("\n"):
        if not line.strip():
            continue
        columns = line.split(", ")
        if len(columns) != 5:
            raise ValueError(f"inventory row has {len(columns)} columns, expected 5: {line!r}")
        index, name, temperature, driver, bus_id = columns
        rows.append(GpuRow(int(index), name, float(temperature), driver, bus_id))
    return rows


def _check_xid_events(stdout: str) -> list[int]:
    """The XID codes of the kernel log, one per matching line, in log order."""
    codes = []
    for line in stdout.split("\n"):
        match = _XID_PATTERN.search(line)
        if match:
            codes.append(int(match.group(1)))
    return codes


def parse_filesystem(stdout: str) -> dict[str, Any]:
    """Read the filesystem probe's JSON object; the free-space figures must be numbers."""
    document = json.loads(stdout)
    if not isinstance(document, dict):
        raise ValueError(f"filesystem probe printed {type(document).__name__}, not an object")
    for key in ("disk_free_gb", "disk_free_pct"):
        if not isinstance(document.get(key), int | float):
            raise ValueError(f"filesystem probe gave no number for {key!r}")
    return document


# --- Live telemetry ----------------------------------------------------------------------------


def read_gpu_telemetry(node: str, tick: int = 0) -> list[dict[str, Any]]:
    """What NVML reports for the node's GPUs: a healthy reading, one snapshot per GPU."""
    return [
        {
            "index": i,
            "uuid": f"GPU-{node}-{i}",
            "pci_bus_id": f"00000000:{0x1B + i:02X}:00.0",
            "temperature_c": 34.0 + i % 3,
            "power_w": 118.0 + 3 * i + tick,
            "utilization_pct": 0.0,
            "memory_used_mib": 512,
            "memory_total_mib": 81559,
            "gpu_lost": False,
            "throttle_reasons": (),
            "ecc_sbe_volatile": 0,
            "ecc_dbe_volatile": 0,
            "retired_pages_pending": 0,
        }
        for i in range(EXPECTED_GPUS)
    ]


def _hardware_telemetry_loop(
    node: str, overlay: dict[str, Any] | None = None, *, rounds: int = 3
) -> list[list[dict[str, Any]]]:
    """Bounded stand-in for the live monitoring loop: ``rounds`` reads of the node's GPUs.

    Every read goes through the fault's overlay and the loop keeps the overlaid snapshots in
    place of its own. Returns the snapshots of every round, oldest first.
    """
    history = []
    for tick in range(rounds):
        snapshots = read_gpu_telemetry(node, tick)
        snapshots = synthetic.apply_snapshot_overlay(
            snapshots, overlay if overlay is not None else {}
        )
        history.append(snapshots)
    return history


# --- Checks: parsed outputs to findings --------------------------------------------------------


def _gpu_list(gpus: tuple[int, ...] | list[int]) -> str:
    if len(gpus) == 1:
        return f"GPU {gpus[0]}"
    if list(gpus) == list(range(gpus[0], gpus[0] + len(gpus))):
        return f"GPUs {gpus[0]}-{gpus[-1]}"
    return "GPUs " + ", ".join(str(g) for g in gpus)


def check_inventory(
    rows: list[GpuRow], expected_gpus: int = EXPECTED_GPUS, expected_driver: str | None = None
) -> list[Finding]:
    findings = []
    listed = {row.index for row in rows}
    missing = tuple(i for i in range(expected_gpus) if i not in listed)
    if missing:
        findings.append(
            Finding(
                "inventory",
                "gpu_missing",
                "critical",
                missing,
                f"{len(rows)} of {expected_gpus} expected GPUs listed; missing {_gpu_list(missing)}",
            )
        )
    extra = tuple(sorted(i for i in listed if not 0 <= i < expected_gpus))
    if extra:
        findings.append(
            Finding(
                "inventory",
                "gpu_unexpected",
                "warning",
                extra,
                f"{_gpu_list(extra)} listed beyond the {expected_gpus} expected",
            )
        )
    hot = [row for row in rows if row.temperature_c >= GPU_TEMP_LIMIT_C]
    if hot:
        findings.append(
            Finding(
                "inventory",
                "gpu_overheat",
                "critical",
                tuple(row.index for row in hot),
                f"{_gpu_list([row.index for row in hot])} at up to"
                f" {max(row.temperature_c for row in hot):.0f} °C (limit {GPU_TEMP_LIMIT_C:.0f} °C)",
            )
        )
    if expected_driver is not None:
        odd = [row for row in rows if row.driver != expected_driver]
        if odd:
            drivers = ", ".join(sorted({row.driver for row in odd}))
            findings.append(
                Finding(
                    "inventory",
                    "driver_mismatch",
                    "warning",
                    tuple(row.index for row in odd),
                    f"{_gpu_list([row.index for row in odd])} run driver {drivers},"
                    f" expected {expected_driver}",
                )
            )
    return findings


def check_xid(codes: list[int]) -> list[Finding]:
    findings = []
    for code in dict.fromkeys(codes):  # each distinct code once, in log order
        meaning, severity = XID_MEANINGS.get(code, ("unrecognised XID", "warning"))
        seen = codes.count(code)
        findings.append(
            Finding(
                "kernel-log",
                f"xid_{code}",
                severity,
                (),
                f"XID {code} ({meaning}) logged {seen} time{'s' if seen != 1 else ''}",
            )
        )
    return findings


def check_filesystem(document: dict[str, Any]) -> list[Finding]:
    free_gb, free_pct = document["disk_free_gb"], document["disk_free_pct"]
    if free_gb < DISK_MIN_FREE_GB or free_pct < DISK_MIN_FREE_PCT:
        return [
            Finding(
                "filesystem",
                "disk_full",
                "critical",
                (),
                f"{free_gb:g} GB ({free_pct:g}%) free; need at least"
                f" {DISK_MIN_FREE_GB:g} GB and {DISK_MIN_FREE_PCT:g}% free",
            )
        ]
    return []


def _as_number(value: Any) -> float | None:
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def check_telemetry(snapshots: list[dict[str, Any]]) -> list[Finding]:
    """Findings for one round of telemetry; GPUs are numbered by their place in the round."""
    lost, hot, throttled, dbe, unreadable = [], [], [], [], []
    for i, snapshot in enumerate(snapshots):
        if snapshot.get("gpu_lost"):
            lost.append(i)
        if snapshot.get("throttle_reasons"):
            throttled.append(i)
        temperature = _as_number(snapshot.get("temperature_c", 0.0))
        errors = _as_number(snapshot.get("ecc_dbe_volatile", 0))
        if temperature is None or errors is None:
            unreadable.append(i)
        if temperature is not None and temperature >= GPU_TEMP_LIMIT_C:
            hot.append(i)
        if errors is not None and errors > 0:
            dbe.append(i)
    findings = []
    if lost:
        findings.append(
            Finding(
                "telemetry",
                "gpu_lost",
                "critical",
                tuple(lost),
                f"{_gpu_list(lost)} report gpu_lost (unreachable through NVML)",
            )
        )
    if hot:
        top = max(float(snapshots[i]["temperature_c"]) for i in hot)
        findings.append(
            Finding(
                "telemetry",
                "gpu_overheat",
                "critical",
                tuple(hot),
                f"{_gpu_list(hot)} at up to {top:.0f} °C (limit {GPU_TEMP_LIMIT_C:.0f} °C)",
            )
        )
    if throttled:
        reasons = snapshots[throttled[0]]["throttle_reasons"]
        shown = ", ".join(map(str, reasons)) if isinstance(reasons, list | tuple) else reasons
        findings.append(
            Finding(
                "telemetry",
                "gpu_throttled",
                "warning",
                tuple(throttled),
                f"{_gpu_list(throttled)} throttled: {shown}",
            )
        )
    if dbe:
        findings.append(
            Finding(
                "telemetry",
                "ecc_double_bit",
                "critical",
                tuple(dbe),
                f"{_gpu_list(dbe)} report uncorrectable (double-bit) ECC errors",
            )
        )
    if unreadable:
        findings.append(
            Finding(
                "telemetry",
                "telemetry_unreadable",
                "warning",
                tuple(unreadable),
                f"{_gpu_list(unreadable)} report a non-numeric temperature or ECC count",
            )
        )
    return findings


# --- One pass of the detection path ------------------------------------------------------------


def _read_probe(source: str, result: CommandResult, parse, findings: list[Finding]):
    """Parse one probe's output; a failed or unreadable probe becomes a finding instead."""
    if result.returncode != 0:
        findings.append(
            Finding(
                source,
                "probe_failed",
                "critical",
                (),
                f"{source} probe exited {result.returncode}: {result.stderr}",
            )
        )
        return None
    try:
        return parse(result.stdout)
    except ValueError as error:  # json.JSONDecodeError is a ValueError
        findings.append(
            Finding(
                source,
                "probe_unreadable",
                "critical",
                (),
                f"{source} probe output unreadable: {error}",
            )
        )
        return None


def check_node(
    node: str,
    fault: Fault | None = None,
    *,
    expected_gpus: int = EXPECTED_GPUS,
    expected_driver: str | None = None,
    rounds: int = 3,
) -> NodeReport:
    """Run every probe and the telemetry loop on ``node`` and collect the findings.

    ``fault`` is the active fault, ``None`` when none is: then no probe is answered, since the
    stand-in has no real node to run them on.
    """
    params = fault.params if fault is not None else None
    results = {
        source: run_node_shell(node, command, params) for source, command in PROBE_COMMANDS.items()
    }
    findings: list[Finding] = []
    inventory = _read_probe("inventory", results["inventory"], parse_inventory, findings)
    xid_codes = _read_probe("kernel-log", results["kernel-log"], _check_xid_events, findings)
    filesystem = _read_probe("filesystem", results["filesystem"], parse_filesystem, findings)
    if inventory is not None:
        findings += check_inventory(inventory, expected_gpus, expected_driver)
    if xid_codes is not None:
        findings += check_xid(xid_codes)
    if filesystem is not None:
        findings += check_filesystem(filesystem)
    telemetry = _hardware_telemetry_loop(
        node, fault.overlay if fault is not None else None, rounds=rounds
    )
    if telemetry:
        findings += check_telemetry(telemetry[-1])
    return NodeReport(node, results, inventory, xid_codes, filesystem, telemetry, findings)
