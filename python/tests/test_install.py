# SPDX-License-Identifier: Apache-2.0
"""The installed package is found by the interpreter, and finds its library, for each kind of
prefix; pip builds and installs it into a virtual environment."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

# What an installed package reports: where it is, its core, and where its library came from.
PROBE = """
import os
import zeva2_roz_ovudid as z2, zeva2_roz_ovudid._native as native
print(os.path.dirname(z2.__file__)); print(native.__file__); print(z2.load_library().path)
"""


def cmake():
    return shutil.which("cmake")


def install(build, prefix, destdir=None, home=None):
    env = support.child_environment()
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    if home:
        env["HOME"] = home
    for component in ("Runtime", "Python"):
        result = subprocess.run([cmake(), "--install", build, "--prefix", prefix,
                                 "--component", component],
                                capture_output=True, text=True, env=env, timeout=120)
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")


def probe(python, **variables):
    env = support.child_environment(keep_preload=True)
    for name in ("PYTHONPATH", "Z2_EZOVEV_LIBRARY", "LD_LIBRARY_PATH", "PYTHONNOUSERSITE"):
        env.pop(name, None)
    env.update(variables)
    result = subprocess.run([python, "-c", PROBE], capture_output=True, text=True, env=env,
                            timeout=60, cwd="/")
    if result.returncode != 0:
        raise AssertionError(f"the installed package did not import:\n{result.stderr}")
    return result.stdout.splitlines()


@unittest.skipUnless(support.BUILD_DIR and cmake(), "needs the build directory and cmake")
class InstallTest(unittest.TestCase):
    def test_each_prefix_puts_the_package_where_python_looks(self):
        version = f"python{sys.version_info.major}.{sys.version_info.minor}"
        with tempfile.TemporaryDirectory() as directory:
            home = os.path.join(directory, "home")
            os.mkdir(home)
            staging = os.path.join(directory, "staging")
            other = os.path.join(directory, "opt")
            user = os.path.join(home, ".local")
            cases = [
                # (name, install arguments, where the package must land, probe environment)
                ("/usr through DESTDIR", dict(prefix="/usr", destdir=staging),
                 os.path.join(staging, "usr/lib/python3/dist-packages"), None),
                ("the user base", dict(prefix=user, home=home),
                 os.path.join(user, "lib", version, "site-packages"), dict(HOME=home)),
                ("any other prefix", dict(prefix=other),
                 os.path.join(other, "lib/python3/dist-packages"), None),
            ]
            for name, arguments, site, environment in cases:
                with self.subTest(name):
                    install(support.BUILD_DIR, **arguments)
                    package = os.path.join(site, "zeva2_roz_ovudid")
                    self.assertTrue(os.path.isfile(os.path.join(package, "_native.abi3.so")))
                    self.assertTrue(os.path.isfile(os.path.join(package, "py.typed")))
                    # No PYTHONPATH for the user base: the interpreter looks there itself.
                    environment = environment or dict(PYTHONPATH=site, HOME=home)
                    found, core, library = probe(sys.executable, **environment)
                    self.assertEqual(found, package)
                    self.assertEqual(core, os.path.join(package, "_native.abi3.so"))
                    # The library installed beside the package's prefix, without help.
                    prefix = site.split("/lib/python3")[0]
                    self.assertTrue(library.startswith(prefix + "/lib/"), library)
                    self.assertTrue(library.endswith("/zeva2_roz_ovudid.so.1"), library)

    @unittest.skipIf(support.SANITIZER_MODE, "pip builds a plain core; the plain build checks it")
    @unittest.skipUnless(os.path.exists("/usr/bin/python3"), "needs Debian's python3")
    def test_pip_builds_and_installs_into_a_virtual_environment(self):
        with tempfile.TemporaryDirectory() as directory:
            # A copy of the sources, so that the build leaves nothing in the tree.
            source = os.path.join(directory, "source")
            shutil.copytree(support.PYTHON_DIR, os.path.join(source, "python"),
                            ignore=shutil.ignore_patterns("build", "__pycache__", "*.egg-info"))
            shutil.copytree(os.path.join(support.SOURCE_DIR, "include"),
                            os.path.join(source, "include"))
            venv = os.path.join(directory, "venv")
            env = support.child_environment()
            env.pop("PYTHONPATH", None)
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv],
                           check=True, env=env, timeout=120)
            python = os.path.join(venv, "bin", "python")
            result = subprocess.run(
                [python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                 os.path.join(source, "python")],
                capture_output=True, text=True, env=env, timeout=600)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            found, core, library = probe(
                python, Z2_EZOVEV_LIBRARY=os.path.abspath(support.LIBRARY))
            site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path("
                                   "'platlib'))"], capture_output=True, text=True, env=env,
                                  timeout=60).stdout.strip()
            self.assertEqual(found, os.path.join(site, "zeva2_roz_ovudid"))
            self.assertTrue(core.endswith("_native.abi3.so"), core)
            self.assertEqual(library, os.path.abspath(support.LIBRARY))


if __name__ == "__main__":
    unittest.main()
