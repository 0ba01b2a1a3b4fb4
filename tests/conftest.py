"""Shared fixtures: the host stand-in is importable and the extension is loaded once."""

from __future__ import annotations

import os
import sys

HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)
