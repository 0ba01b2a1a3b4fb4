"""`_ok(stdout)` builds the host's CommandResult with four positional arguments."""

from __future__ import annotations

import sys

import pytest
from quorvane.provision.environment import CommandResult
from support import Recorder

from quorvane.injection import synthetic

COMMAND = ["bash", "-lc", "<synthetic-injection>"]


def fresh_text(text: str) -> str:
    """An equal str that is a new object (not a literal, cached or interned one)."""
    return "".join(list(text))


@pytest.fixture
def recorder(namespace):
    recording = Recorder(result=object())
    namespace["CommandResult"] = recording
    yield recording


def test_one_call_with_four_positional_arguments(recorder):
    stdout = fresh_text("probe output")
    result = synthetic._ok(stdout)
    assert result is recorder.result  # returned unchanged
    assert len(recorder.calls) == 1
    args, kwargs = recorder.calls[0]
    assert kwargs == {}
    assert len(args) == 4
    argv, status, out, err = args
    assert type(argv) is list and argv == COMMAND
    assert all(type(item) is str for item in argv)
    assert type(status) is int and status == 0
    assert out is stdout  # the very object, not a copy
    assert type(err) is str and err == ""


def test_stdout_by_keyword(recorder):
    stdout = fresh_text("by keyword")
    synthetic._ok(stdout=stdout)
    assert recorder.calls[0][0][2] is stdout


def test_each_call_gets_a_new_command_vector(recorder):
    synthetic._ok("a")
    synthetic._ok("b")
    first, second = recorder.calls[0][0][0], recorder.calls[1][0][0]
    assert first is not second
    assert first == second == COMMAND
    first.append("changed by the host")
    second[0] = "sh"
    synthetic._ok("c")
    assert recorder.calls[2][0][0] == COMMAND  # the literal cannot be changed from outside


@pytest.mark.parametrize("result", [None, 42, "text", CommandResult([], 1, "", "e")], ids=repr)
def test_whatever_command_result_returns_is_handed_back(result, namespace):
    namespace["CommandResult"] = Recorder(result=result)
    assert synthetic._ok("x") is result


def test_whatever_command_result_raises_passes_through(namespace):
    error = KeyError("from the constructor")
    namespace["CommandResult"] = Recorder(raises=error)
    with pytest.raises(KeyError) as info:
        synthetic._ok("x")
    assert info.value is error


def test_a_constructor_that_refuses_four_arguments_fails_with_its_own_error(namespace):
    def two_args(a, b):
        raise AssertionError("not reached")

    namespace["CommandResult"] = two_args
    with pytest.raises(TypeError, match="takes 2 positional arguments but 4 were given"):
        synthetic._ok("x")


def test_real_command_result_record():
    stdout = fresh_text("0, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:1B:00.0")
    record = synthetic._ok(stdout)
    assert type(record) is CommandResult
    assert record == CommandResult(COMMAND, 0, stdout, "")
    assert record.stdout is stdout
    assert record.returncode == 0 and record.stderr == ""


def test_empty_output_is_still_a_success():
    record = synthetic._ok("")
    assert record.stdout == "" and record.returncode == 0 and record.command == COMMAND


def test_records_do_not_share_their_command_vectors():
    one, two = synthetic._ok("1"), synthetic._ok("2")
    assert one.command is not two.command
    one.command.clear()
    assert two.command == COMMAND
    assert synthetic._ok("3").command == COMMAND


def test_a_command_vector_that_cannot_be_allocated_is_a_memory_error_before_the_call(recorder):
    """The vector is the one object _ok makes; when its allocation fails, the constructor is
    never called and the next call builds its record as usual."""
    _testcapi = pytest.importorskip("_testcapi")
    stdout = fresh_text("x")
    sys._getframe()  # the frame object made now, not when the MemoryError leaves this frame
    _testcapi.set_nomemory(0, 0)
    try:
        synthetic._ok(stdout)
    except MemoryError:
        failed = True
    else:
        failed = False
    finally:
        _testcapi.remove_mem_hooks()
    assert failed
    assert recorder.calls == []
    assert synthetic._ok(stdout) is recorder.result
    assert recorder.calls == [((COMMAND, 0, stdout, ""), {})]


def test_missing_command_result_is_a_name_error_before_anything_else(namespace):
    del namespace["CommandResult"]
    with pytest.raises(NameError, match=r"^name 'CommandResult' is not defined$"):
        synthetic._ok("x")
    # the argument test still comes first
    with pytest.raises(TypeError):
        synthetic._ok(None)
