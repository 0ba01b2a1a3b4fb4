"""Faults injected through the synthetic module travel the host's detection path.

Each fault goes in the way an operator's does: probe parameters over the healthy baseline,
answered by ``synthetic.respond`` inside ``run_node_shell``, and a telemetry overlay applied by
``synthetic.apply_snapshot_overlay`` inside the monitoring loop. The host stand-in's parsers and
checks then have to report it.
"""

from __future__ import annotations

import pytest
from quorvane.provision import environment

from quorvane import monitoring
from quorvane.injection import synthetic

NODE = "node-a"
ALL_GPUS = tuple(range(monitoring.EXPECTED_GPUS))
SYNTHETIC_COMMAND = ["bash", "-lc", "<synthetic-injection>"]


def detect(params=None, overlay=None):
    fault = monitoring.Fault(dict(params or {}), dict(overlay or {}))
    return monitoring.check_node(NODE, fault, expected_driver=synthetic.HEALTHY["driver"])


def summary(findings):
    return {(f.source, f.kind, f.gpus) for f in findings}


def test_healthy_baseline_is_answered_parsed_and_reports_nothing():
    report = detect()

    assert report.findings == []
    for result in report.results.values():
        assert (result.command, result.returncode, result.stderr) == (SYNTHETIC_COMMAND, 0, "")
    healthy = synthetic.HEALTHY
    assert [row.index for row in report.inventory] == list(range(healthy["gpu_count"]))
    assert {(row.name, row.temperature_c, row.driver) for row in report.inventory} == {
        (healthy["gpu_name"], healthy["temperature_c"], healthy["driver"])
    }
    assert report.xid_codes == []
    assert (report.filesystem["disk_free_gb"], report.filesystem["disk_free_pct"]) == (
        healthy["disk_free_gb"],
        healthy["disk_free_pct"],
    )


XID_79 = ("kernel-log", "xid_79", ())
XID_48 = ("kernel-log", "xid_48", ())
DISK_FULL = ("filesystem", "disk_full", ())


@pytest.mark.parametrize(
    ("params", "overlay", "expected"),
    [
        pytest.param(
            {"gpu_count_delta": -1}, {}, {("inventory", "gpu_missing", (7,))}, id="gpu-lost"
        ),
        pytest.param(
            {"gpu_count_delta": -3}, {}, {("inventory", "gpu_missing", (5, 6, 7))}, id="3-gpus-lost"
        ),
        pytest.param(
            {"gpu_count_delta": -20}, {}, {("inventory", "gpu_missing", ALL_GPUS)}, id="all-lost"
        ),
        pytest.param({"xid_codes": (79,)}, {}, {XID_79}, id="xid-79"),
        pytest.param({"xid_codes": [48]}, {}, {XID_48}, id="xid-48-as-list"),
        pytest.param({"xid_codes": (79, 48, 79)}, {}, {XID_79, XID_48}, id="xid-79-48-79"),
        pytest.param({"disk_free_gb": 6.0, "disk_free_pct": 0.6}, {}, {DISK_FULL}, id="disk-full"),
        pytest.param({"disk_free_pct": 5.0}, {}, {DISK_FULL}, id="disk-low-percent"),
        pytest.param({"disk_free_gb": 20.0}, {}, {DISK_FULL}, id="disk-low-gigabytes"),
        pytest.param(
            {"temperature_c": 95.0}, {}, {("inventory", "gpu_overheat", ALL_GPUS)}, id="overheat"
        ),
        # The CSV prints whole degrees: 84.6 reaches the parser as 85, the limit.
        pytest.param(
            {"temperature_c": 84.6},
            {},
            {("inventory", "gpu_overheat", ALL_GPUS)},
            id="overheat-rounded-in-csv",
        ),
        pytest.param(
            {"driver": "535.104.05"},
            {},
            {("inventory", "driver_mismatch", ALL_GPUS)},
            id="driver-mismatch",
        ),
        pytest.param({}, {"gpu_lost": True}, {("telemetry", "gpu_lost", ALL_GPUS)}, id="nvml-lost"),
        pytest.param(
            {},
            {"temperature_c": 95.0, "throttle_reasons": ("hw_thermal_slowdown",)},
            {("telemetry", "gpu_overheat", ALL_GPUS), ("telemetry", "gpu_throttled", ALL_GPUS)},
            id="nvml-overheat",
        ),
        pytest.param(
            {}, {"ecc_dbe_volatile": 2}, {("telemetry", "ecc_double_bit", ALL_GPUS)}, id="nvml-ecc"
        ),
        pytest.param(
            {"gpu_count_delta": -1, "xid_codes": (79,)},
            {"gpu_lost": True},
            {("inventory", "gpu_missing", (7,)), XID_79, ("telemetry", "gpu_lost", ALL_GPUS)},
            id="gpu-off-the-bus-everywhere",
        ),
    ],
)
def test_injected_fault_is_detected(params, overlay, expected):
    assert summary(detect(params, overlay).findings) == expected


