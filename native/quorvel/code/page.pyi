# Types for the stub of quorvel.code.page (see scripts/gen-stubs.py).
import argparse


def handle_page(args: argparse.Namespace) -> None: ...
