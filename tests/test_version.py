"""The package version: one value in the installed metadata, the package and
the command line."""

import importlib.metadata
import subprocess
import sys
from pathlib import Path

import quillon_ibp


def test_package_version_is_the_installed_one():
    assert quillon_ibp.__version__ == importlib.metadata.version("quillon")


def test_installed_script_prints_the_version():
    script = Path(sys.executable).parent / "quillon-reduce"
    proc = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["quillon-reduce", quillon_ibp.__version__]
