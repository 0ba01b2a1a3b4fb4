"""Fault-injection demo: inject a fault into a stand-in node and watch the detection path.

The node's probe commands are answered by ``quorvane.injection.synthetic`` (inventory CSV,
kernel-log XID lines, filesystem JSON) and its telemetry snapshots are overlaid by it; the
backend's parsers and checks (the host stand-in under host/) then decide what they see.
Run it with --help for the ways to call it.
"""

from __future__ import annotations

import argparse
import difflib
import json
import os
import sys
import textwrap
from typing import Any, NamedTuple

HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)

EXAMPLES = """\
examples:
  demo.py                 every named fault, one line each
  demo.py gpu-lost        one named fault in detail, next to the healthy node
  demo.py --list          the named faults and what they inject
  demo.py --json '{"params": {"xid_codes": [79, 48]}, "overlay": {"gpu_lost": true}}'
"""

NODE = "gpu-node-01"
WIDTH = 100


class NamedFault(NamedTuple):
    description: str
    params: dict[str, Any]
    overlay: dict[str, Any]


FAULTS = {
    "healthy": NamedFault("nothing: the healthy baseline alone", {}, {}),
    "gpu-lost": NamedFault(
        "a GPU drops off the node: the inventory lists one GPU fewer and the telemetry"
        " overlay forces gpu_lost into every GPU's snapshot",
        {"gpu_count_delta": -1},
        {"gpu_lost": True},
    ),
    "xid-79": NamedFault(
        "the kernel logs XID 79: a GPU has fallen off the bus", {"xid_codes": (79,)}, {}
    ),
    "xid-48": NamedFault(
        "the kernel logs XID 48: a double-bit (uncorrectable) ECC error",
        {"xid_codes": (48,)},
        {},
    ),
    "disk-full": NamedFault(
        "the node's disk is nearly full: 6 GB (0.6%) free",
        {"disk_free_gb": 6.0, "disk_free_pct": 0.6},
        {},
    ),
    "overheat": NamedFault(
        "the GPUs run at 95 °C: in the inventory probe and in telemetry, which also reports"
        " thermal throttling",
        {"temperature_c": 95.0},
        {"temperature_c": 95.0, "throttle_reasons": ("hw_thermal_slowdown",)},
    ),
}

PROBE_TITLES = {
    "inventory": "GPU inventory probe",
    "kernel-log": "Kernel-log XID probe",
    "filesystem": "Filesystem probe",
}


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False)


