"""`python -m zorvik_host` is the `zorvik` command."""

import sys

from .cli import main

if __name__ == "__main__":  # not when a worker process imports it
    sys.exit(main())
