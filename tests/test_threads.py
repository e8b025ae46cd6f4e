"""Python threads calling both modules at once: every call gives exactly the
result of the same call made alone, and the progress text of each call is one
contiguous piece of the process's output."""

import os
import sys
import tempfile
import threading

import reliability_util as ru

THREADS = 6
ROUNDS = 3


def thread_calls(t):
    """The calls of thread t: both modules, every function, verbose where the
    function has progress text; systems differ from thread to thread."""
    calls = []
    for modname, mod in ru.MODULES.items():
        n = 8 + t if modname == "quillon" else 60 + 10 * t
        S = ru.random_system(modname, n, 3, seed=100 + t)
        B = mod.ibps_to_blocks(S)
        F = mod.gauss_fwd_elim(B, False)
        R = ru.banded_rows(modname, 10 + t, 3, 3, seed=t)
        calls += [
            (f"{modname}.solve_ibps[{t}]", mod.solve_ibps, (S, True)),
            (f"{modname}.gauss_fwd_elim[{t}]", mod.gauss_fwd_elim, (B, True)),
            (f"{modname}.gauss_bwd_elim[{t}]", mod.gauss_bwd_elim, (F, True)),
            (f"{modname}.gauss_bwd_elim-banded[{t}]", mod.gauss_bwd_elim, (R, True)),
            (f"{modname}.ibps_to_blocks[{t}]", mod.ibps_to_blocks, (S,)),
            (f"{modname}.replace_sint[{t}]", mod.replace_sint, (min(S[0]), S)),
        ]
    return calls


class Fd1ToFile:
    """Redirects file descriptor 1 (where progress text goes) to a file."""

    def __enter__(self):
        sys.stdout.flush()
        self.tmp = tempfile.TemporaryFile()
        self.saved = os.dup(1)
        os.dup2(self.tmp.fileno(), 1)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.tmp.seek(0)
        self.text = self.tmp.read().decode()
        self.tmp.close()


def split_into_units(text, units):
    """Split text into the given pieces, each used once, in some order; returns
    the order of keys or None. Pieces are matched by backtracking."""
    keys = [k for k, piece in units.items() if piece]

    def go(pos, left):
        if not left:
            return [] if pos == len(text) else None
        for k in sorted(left):
            if text.startswith(units[k], pos):
                rest = go(pos + len(units[k]), left - {k})
                if rest is not None:
                    return [k] + rest
        return None

    return go(0, frozenset(keys))


def test_threads_match_sequential_and_output_is_not_interleaved():
    calls = {t: thread_calls(t) for t in range(THREADS)}

    # Alone, one after another: result and progress text of every call.
    alone = {}
    for t in range(THREADS):
        for label, fn, args in calls[t]:
            with Fd1ToFile() as cap:
                res = fn(*args)
            alone[label] = (ru.plain(res), cap.text)

    results = {}
    errors = []
    barrier = threading.Barrier(THREADS)

    def worker(t):
        try:
            barrier.wait()
            for r in range(ROUNDS):
                for label, fn, args in calls[t]:
                    results[label, r] = ru.plain(fn(*args))
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    with Fd1ToFile() as cap:
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=300)
    assert not any(th.is_alive() for th in threads)
    assert not errors, errors

    for (label, r), res in results.items():
        assert res == alone[label][0], label
    assert len(results) == THREADS * ROUNDS * len(calls[0])

    # Every verbose call's text appears whole: the output is the texts of all
    # calls (each round once) laid end to end.
    units = {(label, r): alone[label][1] for (label, r) in results}
    assert sum(1 for u in units.values() if u) == THREADS * ROUNDS * 8
    order = split_into_units(cap.text, units)
    assert order is not None, "progress text of concurrent calls is interleaved"
    # The threads did take turns between calls.
    owners = [label.rsplit("[", 1)[1] for label, _ in order]
    switches = sum(1 for a, b in zip(owners, owners[1:]) if a != b)
    print(f"{len(order)} verbose calls, {switches} switches between threads in the output")