def _clip(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def _diff_lines(healthy: str, injected: str) -> list[str]:
    """The two outputs as one listing: '  ' in both, '- ' healthy only, '+ ' injected only."""
    old = healthy.split("\n") if healthy else []
    new = injected.split("\n") if injected else []
    if not old and not new:
        return ["  (no output, healthy or injected)"]
    lines = []
    matcher = difflib.SequenceMatcher(a=old, b=new, autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == "equal":
            lines += ["  " + line for line in old[i1:i2]]
            continue
        lines += ["- " + line for line in old[i1:i2]]
        lines += ["+ " + line for line in new[j1:j2]]
    if not old:
        lines.insert(0, "- (no output when healthy)")
    if not new:
        lines.append("+ (no output with the fault)")
    return lines


def _table(rows: list[tuple[str, str, str]], indent: str = "    ") -> list[str]:
    """Rows of (label, healthy, injected), side by side; changed values are marked."""
    labels = max((len(r[0]) for r in rows), default=0)
    left = max([len("healthy")] + [len(r[1]) for r in rows])
    lines = [f"{indent}{'':<{labels}}  {'healthy':<{left}}  injected"]
    for label, healthy, injected in rows:
        mark = "   <- changed" if healthy != injected else ""
        lines.append(f"{indent}{label:<{labels}}  {healthy:<{left}}  {injected}{mark}")
    return lines


def _parsed_rows(source: str, report) -> list[tuple[str, str]]:
    """What the host's parser read from one probe, as (label, value) pairs."""
    if source == "inventory":
        rows = report.inventory
        if rows is None:
            return [("GPUs listed", "(unreadable)")]

        def values(attr):
            return ", ".join(dict.fromkeys(str(getattr(r, attr)) for r in rows)) or "-"

        return [
            ("GPUs listed", str(len(rows))),
            ("indexes", ", ".join(str(r.index) for r in rows) or "-"),
            ("name", values("name")),
            (
                "temperature",
                ", ".join(dict.fromkeys(f"{r.temperature_c:g} °C" for r in rows)) or "-",
            ),
            ("driver", values("driver")),
        ]
    if source == "kernel-log":
        codes = report.xid_codes
        shown = "(unreadable)" if codes is None else ", ".join(map(str, codes)) or "none"
        return [("XID codes", shown)]
    document = report.filesystem
    if document is None:
        return [("filesystem", "(unreadable)")]
    return [(key, _json(value)) for key, value in document.items()]


def _side_by_side(left: list[tuple[str, str]], right: list[tuple[str, str]]):
    labels = list(dict.fromkeys([k for k, _ in left] + [k for k, _ in right]))
    a, b = dict(left), dict(right)
    return [(k, a.get(k, "-"), b.get(k, "-")) for k in labels]


def _finding_lines(findings, indent: str = "    ") -> list[str]:
    if not findings:
        return [f"{indent}nothing found"]
    kinds = max(len(f.kind) for f in findings)
    return [
        f"{indent}{f.severity.upper():<8}  {f.source:<10}  {f.kind:<{kinds}}  {f.detail}"
        for f in findings
    ]


def _verdict(findings) -> str:
    if not findings:
        return "nothing detected"
    return "fault detected: " + ", ".join(dict.fromkeys(f.kind for f in findings))


def show_detail(title: str, fault, healthy, injected, monitoring, synthetic) -> None:
    print(f"Fault {title}")
    print(f"  probe parameters, merged over the healthy baseline: {_json(fault.params)}")
    print(f"  telemetry overlay, forced into every GPU snapshot:  {_json(fault.overlay)}")
    print(f"  healthy baseline: {_json(synthetic.HEALTHY)}")
    print(
        f"  node {NODE}: every probe goes through run_node_shell, which asks"
        " synthetic.respond first"
    )

    markers = {
        "inventory": [synthetic.INVENTORY_PROBE],
        "kernel-log": ["dmesg", synthetic.DMESG_XID_PROBE],
        "filesystem": [synthetic.FILESYSTEM_PROBE],
    }
    for step, (source, command) in enumerate(monitoring.PROBE_COMMANDS.items(), start=1):
        marker = " and ".join(map(repr, markers[source]))
        result = injected.results[source]
        print()
        print(f"[{step}] {PROBE_TITLES[source]}: answered because the command contains {marker}")
        print("    $ " + _clip(command, WIDTH - 6))
        print(
            f"    exit status {result.returncode}; what it prints (- healthy only, + with the fault):"
        )
        for line in _diff_lines(healthy.results[source].stdout, result.stdout):
            print("    " + line)
        if result.stderr:
            print("    stderr: " + result.stderr)
        print("    what the host's parser reads:")
        rows = _side_by_side(_parsed_rows(source, healthy), _parsed_rows(source, injected))
        for line in _table(rows, indent="      "):
            print(line)

    rounds = len(injected.telemetry)
    last = injected.telemetry[-1] if rounds else []
    print()
    print(
        f"[4] Telemetry loop: _hardware_telemetry_loop read {len(last)} GPUs {rounds} times;"
        " each read went through synthetic.apply_snapshot_overlay"
    )
    if not fault.overlay:
        print("    no overlay: the loop gets its own snapshots back, unchanged")
    if last:
        before, after = healthy.telemetry[-1][0], last[0]
        print("    GPU 0 in the latest round:")
        rows = [
            (key, _json(before.get(key, "-")), _json(after.get(key, "-")))
            for key in dict.fromkeys([*before, *after])
        ]
        for line in _table(rows, indent="      "):
            print(line)
        forced = [
            key for key in fault.overlay if all(s.get(key) == fault.overlay[key] for s in last)
        ]
        if forced:
            print(f"    every one of the {len(last)} GPUs carries the overlay: {', '.join(forced)}")

    print()
    print("[5] What the detection path concludes")
    print("    healthy node:")
    for line in _finding_lines(healthy.findings, indent="      "):
        print(line)
    print("    with the fault:")
    for line in _finding_lines(injected.findings, indent="      "):
        print(line)
    print()
    print(f"Verdict: {_verdict(injected.findings)}")


def show_overview(run, monitoring) -> None:
    print(
        "Fault-injection demo: each named fault is injected into a stand-in node. The node's\n"
        "probes are answered by quorvane.injection.synthetic, its telemetry is overlaid by it,\n"
        "and the backend's own parsers and checks report what they find.\n"
    )
    width = max(len(name) for name in FAULTS)
    for name, fault in FAULTS.items():
        report = run(monitoring.Fault(dict(fault.params), dict(fault.overlay)))
        lines = textwrap.wrap(fault.description, WIDTH - width - 4)
        lines.append("-> " + _verdict(report.findings))
        for i, line in enumerate(lines):
            print(f"  {name if i == 0 else '':<{width}}  {line}")
    print(
        "\nOne fault in detail: demo.py FAULT (for instance demo.py gpu-lost)."
        '\nYour own fault:      demo.py --json \'{"params": {...}, "overlay": {...}}\''
    )


def show_list(monitoring, synthetic) -> None:
    width = max(len(name) for name in FAULTS)
    for name, fault in FAULTS.items():
        print(f"{name:<{width}}  {fault.description}")
        print(f"{'':<{width}}  params {_json(fault.params)}  overlay {_json(fault.overlay)}")
    params = ", ".join([*synthetic.HEALTHY, "gpu_count_delta"])
    fields = ", ".join(monitoring.read_gpu_telemetry(NODE)[0])
    print(f"\n--json parameters: {params}")
    print(f"--json overlay fields: {fields}")


def parse_json_fault(parser, text: str, monitoring, synthetic):
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        parser.error(f"--json: not valid JSON: {error}")
    if not isinstance(document, dict):
        parser.error('--json: expected an object such as {"params": {...}, "overlay": {...}}')
    unknown = sorted(set(document) - {"params", "overlay"})
    if unknown:
        parser.error(f"--json: unknown key {unknown[0]!r}; use 'params' and/or 'overlay'")
    params = document.get("params", {})
    overlay = document.get("overlay", {})
    for key, value in (("params", params), ("overlay", overlay)):
        if not isinstance(value, dict):
            parser.error(f"--json: {key!r} must be an object, not {type(value).__name__}")
    known_params = {*synthetic.HEALTHY, "gpu_count_delta"}
    known_fields = set(monitoring.read_gpu_telemetry(NODE)[0])
    for key in params:
        if key not in known_params:
            parser.error(
                f"--json: unknown parameter {key!r}; known: {', '.join(sorted(known_params))}"
            )
    for key in overlay:
        if key not in known_fields:
            parser.error(
                f"--json: unknown telemetry field {key!r}; known: {', '.join(sorted(known_fields))}"
            )
    return monitoring.Fault(params, overlay)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="demo.py",
        description="Inject a fault into a stand-in GPU node and show what the detection path sees.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("fault", nargs="?", help="a named fault (see --list)")
    parser.add_argument(
        "--json", metavar="JSON", help='a fault as {"params": {...}, "overlay": {...}}'
    )
    parser.add_argument("--list", action="store_true", help="list the named faults and exit")
    args = parser.parse_args(argv)
    if args.fault is not None and args.fault not in FAULTS:
        parser.error(f"unknown fault {args.fault!r} (choose from {', '.join(FAULTS)})")
    if args.fault is not None and args.json is not None:
        parser.error("give a named fault or --json, not both")
    if args.list and (args.fault is not None or args.json is not None):
        parser.error("--list takes no fault")

    try:
        from quorvane import monitoring
        from quorvane.injection import synthetic
    except ImportError as error:
        print(
            f"demo.py: error: cannot load the extension ({error}); run `make build`",
            file=sys.stderr,
        )
        return 1

    expected_driver = synthetic.HEALTHY["driver"]

    def run(fault):
        return monitoring.check_node(NODE, fault, expected_driver=expected_driver)

    if args.list:
        show_list(monitoring, synthetic)
        return 0
    if args.fault is None and args.json is None:
        show_overview(run, monitoring)
        return 0

    if args.json is not None:
        fault = parse_json_fault(parser, args.json, monitoring, synthetic)
        title = f"from --json: {_json({'params': fault.params, 'overlay': fault.overlay})}"
    else:
        named = FAULTS[args.fault]
        fault = monitoring.Fault(dict(named.params), dict(named.overlay))
        title = f"{args.fault!r}: {named.description}"

    # Let the module see the fault once before the real run, so that a value it refuses (a
    # gpu_count that is no integer, a gpu_name that is no text) is reported as such.
    try:
        for command in monitoring.PROBE_COMMANDS.values():
            synthetic.respond(command, {**synthetic.HEALTHY, **fault.params})
        synthetic.apply_snapshot_overlay(monitoring.read_gpu_telemetry(NODE), fault.overlay)
    except (TypeError, ValueError, KeyError, OverflowError) as error:
        parser.error(f"the synthetic module refused the fault: {type(error).__name__}: {error}")
    healthy = run(monitoring.Fault())
    injected = run(fault)
    show_detail(title, fault, healthy, injected, monitoring, synthetic)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # piped into head or less and cut short: not an error of ours
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
