"""A value the library cannot even inspect, for the tests of how a Python answer of that kind is reported."""


class Unbound:
    """Stands for a proxy whose target is missing: even its class cannot be read."""

    @property
    def __class__(self):
        raise KeyError("unbound")
