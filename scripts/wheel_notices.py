"""Adds the copyright files of the libraries that `auditwheel repair` bundled
into a wheel to the wheel's licence files, as their licences (LGPL, GPL)
require of a binary distribution.

    python scripts/wheel_notices.py dist/quillon-*.whl

The bundled libraries are read from auditwheel's SBOM in the wheel
(.dist-info/sboms/auditwheel.cdx.json); each is a Debian package whose
copyright file is /usr/share/doc/<package>/copyright. Each becomes
.dist-info/licenses/bundled/<package>.copyright, named by a License-File line
in METADATA, and the wheel is packed again (`wheel pack` writes a new RECORD).
Fails when a bundled library has no copyright file to ship.
"""

import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from urllib.parse import unquote

DOC_DIR = Path("/usr/share/doc")


def bundled_packages(dist_info):
    """Debian package names of the libraries in the wheel's SBOM, sorted."""
    sbom = dist_info / "sboms" / "auditwheel.cdx.json"
    if not sbom.exists():
        sys.exit(f"error: {sbom.name} missing: auditwheel 6.5 or newer writes it")
    names, other = set(), []
    for comp in json.loads(sbom.read_text())["components"]:
        purl = comp.get("purl", "")
        if purl.startswith("pkg:deb/"):
            names.add(unquote(purl.split("/")[-1].split("@")[0]))
        elif not purl.startswith("pkg:pypi/"):
            other.append(comp.get("name", purl))
    if other:
        sys.exit(f"error: no copyright file known for bundled {', '.join(other)}")
    return sorted(names)


def add_notices(wheel):
    wheel = Path(wheel).resolve()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, "-m", "wheel", "unpack", "-d", tmp, str(wheel)],
                       check=True, stdout=subprocess.DEVNULL)
        (root,) = Path(tmp).iterdir()
        (dist_info,) = root.glob("*.dist-info")
        packages = bundled_packages(dist_info)
        dest = dist_info / "licenses" / "bundled"
        dest.mkdir(parents=True, exist_ok=True)
        entries = []
        for pkg in packages:
            src = DOC_DIR / pkg / "copyright"
            if not src.is_file():
                sys.exit(f"error: bundled package {pkg} has no {src}")
            shutil.copyfile(src, dest / f"{pkg}.copyright")
            entries.append(f"License-File: bundled/{pkg}.copyright")
        # Header fields end at the first blank line; the README follows it.
        meta = dist_info / "METADATA"
        head, sep, body = meta.read_text().partition("\n\n")
        kept = [ln for ln in head.splitlines() if not ln.startswith("License-File: bundled/")]
        meta.write_text("\n".join(kept + entries) + (sep + body if sep else "\n"))
        wheel.unlink()
        subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", str(wheel.parent), str(root)],
                       check=True, stdout=subprocess.DEVNULL)
    if not wheel.exists():
        sys.exit(f"error: wheel pack did not write {wheel.name}")
    print(f"notices of {len(packages)} bundled packages added: {', '.join(packages)}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    add_notices(sys.argv[1])
