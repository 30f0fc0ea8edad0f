"""`python -m zorvik_host` is the `zorvik` command."""

import sys

from .cli import main

sys.exit(main())
