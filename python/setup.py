"""The extension against the installed SDK: pkg-config's zeldaq gives its header, its
library and the version the package takes; pybind11's headers are the system's."""

import shlex
import subprocess

from setuptools import Extension, setup


def pkg_config(*args: str) -> str:
    try:
        return subprocess.run(["pkg-config", *args, "zeldaq"], check=True, capture_output=True,
                              text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError) as e:
        raise SystemExit(f"zeldaq: pkg-config {' '.join(args)} zeldaq failed ({e}): install the SDK "
                         "(libzeldaq-dev, or the tree's cmake --install) and set PKG_CONFIG_PATH to its "
                         "lib/pkgconfig") from None


flags = shlex.split(pkg_config("--cflags", "--libs"))
extension = Extension(
    "zeldaq._zeldaq",
    sources=["src/module.cpp"],
    include_dirs=[f[2:] for f in flags if f.startswith("-I")],
    library_dirs=[f[2:] for f in flags if f.startswith("-L")],
    runtime_library_dirs=[f[2:] for f in flags if f.startswith("-L")],
    libraries=[f[2:] for f in flags if f.startswith("-l")],
    extra_compile_args=["-std=c++20", "-fvisibility=hidden"],
    language="c++",
)

setup(version=pkg_config("--modversion"), ext_modules=[extension])
