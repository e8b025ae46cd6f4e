"""Shared fixtures: one adapter per solver module, and fd-level stdout capture.

Progress text is written by the native output stream straight to file
descriptor 1, so sys.stdout redirection does not see it; ``FdCapture``
swaps descriptor 1 for a temporary file around a call.
"""

import importlib
import os
import sys
import tempfile

import pytest

import reference as ref

MODULES = ("quillon", "quillon_num")


class FdCapture:
    def __init__(self):
        self._tmp = tempfile.TemporaryFile()

    def run(self, fn, *args, **kwargs):
        """Call fn; return (result or None, exception or None, text on fd 1)."""
        sys.stdout.flush()
        self._tmp.seek(0)
        self._tmp.truncate()
        saved = os.dup(1)
        os.dup2(self._tmp.fileno(), 1)
        result = exc = None
        try:
            result = fn(*args, **kwargs)
        except Exception as e:  # compared against the model by the caller
            exc = e
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        self._tmp.seek(0)
        text = self._tmp.read().decode()
        return result, exc, text

    def close(self):
        self._tmp.close()


@pytest.fixture(scope="session")
def fdcap():
    cap = FdCapture()
    yield cap
    cap.close()


class Outcome:
    """Result (model form) or error of one call, with the progress text."""

    def __init__(self, value=None, error=None, text=""):
        self.value = value
        self.error = error  # (type, message) or None
        self.text = text

    def __eq__(self, other):
        return (self.value, self.error, self.text) == (other.value, other.error, other.text)

    def __repr__(self):
        if self.error:
            return f"Outcome(error={self.error!r}, text={self.text!r})"
        return f"Outcome(value={self.value!r}, text={self.text!r})"


class Adapter:
    """Builds arguments for one module from model-form data and reads results back.

    Model form: Equations are dicts id -> coefficient; a coefficient is a
    tuple of ints (ascending powers of x) for ``quillon`` and an int for
    ``quillon_num``.
    """

    def __init__(self, name, cap):
        self.name = name
        self.module = importlib.import_module(name)
        self.symbolic = name == "quillon"
        self.kind = ref.SYMBOLIC if self.symbolic else ref.FIELD
        self.cap = cap

    def __repr__(self):
        return self.name

    # -- coefficients ------------------------------------------------------
    def coef(self, c):
        return self.module.FlintPoly(list(c)) if self.symbolic else c

    def const(self, v):
        """Model coefficient for an integer constant."""
        if self.symbolic:
            return (v,) if v else ()
        return v

    def read(self, v):
        if self.symbolic:
            assert type(v) is self.module.FlintPoly, type(v)
            return tuple(v.get_coeffs())
        assert type(v) is int, type(v)
        return v

    # -- containers, model form -> Python ----------------------------------
    def eq(self, e):
        return {k: self.coef(c) for k, c in e.items()}

    def system(self, S):
        return [self.eq(e) for e in S]

    def blocks(self, B):
        return [(k, self.system(S)) for k, S in B]

    def rows(self, R):
        return [(k, self.eq(e)) for k, e in R]

    # -- containers, Python -> model form, with strict type checks ---------
    def read_eq(self, d):
        assert type(d) is dict, type(d)
        for k in d:
            assert type(k) is int, type(k)
        return {k: self.read(v) for k, v in d.items()}

    def read_system(self, S):
        assert type(S) is list, type(S)
        return [self.read_eq(e) for e in S]

    def read_blocks(self, B):
        assert type(B) is list, type(B)
        out = []
        for b in B:
            assert type(b) is tuple and len(b) == 2 and type(b[0]) is int, b
            out.append((b[0], self.read_system(b[1])))
        return out

    def read_rows(self, R):
        assert type(R) is list, type(R)
        out = []
        for r in R:
            assert type(r) is tuple and len(r) == 2 and type(r[0]) is int, r
            out.append((r[0], self.read_eq(r[1])))
        return out

    # -- running -------------------------------------------------------------
    _ARGS = {
        "ibps_to_blocks": ("system",),
        "replace_sint": ("id", "system"),
        "gauss_fwd_elim": ("blocks", "flag"),
        "gauss_bwd_elim": ("rows", "flag"),
        "solve_ibps": ("system", "flag"),
    }
    _RESULT = {
        "ibps_to_blocks": "read_blocks",
        "replace_sint": "read_system",
        "gauss_fwd_elim": "read_rows",
        "gauss_bwd_elim": "read_rows",
        "solve_ibps": "read_rows",
    }

    def py_args(self, name, args):
        out = []
        for shape, a in zip(self._ARGS[name], args, strict=True):
            if shape in ("system", "blocks", "rows"):
                a = getattr(self, shape)(a)
            out.append(a)
        return out

    def run_py(self, name, *py_args):
        """Run a module function on Python arguments; (Outcome, raw result)."""
        fn = getattr(self.module, name)
        res, exc, text = self.cap.run(fn, *py_args)
        if exc is not None:
            return Outcome(error=(type(exc), str(exc)), text=text), None
        return Outcome(value=getattr(self, self._RESULT[name])(res), text=text), res

    def run(self, name, *args):
        """Run a module function on model-form arguments; Outcome."""
        return self.run_py(name, *self.py_args(name, args))[0]

    def expect(self, name, *args):
        """What the model says the module function gives for these arguments."""
        try:
            value, text = ref.call(self.kind, name, *args)
        except IndexError as exc:
            return Outcome(error=(IndexError, str(exc)), text=exc.progress)
        return Outcome(value=value, text=text)


@pytest.fixture(params=MODULES)
def mod(request, fdcap):
    return Adapter(request.param, fdcap)


@pytest.fixture(params=MODULES)
def module_name(request):
    return request.param
