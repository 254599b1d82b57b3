"""quorvel: interactive web apps built from cards."""

__version__ = "0.1.0"
