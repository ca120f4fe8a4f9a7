# SPDX-License-Identifier: Apache-2.0
"""The installed package is found by the interpreter, and finds its library, for each kind of
prefix; pip builds and installs it into a virtual environment."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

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


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, timeout=900, **options)
    if result.returncode != 0:
        raise AssertionError(f"{command} failed:\n{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return result.stdout


@unittest.skipIf(support.SANITIZER_MODE,
                 "the wheel builds a plain library; the plain build checks it")
@unittest.skipUnless(os.path.exists("/usr/bin/python3") and shutil.which("git") and cmake(),
                     "needs Debian's python3, git and cmake")
class WheelTest(unittest.TestCase):
    """The sdist of the repository root builds the library and the core from what it holds;
    its wheel carries the library and works where no other copy of it can be found."""

    def test_the_sdists_wheel_receives_in_a_bare_virtual_environment(self):
        env = support.child_environment()
        for name in ("PYTHONPATH", "Z2_EZOVEV_LIBRARY", "LD_LIBRARY_PATH"):
            env.pop(name, None)
        with tempfile.TemporaryDirectory() as directory:
            # The tracked files of the tree, as a clone would have them, in a repository of
            # their own: what the build leaves behind shows in its status.
            source = os.path.join(directory, "source")
            listed = run(["git", "-C", support.SOURCE_DIR, "ls-files", "-z", "--cached",
                          "--others", "--exclude-standard"])
            for path in filter(None, listed.split("\0")):
                if os.path.isfile(os.path.join(support.SOURCE_DIR, path)):
                    os.makedirs(os.path.dirname(os.path.join(source, path)), exist_ok=True)
                    shutil.copy2(os.path.join(support.SOURCE_DIR, path), os.path.join(source, path))
            run(["git", "init", "-q", source])
            run(["git", "-C", source, "add", "-A"])
            run(["git", "-C", source, "-c", "user.name=test", "-c", "user.email=test@localhost",
                 "commit", "-qm", "the tree"])
            python = "/usr/bin/python3"
            build = ("import sys; from setuptools import build_meta;"
                     " print(build_meta.build_sdist(sys.argv[1]))")
            sdists = os.path.join(directory, "sdist")
            name = run([python, "-c", build, sdists], cwd=source, env=env).split()[-1]
            run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                 "--no-deps", "--target", os.path.join(directory, "in-tree"), source], env=env)
            self.assertEqual(run(["git", "-C", source, "status", "--porcelain"]), "",
                             "the build left files that git does not ignore")

            # The wheel from the unpacked sdist alone.
            unpacked = os.path.join(directory, "unpacked")
            shutil.unpack_archive(os.path.join(sdists, name), unpacked)
            (top,) = os.listdir(unpacked)
            wheels = os.path.join(directory, "wheels")
            run([python, "-m", "pip", "wheel", "--no-index", "--no-build-isolation", "--no-deps",
                 "-w", wheels, os.path.join(unpacked, top)], env=env)
            (wheel,) = os.listdir(wheels)
            self.assertRegex(wheel, r"-cp311-abi3-linux_x86_64\.whl$")
            with zipfile.ZipFile(os.path.join(wheels, wheel)) as archive:
                names = archive.namelist()
            self.assertIn("zeva2_roz_ovudid/zeva2_roz_ovudid.so.1", names)
            self.assertIn("zeva2_roz_ovudid/_native.abi3.so", names)
            self.assertFalse([n for n in names if n.endswith(".c")], names)

            venv = os.path.join(directory, "venv")
            try:
                run([python, "-m", "venv", venv], env=env)
            except AssertionError as error:
                self.skipTest(f"no venv with pip here: {error}")
            bare = os.path.join(venv, "bin", "python")
            run([bare, "-m", "pip", "install", "--no-index", os.path.join(wheels, wheel)], env=env)
            found, core, library = probe(bare, HOME=directory)
            self.assertEqual(library, os.path.join(found, "zeva2_roz_ovudid.so.1"))
            token = os.path.join(directory, "token.bin")
            with open(token, "wb") as handle:
                handle.write(b"first try")
            with support.Serve("--count", "500", token=b"first try") as serve:
                output = run([bare, "-m", "zeva2_roz_ovudid", f"127.0.0.1:{serve.ports[0]}",
                              "--token-file", token, "--count", "500"], env=env, cwd="/")
            lines = output.splitlines()
            self.assertEqual(lines[-1], "500 messages")
            self.assertIn("  messages_delivered: 500", lines)
            self.assertTrue(lines[0].startswith("endpoint 1: 64 bytes: 00 00 00 00"), lines[0])
            self.assertNotIn("first try", output)


if __name__ == "__main__":
    unittest.main()
