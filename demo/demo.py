"""Fault-injection demo: inject a fault into a stand-in node and watch the detection path.

The node's probe commands are answered by ``quorvane.injection.synthetic`` (inventory CSV,
kernel-log XID lines, filesystem JSON) and its telemetry snapshots are overlaid by it; the
backend's parsers and checks (the host stand-in under host/) then decide what they see.
Run it with --help for the ways to call it.

Exit status: 0 when every injected fault was detected as expected and the healthy baseline
reported nothing, 1 when not, 2 when there is no verdict (bad input, or the extension cannot
be loaded).
"""

from __future__ import annotations

import argparse
import difflib
import json
import os
import shutil
import signal
import sys
import textwrap
from dataclasses import dataclass
from typing import Any, NamedTuple

HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)

EXAMPLES = """\
examples:
  demo.py                 every named fault, one line each
  demo.py gpu-lost        one named fault in detail, next to the healthy node
  demo.py --list          the named faults and what they inject
  demo.py --fault '{"params": {"xid_codes": [79, 48]}, "overlay": {"gpu_lost": true}}'
  demo.py --fault '{"params": {"disk_free_pct": 2.5}, "expect": ["disk_full"]}'
  demo.py --fault @fault.json   the same, read from a file (@- reads standard input)
  demo.py --format json   the verdicts as JSON

--fault takes "params" (merged over the healthy baseline), "overlay" (forced into every GPU's
telemetry) and "expect" (the finding kinds the fault must raise; without it, any finding
counts as detected), as JSON text or, after an @, the name of a file that holds it. JSON text
never starts with @, so the two cannot be mistaken for each other.

exit status: 0 every fault detected as expected and the healthy baseline clean; 1 otherwise;
2 no verdict (bad input, or the extension cannot be loaded)
"""

NODE = "gpu-node-01"
# The demo lists every GPU of the inventory it injects; a count beyond this is refused rather
# than built (10^8 GPUs would be a 6 GB text).
MAX_GPUS = 1024
MIN_WIDTH = 40
# A fault is a small JSON object; a file or standard input longer than this is refused after
# reading this much (a mistyped @/dev/zero would otherwise never end).
MAX_FAULT_BYTES = 1 << 20


class NamedFault(NamedTuple):
    description: str
    params: dict[str, Any]
    overlay: dict[str, Any]
    expect: tuple[str, ...]  # the finding kinds that the detection path must report


FAULTS = {
    "healthy": NamedFault("nothing: the healthy baseline alone", {}, {}, ()),
    "gpu-lost": NamedFault(
        "a GPU drops off the node: the inventory lists one GPU fewer and the telemetry"
        " overlay forces gpu_lost into every GPU's snapshot",
        {"gpu_count_delta": -1},
        {"gpu_lost": True},
        ("gpu_missing", "gpu_lost"),
    ),
    "xid-79": NamedFault(
        "the kernel logs XID 79: a GPU has fallen off the bus",
        {"xid_codes": (79,)},
        {},
        ("xid_79",),
    ),
    "xid-48": NamedFault(
        "the kernel logs XID 48: a double-bit (uncorrectable) ECC error",
        {"xid_codes": (48,)},
        {},
        ("xid_48",),
    ),
    "disk-full": NamedFault(
        "the node's disk is nearly full: 6 GB (0.6%) free",
        {"disk_free_gb": 6.0, "disk_free_pct": 0.6},
        {},
        ("disk_full",),
    ),
    "overheat": NamedFault(
        "the GPUs run at 95 °C: in the inventory probe and in telemetry, which also reports"
        " thermal throttling",
        {"temperature_c": 95.0},
        {"temperature_c": 95.0, "throttle_reasons": ("hw_thermal_slowdown",)},
        ("gpu_overheat", "gpu_throttled"),
    ),
}

PROBE_TITLES = {
    "inventory": "GPU inventory probe",
    "kernel-log": "Kernel-log XID probe",
    "filesystem": "Filesystem probe",
}


