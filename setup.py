"""Builds st_reader._native: the reader's sources compiled into the extension,
in the build whose failures throw st_error (turned into st_reader.Error), with
the production read chunk."""

import hashlib
import pathlib
import re
import sys

import pybind11
from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

root = pathlib.Path(__file__).resolve().parent

# The version is the CMake project's.
version = re.search(r"project\(st_reader VERSION ([0-9.]+)",
                    (root / "CMakeLists.txt").read_text()).group(1)

# Every source of the reader and of the JSON reader, then the module's own.
# Relative paths, as setuptools wants them. The remote library (src/st/remote:
# URLs) comes in where libcurl's and OpenSSL's headers are installed, and
# links them; without them the module reads local models only.
remote_dir = root / "src" / "st" / "remote"
remote = all(pathlib.Path(h).exists() for h in
             ("/usr/include/x86_64-linux-gnu/curl/curl.h", "/usr/include/openssl/hmac.h")) or \
    all(pathlib.Path(h).exists() for h in ("/usr/include/curl/curl.h", "/usr/include/openssl/hmac.h"))
sources = sorted(str(p.relative_to(root)) for p in (root / "src").rglob("*.cpp")
                 if remote or remote_dir not in p.parents)
sources += sorted(str(p.relative_to(root)) for p in (root / "python" / "src").glob("*.cpp"))

# ST_BUILD_JOBS=N compiles N sources at once (default 4).
ParallelCompile("ST_BUILD_JOBS", default=4).install()

build_tag = hashlib.sha256(f"{sys.prefix}\0{pybind11.__version__}".encode()).hexdigest()[:12]

native = Pybind11Extension(
    "st_reader._native",
    sources,
    include_dirs=["include", "src"],
    # A changed header rebuilds the module too, not only a changed source.
    depends=sorted(str(p.relative_to(root)) for d in ("include", "src", "python/src")
                   for p in (root / d).rglob("*.h")),
    define_macros=[("ST_FATAL_THROWS", "1"), ("ST_PREAD_CHUNK", "1048576"),
                   ("ST_VERSION", f'"{version}"'), ("ST_PY_REMOTE", "1" if remote else "0")],
    libraries=["curl", "crypto"] if remote else [],
    cxx_std=20,
    extra_compile_args=["-Wall", "-Wextra"],
    extra_link_args=["-pthread"],
)

setup(
    version=version,
    packages=["st_reader"],
    package_dir={"": "python"},
    # Type information for checkers: the marker and the native module's stub.
    package_data={"st_reader": ["py.typed", "_native.pyi"]},
    ext_modules=[native],
    cmdclass={"build_ext": build_ext},
    zip_safe=False,
    # Out of the way of the CMake build directory build/, and one tree per
    # environment: setuptools skips an extension whose built file is newer
    # than its sources, so a tree shared by two environments of the same
    # Python version would give the second one the module built against the
    # first one's pybind11 and numpy (whose layouts differ between major
    # versions: wrong item sizes, not an import error).
    options={"build": {"build_base": f"build-python/{build_tag}"}},
)
