"""Stand-ins for the host application: a recording fake, and a virtual table."""

# The one place the release number is written: the build reads it from here
# into the package metadata, and `zorvik --version` prints it.
__version__ = "0.1.0"
