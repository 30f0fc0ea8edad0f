"""Stand-ins for the host application: a recording fake, and a virtual table."""

# The one place the release number is written: the build reads it from here
# into the package metadata, and `zorvik --version` prints it.
__version__ = "0.1.0"

# The package's extension module (`_exact`) is installed beside the installed
# copy of these files. Run from a source tree (`python -m pytest` puts the
# tree first on sys.path), the package is found here instead, without it: the
# package then also looks in every other `zorvik_host` directory on sys.path.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
