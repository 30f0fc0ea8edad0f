"""Values as JSON holds them, for the models' `as_dict` and the commands' documents alike."""

from __future__ import annotations

import math
from typing import Any


def plain(value: Any) -> Any:
    """JSON-ready: nan and infinities become null, tuples lists, keys strings."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value
