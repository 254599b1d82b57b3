# Types for the stub of quorvel.code.web (see scripts/gen-stubs.py).
import argparse


def handle_web(args: argparse.Namespace) -> None: ...
