"""Running batches of sampling work: the interface every reduction uses.

    engine = Engine(func, payload, key=..., executor=None, workers=None,
                    checkpoint=None, progress=True)
    results = engine.map(batches, stage="sampling")   # one result per batch, in order
    engine.close()

func(payload, batch) -> result must be a module-level function (picklable);
payload is the shared read-only data of the run (for example the system),
batch a small picklable description of one batch (for example a prime and a
list of points), result a picklable value. key (bytes) identifies the system
and the options of the run.

This module runs the batches in the calling process, one after the other.
"""


class Engine:
    def __init__(self, func, payload, *, key=b"", executor=None, workers=None,
                 checkpoint=None, progress=True):
        self.func = func
        self.payload = payload
        self.key = key

    def map(self, batches, stage="sampling"):
        return [self.func(self.payload, b) for b in batches]

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
