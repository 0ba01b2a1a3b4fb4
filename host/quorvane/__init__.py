"""Host stand-in: the parts of the backend that the synthetic module talks to.

Never shipped: a real backend has its own ``quorvane`` package. The path is extended so that
the installed extension (``quorvane/injection/synthetic*.so`` in site-packages) is found below
this package.
"""

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