@pytest.mark.parametrize(
    ("params", "overlay"),
    [
        pytest.param({"gpu_count_delta": 0}, {}, id="no-gpu-delta"),
        pytest.param({"temperature_c": 84.4}, {}, id="warm-but-under-limit"),
        pytest.param({"disk_free_gb": 50.0, "disk_free_pct": 10.0}, {}, id="disk-at-floor"),
        pytest.param({"xid_codes": ()}, {"gpu_lost": False}, id="explicitly-clean"),
        pytest.param({}, {"temperature_c": 80.0, "power_w": 650.0}, id="busy-gpus"),
    ],
)
def test_fault_within_limits_reports_nothing(params, overlay):
    assert detect(params, overlay).findings == []


def test_no_active_fault_leaves_probes_unanswered():
    report = monitoring.check_node(NODE, None)

    assert summary(report.findings) == {
        (source, "probe_failed", ()) for source in monitoring.PROBE_COMMANDS
    }
    assert {r.returncode for r in report.results.values()} == {environment.NOT_SIMULATED_RETURNCODE}


@pytest.mark.parametrize(
    ("command", "fault_params", "answered"),
    [
        pytest.param(monitoring.INVENTORY_COMMAND, {}, True, id="inventory"),
        pytest.param(monitoring.XID_COMMAND, {}, True, id="xid"),
        pytest.param(monitoring.FILESYSTEM_COMMAND, {}, True, id="filesystem"),
        pytest.param("uname -r", {}, False, id="not-a-probe"),
        pytest.param(monitoring.INVENTORY_COMMAND, None, False, id="no-fault"),
    ],
)
def test_run_node_shell_asks_the_module_only_while_a_fault_is_active(
    command, fault_params, answered
):
    result = environment.run_node_shell(NODE, command, fault_params)

    if answered:
        assert (result.command, result.returncode) == (SYNTHETIC_COMMAND, 0)
    else:
        assert (result.command, result.returncode) == (
            ["bash", "-lc", command],
            environment.NOT_SIMULATED_RETURNCODE,
        )
        assert result.stdout == ""
        assert "not simulated" in result.stderr


def test_run_node_shell_merges_the_fault_over_the_baseline_without_changing_either():
    healthy_before = dict(synthetic.HEALTHY)
    fault_params = {"gpu_count": 4, "gpu_name": "NVIDIA A100-SXM4-80GB"}

    result = environment.run_node_shell(NODE, monitoring.INVENTORY_COMMAND, fault_params)

    rows = monitoring.parse_inventory(result.stdout)
    assert [(row.index, row.name) for row in rows] == [
        (i, "NVIDIA A100-SXM4-80GB") for i in range(4)
    ]
    assert {row.driver for row in rows} == {healthy_before["driver"]}
    assert synthetic.HEALTHY == healthy_before
    assert fault_params == {"gpu_count": 4, "gpu_name": "NVIDIA A100-SXM4-80GB"}


@pytest.mark.parametrize(
    "overlay",
    [
        pytest.param({}, id="empty"),
        pytest.param({"gpu_lost": True, "throttle_reasons": ("sw_power_cap",)}, id="two-fields"),
    ],
)
def test_telemetry_loop_uses_the_overlaid_snapshots_every_round(overlay):
    history = monitoring._hardware_telemetry_loop(NODE, overlay, rounds=3)

    assert len(history) == 3
    for tick, snapshots in enumerate(history):
        assert snapshots == [
            {**reading, **overlay} for reading in monitoring.read_gpu_telemetry(NODE, tick)
        ]
