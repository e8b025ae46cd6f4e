"""Ctrl-C during a long computation: SIGINT ends the call with KeyboardInterrupt
within a fraction of a second, no result is returned, progress text already
written stays written, and the interpreter goes on working.

The interpreter lock is held for the whole call, so no thread of the child can
send the signal; the parent sends it, like a terminal would."""

import json
import os
import signal
import subprocess
import tempfile
import time

import pytest

import reliability_util as ru

# Sizes chosen so each computation runs for seconds uninterrupted
# (test_interrupt_latency[...-1.5] shows it still runs 1.5 s after its first
# progress text), with results small enough that converting them is quick:
# the conversion of a result into Python objects does not look for signals.
BUILD = {
    ("quillon_num", "solve_ibps"): "(ru.random_system(m, 3000, 6), True)",
    ("quillon_num", "gauss_fwd_elim"): "(mod.ibps_to_blocks(ru.random_system(m, 3000, 6)), True)",
    ("quillon_num", "gauss_bwd_elim"): "(ru.banded_rows(m, 4000, 1000, 4), True)",
    ("quillon", "solve_ibps"): "(ru.random_system(m, 110, 4), True)",
    ("quillon", "gauss_fwd_elim"): "(mod.ibps_to_blocks(ru.random_system(m, 110, 4)), True)",
    ("quillon", "gauss_bwd_elim"): "(ru.banded_rows(m, 280, 3, 4), True)",
}

# What the progress text starts with once the call has run for a while.
PREFIX = {
    "solve_ibps": "Performing forward elimination on ",
    "gauss_fwd_elim": "\rBlocks left: ",
    "gauss_bwd_elim": "\rRows solved: ",
}

CHILD = r"""
import json, sys, time
import reliability_util as ru
m = {modname!r}
mod = ru.MODULES[m]
args = {build}
small = ru.small_case(m)
expected = ru.plain(mod.solve_ibps(small, False))
fn = getattr(mod, {func!r})
res = None
sys.stderr.write("READY\n"); sys.stderr.flush()
start = time.monotonic()
try:
    res = fn(*args)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
caught = time.monotonic()
del args
again = ru.plain(mod.solve_ibps(small, False))
sys.stderr.write(json.dumps(dict(outcome=outcome, start=start, caught=caught,
    res_is_none=res is None, again_ok=again == expected,
    py_ok=sum(i * i for i in range(100)) == 328350)) + "\n")
"""


def interrupt_child(modname, func, delay):
    """Start the computation in a child, send SIGINT `delay` s after its first
    progress text;
    returns (report dict, time the signal was sent, progress text)."""
    code = CHILD.format(modname=modname, func=func, build=BUILD[modname, func])
    env = dict(os.environ)
    env["PYTHONPATH"] = ru.TESTS_DIR + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryFile() as out:
        with subprocess.Popen(
            [ru.child_python(), "-c", code],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, env=env, text=True,
        ) as proc:
            try:
                line = proc.stderr.readline()
                assert line == "READY\n", line + proc.stderr.read()
                # Argument conversion comes first and does not look for
                # signals; the first progress text shows that the
                # computation itself is under way.
                deadline = time.monotonic() + 60
                while os.pread(out.fileno(), len(PREFIX[func]), 0).decode() != PREFIX[func]:
                    assert time.monotonic() < deadline and proc.poll() is None
                    time.sleep(0.005)
                time.sleep(delay)
                sent = time.monotonic()
                proc.send_signal(signal.SIGINT)
                err = proc.stderr.read()
                rc = proc.wait(timeout=60)
            except BaseException:
                proc.kill()
                raise
        out.seek(0)
        text = out.read().decode()
    assert rc == 0, err
    report = json.loads(err.strip().splitlines()[-1])
    return report, sent, text


@pytest.mark.parametrize(
    "delay",
    [0.3, pytest.param(1.5, marks=pytest.mark.slow)],
)
@pytest.mark.parametrize("modname, func", sorted(BUILD))
def test_interrupt_latency(modname, func, delay):
    report, sent, text = interrupt_child(modname, func, delay)
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["res_is_none"]
    latency = report["caught"] - sent
    print(f"{modname}.{func}: KeyboardInterrupt {latency * 1000:.1f} ms after SIGINT")
    # Instrumented builds run a few times slower.
    assert 0 <= latency < (1.0 if ru.under_asan() else 0.5), latency
    # The call did run until the signal came.
    assert report["caught"] - report["start"] >= delay
    assert report["again_ok"] and report["py_ok"], report
    assert text.startswith(PREFIX[func]), text[:200]
