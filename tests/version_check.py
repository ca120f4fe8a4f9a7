#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every place that states the version agrees with CMake's project(VERSION), the one source.

    version_check.py SOURCE_DIR BUILD_DIR VERSION

Reads the files that carry a copy (pyproject.toml, debian/changelog, NEWS.md, _version.py),
runs the tools' --version, and installs the build into a scratch prefix to read what it
generated there (pkg-config file, CMake package version file, manual pages, Python metadata).
"""
import datetime
import email.utils
import os
import re
import subprocess
import sys
import tempfile
import tomllib


def changelog_top(source):
    with open(os.path.join(source, "debian", "changelog"), encoding="utf-8") as f:
        text = f.read()
    version = re.match(r"[a-z0-9.+-]+ \(([^)]+)\)", text).group(1)
    trailer = re.search(r"^ -- .*?  (\S.*)$", text, re.M).group(1)
    return version, email.utils.parsedate_to_datetime(trailer)


def release_date(source):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).date()
    return changelog_top(source)[1].astimezone(datetime.timezone.utc).date()


def tool_version(build, tool):
    path = os.path.join(build, "tools", tool)
    if not os.path.exists(path):
        return None
    first = subprocess.run([path, "--version"], capture_output=True, text=True,
                           check=True).stdout.splitlines()[0]
    # "z2-recv 1.0.0 (library ABI 1)"
    words = first.split()
    return words[1] if len(words) > 1 and words[0] == tool else first


def cmake_package_version(prefix, version):
    found = [os.path.join(d, f) for d, _, names in os.walk(prefix) for f in names
             if f == "zeva2_roz_ovudid-config-version.cmake"]
    if len(found) != 1:
        return f"{len(found)} version files"
    script = os.path.join(prefix, "read-version.cmake")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f'set(PACKAGE_FIND_VERSION "{version}")\n'
                f'include("{found[0]}")\n'
                'if(NOT PACKAGE_VERSION_EXACT)\n'
                '  message(FATAL_ERROR "not an exact match: ${PACKAGE_VERSION}")\n'
                'endif()\n'
                'message("${PACKAGE_VERSION}")\n')
    run = subprocess.run(["cmake", "-P", script], capture_output=True, text=True)
    return run.stderr.strip()


def man_page_headers(prefix):
    headers = {}
    for folder, _, names in os.walk(os.path.join(prefix, "share", "man")):
        for name in names:
            if not re.search(r"\.[0-9]$", name):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                th = [line for line in f if line.startswith(".TH ")]
            if th:  # a page that is only a .so link has none
                headers[name] = th[0]
    return headers


def python_metadata(prefix, version):
    site = os.path.join(prefix, "lib", "python3", "dist-packages")
    found = {}
    metadata = os.path.join(site, f"zeva2_roz_ovudid-{version}.dist-info", "METADATA")
    if os.path.exists(metadata):
        with open(metadata, encoding="utf-8") as f:
            match = re.search(r"^Version: (.*)$", f.read(), re.M)
        found["dist-info METADATA"] = match.group(1) if match else "no Version field"
    else:
        found["dist-info METADATA"] = f"missing: {os.path.relpath(metadata, prefix)}"
    # Only the metadata: importing the package could load a sanitizer build's extension.
    run = subprocess.run(
        ["/usr/bin/python3", "-c",
         "import importlib.metadata as m; print(m.version('zeva2_roz_ovudid'))"],
        capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=site))
    found["importlib.metadata.version()"] = (run.stdout.strip() if run.returncode == 0
                                             else run.stderr.strip().splitlines()[-1])
    return found


def main():
    source, build, version = sys.argv[1:4]
    found = {}  # where -> the version it states

    with open(os.path.join(source, "python", "pyproject.toml"), "rb") as f:
        found["python/pyproject.toml"] = tomllib.load(f)["project"]["version"]
    found["debian/changelog top entry"] = changelog_top(source)[0]
    with open(os.path.join(source, "NEWS.md"), encoding="utf-8") as f:
        headings = re.findall(r"^## ([0-9][^ \n]*)", f.read(), re.M)
    found["NEWS.md newest entry"] = headings[0] if headings else "no entry"
    version_py = os.path.join(source, "python", "zeva2_roz_ovudid", "_version.py")
    if os.path.exists(version_py):
        with open(version_py, encoding="utf-8") as f:
            match = re.search(r"^__version__ = \"([^\"]*)\"", f.read(), re.M)
        found["python/zeva2_roz_ovudid/_version.py"] = match.group(1) if match else "none"
    for tool in ("z2-serve", "z2-recv"):
        stated = tool_version(build, tool)
        if stated is not None:
            found[f"{tool} --version"] = stated

    with tempfile.TemporaryDirectory(prefix="z2_version_") as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        pc = [os.path.join(d, f) for d, _, names in os.walk(prefix) for f in names
              if f == "zeva2_roz_ovudid.pc"]
        with open(pc[0], encoding="utf-8") as f:
            found["installed .pc file"] = re.search(r"^Version: (.*)$", f.read(), re.M).group(1)
        found["installed CMake package"] = cmake_package_version(prefix, version)
        if os.path.isdir(os.path.join(build, "python")):  # unless Z2_BUILD_PYTHON=OFF
            found.update(python_metadata(prefix, version))
        date = release_date(source).isoformat()
        pages = man_page_headers(prefix)
        if len(pages) < 2:
            found["installed manual pages"] = f"only {sorted(pages)}"
        for name, th in sorted(pages.items()):
            fields = re.findall(r'"([^"]*)"', th)
            found[f"man page {name} .TH"] = (version if fields[:2] == [
                date, f"zeva2_roz_ovudid {version}"] else f"{th.strip()} (expected {date})")

    wrong = {where: stated for where, stated in found.items() if stated != version}
    for where, stated in found.items():
        print(f"{'ok   ' if where not in wrong else 'WRONG'} {where}: {stated}")
    if wrong:
        print(f"\n{len(wrong)} of {len(found)} places disagree with CMake's version {version}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