@dataclass
class Outcome:
    """One injected fault and what the detection path reported for it."""

    name: str | None  # None for a fault given with --fault
    description: str
    fault: Any  # monitoring.Fault
    expect: tuple[str, ...] | None  # None: any finding counts as detected
    report: Any  # monitoring.NodeReport

    @property
    def kinds(self) -> list[str]:
        return list(dict.fromkeys(f.kind for f in self.report.findings))

    @property
    def ok(self) -> bool:
        if self.expect is None:
            return bool(self.report.findings)
        return set(self.kinds) == set(self.expect)

    def expectation(self) -> str:
        """The expectation and whether it was met, e.g. "expected xid_79: met"."""
        if self.expect is None:
            wanted = "expected any finding"
        else:
            wanted = "expected " + (", ".join(self.expect) or "nothing")
        if self.ok:
            return f"{wanted}: met"
        if self.expect is None:
            return f"{wanted}: NOT MET, nothing was detected"
        missing = [k for k in self.expect if k not in self.kinds]
        extra = [k for k in self.kinds if k not in self.expect]
        parts = [f"missing {', '.join(missing)}"] if missing else []
        parts += [f"unexpected {', '.join(extra)}"] if extra else []
        return f"{wanted}: NOT MET ({'; '.join(parts)})"


