"""Command-line tools that come with the acquisition server."""

from __future__ import annotations

import argparse
import os
import sys

from veskdaq_rs import __version__


class DefaultsHelpFormatter(argparse.HelpFormatter):
    """Ends each option's help with its default, where it has one to show."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if "%(default)" in text or action.default in (None, False, argparse.SUPPRESS):
            return text
        return f"{text} (default: %(default)s)"


def argument_parser(prog: str, description: str) -> argparse.ArgumentParser:
    """The parser every tool starts from: --version, and the defaults shown in --help."""
    parser = argparse.ArgumentParser(prog=prog, description=description,
                                     formatter_class=DefaultsHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def console_wants_colour() -> bool:
    """Colour codes only on a terminal, and never when NO_COLOR is set (https://no-color.org)."""
    return sys.stdout.isatty() and not os.environ.get("NO_COLOR")
