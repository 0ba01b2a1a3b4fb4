"""Host stand-in package around the synthetic extension.

Never shipped: a real backend has its own ``quorvane`` package. The path is extended so that
the installed extension (``quorvane/injection/synthetic*.so`` in site-packages) is found below
this package.
"""

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