class Output:
    """Text lines that fit the width: a longer line is wrapped under its own indent."""

    def __init__(self, width: int) -> None:
        self.width = width

    def __call__(self, text: str = "", hang: int | None = None) -> None:
        for line in text.split("\n"):
            print(self.fit(line, hang))

    def fit(self, line: str, hang: int | None = None) -> str:
        if len(line) <= self.width:
            return line
        indent = min(len(line) - len(line.lstrip(" ")), self.width // 2)
        hang = min(indent + 2 if hang is None else hang, self.width // 2)
        return "\n".join(
            textwrap.wrap(
                line.strip(" "),
                self.width,
                initial_indent=" " * indent,
                subsequent_indent=" " * hang,
                break_on_hyphens=False,
            )
        )


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False)


def _clip(text: str, width: int) -> str:
    return text if len(text) <= width else text[: max(0, width - 3)] + "..."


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


def _show_table(out: Output, rows: list[tuple[str, str, str]], indent: str = "    ") -> None:
    """Rows of (label, healthy, injected), side by side; changed values are marked. A row too
    long for the width goes on under the injected column."""
    labels = max((len(r[0]) for r in rows), default=0)
    left = max([len("healthy")] + [len(r[1]) for r in rows])
    hang = len(indent) + labels + 2 + left + 2
    out(f"{indent}{'':<{labels}}  {'healthy':<{left}}  injected")
    for label, healthy, injected in rows:
        mark = "   <- changed" if healthy != injected else ""
        out(f"{indent}{label:<{labels}}  {healthy:<{left}}  {injected}{mark}", hang=hang)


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


def _show_findings(out: Output, findings, indent: str = "    ") -> None:
    if not findings:
        out(f"{indent}nothing found")
        return
    kinds = max(len(f.kind) for f in findings)
    for f in findings:
        head = f"{indent}{f.severity.upper():<8}  {f.source:<10}  {f.kind:<{kinds}}  "
        out(head + f.detail, hang=len(head))


def _verdict(findings) -> str:
    if not findings:
        return "nothing detected"
    return "fault detected: " + ", ".join(dict.fromkeys(f.kind for f in findings))


def _baseline_line(baseline) -> str:
    if not baseline.findings:
        return "Healthy baseline: nothing detected, as it must be"
    return f"Healthy baseline: {_verdict(baseline.findings)}: NOT MET (it must report nothing)"


def show_detail(out: Output, outcome: Outcome, healthy, monitoring, synthetic) -> None:
    fault, injected = outcome.fault, outcome.report
    if outcome.name is None:
        echo: dict[str, Any] = {"params": fault.params, "overlay": fault.overlay}
        if outcome.expect is not None:
            echo["expect"] = list(outcome.expect)
        out(f"Fault {outcome.description}: {_json(echo)}")
    else:
        out(f"Fault {outcome.name!r}: {outcome.description}")
    out(f"  probe parameters, merged over the healthy baseline: {_json(fault.params)}")
    out(f"  telemetry overlay, forced into every GPU snapshot:  {_json(fault.overlay)}")
    out(f"  healthy baseline: {_json(synthetic.HEALTHY)}")
    out(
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
        out()
        out(f"[{step}] {PROBE_TITLES[source]}: answered because the command contains {marker}")
        out("    $ " + _clip(command, out.width - 6))
        out(
            f"    exit status {result.returncode}; what it prints (- healthy only, + with the fault):"
        )
        for line in _diff_lines(healthy.results[source].stdout, result.stdout):
            out("    " + line, hang=8)
        if result.stderr:
            out("    stderr: " + result.stderr)
        out("    what the host's parser reads:")
        rows = _side_by_side(_parsed_rows(source, healthy), _parsed_rows(source, injected))
        _show_table(out, rows, indent="      ")

    rounds = len(injected.telemetry)
    last = injected.telemetry[-1] if rounds else []
    out()
    out(
        f"[4] Telemetry loop: _hardware_telemetry_loop read {len(last)} GPUs {rounds} times;"
        " each read went through synthetic.apply_snapshot_overlay"
    )
    if not fault.overlay:
        out("    no overlay: the loop gets its own snapshots back, unchanged")
    if last:
        before, after = healthy.telemetry[-1][0], last[0]
        out("    GPU 0 in the latest round:")
        rows = [
            (key, _json(before.get(key, "-")), _json(after.get(key, "-")))
            for key in dict.fromkeys([*before, *after])
        ]
        _show_table(out, rows, indent="      ")
        forced = [
            key for key in fault.overlay if all(s.get(key) == fault.overlay[key] for s in last)
        ]
        if forced:
            out(f"    every one of the {len(last)} GPUs carries the overlay: {', '.join(forced)}")

    out()
    out("[5] What the detection path concludes")
    out("    healthy node:")
    _show_findings(out, healthy.findings, indent="      ")
    out("    with the fault:")
    _show_findings(out, injected.findings, indent="      ")
    out()
    out(f"Verdict: {_verdict(injected.findings)}")
    out(f"Expectation: {outcome.expectation()}")
    out(_baseline_line(healthy))


def show_overview(out: Output, outcomes: list[Outcome], baseline) -> None:
    out(
        "Fault-injection demo: each named fault is injected into a stand-in node. The node's"
        " probes are answered by quorvane.injection.synthetic, its telemetry is overlaid by it,"
        " and the backend's own parsers and checks report what they find.",
        hang=0,
    )
    out()
    width = max(len(o.name or "") for o in outcomes)
    column = 2 + width + 2
    for o in outcomes:
        lines = textwrap.wrap(o.description, max(out.width - column, 10))
        mark = "(as expected)" if o.ok else f"<- {o.expectation()}"
        lines.append(f"-> {_verdict(o.report.findings)} {mark}")
        for i, line in enumerate(lines):
            out(f"  {o.name if i == 0 else '':<{width}}  {line}", hang=column + 3)
    out()
    failed = [o.name for o in outcomes if not o.ok]
    if failed:
        out(f"NOT as expected: {', '.join(failed)}.")
    else:
        out(f"All {len(outcomes)} named faults were detected as expected.")
    out(_baseline_line(baseline))
    out()
    out("One fault in detail: demo.py FAULT (for instance demo.py gpu-lost).")
    out('Your own fault:      demo.py --fault \'{"params": {...}, "overlay": {...}}\'')
    out("                     or demo.py --fault @FILE, the same JSON in a file")


def known_names(monitoring, synthetic) -> tuple[list[str], list[str]]:
    """The parameters that --fault accepts, and the telemetry fields of an overlay."""
    params = [*synthetic.HEALTHY, "gpu_count_delta"]
    fields = list(monitoring.read_gpu_telemetry(NODE)[0])
    return params, fields


def show_list(out: Output, monitoring, synthetic) -> None:
    width = max(len(name) for name in FAULTS)
    for name, fault in FAULTS.items():
        out(f"{name:<{width}}  {fault.description}", hang=width + 2)
        out(
            f"{'':<{width}}  params {_json(fault.params)}  overlay {_json(fault.overlay)}"
            f"  expect {_json(fault.expect)}",
            hang=width + 2,
        )
    params, fields = known_names(monitoring, synthetic)
    out()
    out(f"--fault parameters: {', '.join(params)}", hang=2)
    out(f"--fault overlay fields: {', '.join(fields)}", hang=2)


def list_document(monitoring, synthetic) -> dict[str, Any]:
    params, fields = known_names(monitoring, synthetic)
    faults = [
        {
            "name": name,
            "description": f.description,
            "params": f.params,
            "overlay": f.overlay,
            "expect": list(f.expect),
        }
        for name, f in FAULTS.items()
    ]
    return {"faults": faults, "parameters": params, "overlay_fields": fields}


def report_document(outcomes: list[Outcome], baseline) -> dict[str, Any]:
    def findings(items):
        return [
            {
                "source": f.source,
                "kind": f.kind,
                "severity": f.severity,
                "gpus": list(f.gpus),
                "detail": f.detail,
            }
            for f in items
        ]

    faults = [
        {
            "name": o.name,
            "description": o.description,
            "params": o.fault.params,
            "overlay": o.fault.overlay,
            "expect": None if o.expect is None else list(o.expect),
            "detected": o.kinds,
            "verdict": _verdict(o.report.findings),
            "ok": o.ok,
            "findings": findings(o.report.findings),
        }
        for o in outcomes
    ]
    baseline_ok = not baseline.findings
    return {
        "ok": baseline_ok and all(o.ok for o in outcomes),
        "baseline": {"ok": baseline_ok, "findings": findings(baseline.findings)},
        "faults": faults,
    }


def _inventory_size(params: dict[str, Any], healthy: dict[str, Any]) -> int | None:
    """The GPU count that respond would work out, or None when it cannot be converted."""
    p = {**healthy, **params}
    try:
        return max(0, int(p["gpu_count"]) + int(p.get("gpu_count_delta", 0)))
    except (KeyError, TypeError, ValueError, OverflowError):
        return None  # the module's own check reports it


def read_fault(parser, value: str) -> tuple[str, str]:
    """The JSON text that --fault names and where it came from, for messages.

    The value is the JSON text itself unless it starts with an @, which no JSON text does: then
    the rest is the name of a file that holds the text, or - for standard input.
    """
    if not value.startswith("@"):
        return value, "--fault"
    path = value[1:]
    where = f"--fault {value}"
    if not path:
        parser.error("--fault @: name a file after the @ (@- reads standard input)")
    try:
        if path == "-":
            if sys.stdin is None:
                parser.error(f"{where}: there is no standard input")
            data = sys.stdin.buffer.read(MAX_FAULT_BYTES + 1)
        else:
            with open(path, "rb") as file:
                data = file.read(MAX_FAULT_BYTES + 1)
    except OSError as error:
        parser.error(f"{where}: cannot read it: {error.strerror or error}")
    if len(data) > MAX_FAULT_BYTES:
        parser.error(f"{where}: longer than {MAX_FAULT_BYTES} bytes, too long for a fault")
    try:
        text = data.decode("utf-8-sig")  # an editor's byte-order mark is no error
    except UnicodeDecodeError as error:
        parser.error(f"{where}: not UTF-8 text: {error}")
    return text, where


def parse_json_fault(parser, text: str, monitoring, synthetic, where: str = "--fault"):
    """The fault and its expectation from the JSON text; every problem is a parser error,
    prefixed with ``where`` the text came from."""
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        parser.error(f"{where}: not valid JSON: {error}")
    except (ValueError, RecursionError) as error:  # too many digits, too deeply nested
        parser.error(f"{where}: cannot be read: {error}")
    if not isinstance(document, dict):
        parser.error(
            f'{where}: expected an object such as {{"params": {{...}}, "overlay": {{...}}}}'
        )
    unknown = sorted(set(document) - {"params", "overlay", "expect"})
    if unknown:
        parser.error(f"{where}: unknown key {unknown[0]!r}; use 'params', 'overlay', 'expect'")
    params = document.get("params", {})
    overlay = document.get("overlay", {})
    for key, value in (("params", params), ("overlay", overlay)):
        if not isinstance(value, dict):
            parser.error(f"{where}: {key!r} must be an object, not {type(value).__name__}")
    expect = document.get("expect")
    if expect is not None and not (
        isinstance(expect, list) and all(isinstance(kind, str) for kind in expect)
    ):
        parser.error(f"{where}: 'expect' must be a list of finding kinds, such as [\"xid_79\"]")
    known_params, known_fields = known_names(monitoring, synthetic)
    for key in params:
        if key not in known_params:
            parser.error(
                f"{where}: unknown parameter {key!r}; known: {', '.join(sorted(known_params))}"
            )
    for key in overlay:
        if key not in known_fields:
            parser.error(
                f"{where}: unknown telemetry field {key!r};"
                f" known: {', '.join(sorted(known_fields))}"
            )
    count = _inventory_size(params, synthetic.HEALTHY)
    if count is not None and count > MAX_GPUS:
        shown = str(count) if count < 10**15 else "more than 10^15"
        parser.error(
            f"{where}: gpu_count and gpu_count_delta make {shown} GPUs;"
            f" the demo lists at most {MAX_GPUS}"
        )
    return monitoring.Fault(params, overlay), None if expect is None else tuple(expect)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="demo.py",
        description="Inject a fault into a stand-in GPU node and show what the detection path sees.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("fault", nargs="?", help="a named fault (see --list)")
    parser.add_argument(
        "--fault",
        dest="custom",
        metavar="JSON|@FILE",
        help='a fault of your own, {"params": {...}, "overlay": {...}, "expect": [...]}, as JSON'
        " text or @ and the name of a file that holds it (@- standard input)",
    )
    # The option's old name, which now says where it went rather than taking a fault.
    parser.add_argument("--json", dest="old_json", help=argparse.SUPPRESS)
    parser.add_argument("--list", action="store_true", help="list the named faults and exit")
    parser.add_argument(
        "--format",
        choices=("text", "json"),
        default="text",
        help="text for people (the default) or one JSON document with the verdicts",
    )
    args = parser.parse_args(argv)
    if args.old_json is not None:
        parser.error("--json is now --fault, which takes the same JSON text or @FILE")
    if args.fault is not None and args.fault not in FAULTS:
        parser.error(f"unknown fault {args.fault!r} (choose from {', '.join(FAULTS)})")
    if args.fault is not None and args.custom is not None:
        parser.error("give a named fault or --fault, not both")
    if args.list and (args.fault is not None or args.custom is not None):
        parser.error("--list takes no fault")

    try:
        from quorvane import monitoring
        from quorvane.injection import synthetic
    except ImportError as error:
        parser.exit(2, f"demo.py: error: cannot load the extension ({error}); run `make build`\n")

    out = Output(max(MIN_WIDTH, shutil.get_terminal_size((100, 24)).columns))
    as_json = args.format == "json"

    if args.list:
        if as_json:
            print(json.dumps(list_document(monitoring, synthetic), ensure_ascii=False, indent=2))
        else:
            show_list(out, monitoring, synthetic)
        return 0

    expected_driver = synthetic.HEALTHY["driver"]

    def run(fault):
        return monitoring.check_node(NODE, fault, expected_driver=expected_driver)

    if args.custom is not None:
        text, where = read_fault(parser, args.custom)
        fault, expect = parse_json_fault(parser, text, monitoring, synthetic, where)
        # Let the module see the fault once before the real run, so that a value it refuses (a
        # gpu_count that is no integer, a gpu_name that is no text) is reported as such.
        try:
            for command in monitoring.PROBE_COMMANDS.values():
                synthetic.respond(command, {**synthetic.HEALTHY, **fault.params})
            synthetic.apply_snapshot_overlay(monitoring.read_gpu_telemetry(NODE), fault.overlay)
        except (TypeError, ValueError, KeyError, OverflowError, MemoryError) as error:
            parser.error(f"the synthetic module refused the fault: {type(error).__name__}: {error}")
        # The values then reach the host's parsers and checks, which are not the demo's and
        # may fail on values they never expect (an overlay temperature beyond a float's range).
        try:
            report = run(fault)
        except Exception as error:
            parser.error(
                f"the detection path failed on this fault: {type(error).__name__}: {error}"
            )
        outcomes = [Outcome(None, f"from {where}", fault, expect, report)]
    else:
        names = list(FAULTS) if args.fault is None else [args.fault]
        outcomes = []
        for name in names:
            named = FAULTS[name]
            fault = monitoring.Fault(dict(named.params), dict(named.overlay))
            outcomes.append(Outcome(name, named.description, fault, named.expect, run(fault)))
    baseline = run(monitoring.Fault())

    document = report_document(outcomes, baseline)
    if as_json:
        print(json.dumps(document, ensure_ascii=False, indent=2))
    elif args.fault is None and args.custom is None:
        show_overview(out, outcomes, baseline)
    else:
        show_detail(out, outcomes[0], baseline, monitoring, synthetic)
    return 0 if document["ok"] else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # piped into head or less and cut short: not an error of ours
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(128 + signal.SIGPIPE)  # as a shell reports a process ended by SIGPIPE; no verdict
