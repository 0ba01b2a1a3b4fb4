"""The process that bench/instructions.py has callgrind count: one case of bench/run.py's table,
called once and then N times, in the interpreter (and so the build) that runs this file.

    instructions_child.py CASE_FILE N   the case (a pickle written by instructions.py: the
                                        function's name, the call statement and its arguments)
    instructions_child.py --where       print the extension's file and the interpreter's
                                        prefixes as JSON, uncounted; this also writes the
                                        bytecode caches that the counted runs read

The calls are made as run.py times them: in a generated loop, with the callee and the arguments
as local variables, the garbage collector off. The call made before the loop runs in every
run, N=0 included, so the difference of two runs is N calls and N steps of the loop. Only the
standard library and the host's packages are imported, so any interpreter with the extension
installed (and host/ on PYTHONPATH) can run this.
"""

import gc
import itertools
import pickle
import sys

from quorvane.injection import synthetic


def main(argv: list[str]) -> None:
    if argv == ["--where"]:
        import json

        where = {"module": synthetic.__file__, "prefix": sys.prefix, "base_prefix": sys.base_prefix}
        print(json.dumps(where))
        return
    path, count = argv[0], int(argv[1])
    with open(path, "rb") as file:
        case = pickle.load(file)
    env = {"f": getattr(synthetic, case["function"]), **case["arguments"]}
    source = (
        f"def loop(_n, {', '.join(env)}):\n"
        f"    for _ in _repeat(None, _n):\n"
        f"        {case['statement']}\n"
    )
    namespace = {"_repeat": itertools.repeat}
    exec(source, namespace)
    loop = namespace["loop"]
    gc.disable()
    loop(1, **env)
    loop(count, **env)


if __name__ == "__main__":
    main(sys.argv[1:])
