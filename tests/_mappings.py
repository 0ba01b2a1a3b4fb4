"""A read-only mapping that is not a dict, shared by the tests that feed one to the module."""

from collections.abc import Mapping


class ReadOnly(Mapping):
    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)
