"""The run plan: a YAML file naming the servers and, per board, everything the run sends it.

``load_plan(path)`` reads and validates the whole plan before anything is sent; every error
names the file and the line of the value at fault. Paths in the plan (metadata, auxiliary
files, token and CA files, the state file) are relative to the plan's directory. The shape is
described in docs/runs.md.
"""

from __future__ import annotations

import os
import re
import string
from dataclasses import dataclass, field
from typing import Any, Optional

import yaml

# What a plan and the files it names may weigh: they are read whole, before the run.
MAX_PLAN_BYTES = 1 << 20
MAX_METADATA_BYTES = 1 << 20
MAX_AUXILIARY_BYTES = 1 << 30
MISC_DATA_KINDS = ("readout_metadata", "pedestals_calibration", "timing_calibration",
                   "adc2mv_calibration")
SIZE_SUFFIXES = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
DURATION_SUFFIXES = {"": 1, "s": 1, "m": 60, "h": 3600}
HEX_PACKAGE = re.compile(r"^(?:[0-9A-Fa-f]{2})+$")
ADDRESS = re.compile(r"^(\[[0-9A-Fa-f:.]+\]|[0-9.]+|[A-Za-z0-9.-]+):[0-9]{1,5}$")
# Query keys of each connection route, with their types; `True` marks a required key.
CONNECTIONS: dict[str, dict[str, tuple[type, bool]]] = {
    "udp": {"board": (str, True), "receiver": (str, True)},
    "serial": {"port": (str, True), "baud_rate": (int, False), "rts_cts": (bool, False),
               "timeout_ms": (int, False)},
    "d2xx": {"serial_number": (str, False), "baud_rate": (int, False), "rts_cts": (bool, False),
             "read_timeout_ms": (int, False), "write_timeout_ms": (int, False)},
}


class PlanError(ValueError):
    """A plan that cannot be run; the message names the file and line."""


@dataclass(frozen=True)
class ServerPlan:
    name: str
    url: str
    token_file: Optional[str] = None
    ca_file: Optional[str] = None

    def token(self) -> Optional[str]:
        """The bearer token's secret, read from its file (never logged)."""
        if self.token_file is None:
            return None
        with open(self.token_file, encoding="utf-8") as file:
            return file.read(4096).strip()


@dataclass(frozen=True)
class BoardPlan:
    name: str
    server: ServerPlan
    connection_type: str  # "udp", "serial" or "d2xx"
    connection: dict[str, str]  # the route's query, as sent
    data_format: dict[str, str]  # model, events, answers
    metadata_file: str
    files: dict[str, str]  # misc-data kind -> path
    registers_before_start: list[str] = field(default_factory=list)
    registers_after_stop: list[str] = field(default_factory=list)


@dataclass(frozen=True)
class Limits:
    duration: Optional[float] = None  # seconds
    events: Optional[int] = None  # stored by any one board
    bytes: Optional[int] = None  # stored by any one board

    def as_dict(self) -> dict[str, Any]:
        return {"duration": self.duration, "events": self.events, "bytes": self.bytes}


@dataclass(frozen=True)
class Plan:
    path: str
    text: str  # the file as read, kept in the run's summary
    name_pattern: str
    state_file: str
    servers: dict[str, ServerPlan]
    boards: dict[str, BoardPlan]  # in the plan's order
    start_order: list[str]
    stop_order: list[str]
    limits: Limits
    silence_timeout: float
    on_failure: str  # "continue" or "stop"

    def acquisition_name(self, number: int) -> str:
        return self.name_pattern.format(number=number)

    def as_dict(self) -> dict[str, Any]:
        """The plan as used, for the summary (secrets are only named by their files)."""
        return {
            "path": self.path, "name": self.name_pattern, "state_file": self.state_file,
            "servers": {s.name: {"url": s.url, "token_file": s.token_file, "ca_file": s.ca_file}
                        for s in self.servers.values()},
            "boards": {b.name: {"server": b.server.name, b.connection_type: b.connection,
                                "data_format": b.data_format, "metadata": b.metadata_file,
                                "files": b.files,
                                "registers": {"before_start": b.registers_before_start,
                                              "after_stop": b.registers_after_stop}}
                       for b in self.boards.values()},
            "start_order": self.start_order, "stop_order": self.stop_order,
            "limits": self.limits.as_dict(), "silence_timeout": self.silence_timeout,
            "on_failure": self.on_failure, "text": self.text,
        }


# --- reading YAML with the line of every value ----------------------------------------------

class _Mapping(dict):
    """A YAML mapping that remembers where it and each of its values stand."""
    mark: Any = None
    marks: dict


class _Sequence(list):
    mark: Any = None
    marks: list


class _PlanLoader(yaml.SafeLoader):
    """Safe YAML without aliases (a plan has no use for them, and they can blow up a walk),
    refusing duplicate keys, keeping marks."""

    def compose_node(self, parent: Any, index: Any) -> Any:
        if self.check_event(yaml.AliasEvent):
            raise PlanError(f"{self.name}:{self.peek_event().start_mark.line + 1}: "
                            "aliases are not allowed in a plan")
        return super().compose_node(parent, index)

    def construct_plan_mapping(self, node: yaml.MappingNode) -> _Mapping:
        result = _Mapping()
        result.mark, result.marks = node.start_mark, {}
        for key_node, value_node in node.value:
            key = self.construct_object(key_node, deep=True)
            if not isinstance(key, str):
                raise PlanError(f"{self.name}:{key_node.start_mark.line + 1}: "
                                f"keys must be texts, not {key!r}")
            if key in result:
                raise PlanError(f"{self.name}:{key_node.start_mark.line + 1}: "
                                f"duplicate key {key!r}")
            result[key] = self.construct_object(value_node, deep=True)
            result.marks[key] = value_node.start_mark
        return result

    def construct_plan_sequence(self, node: yaml.SequenceNode) -> _Sequence:
        result = _Sequence(self.construct_object(item, deep=True) for item in node.value)
        result.mark, result.marks = node.start_mark, [item.start_mark for item in node.value]
        return result


_PlanLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG,
                            _PlanLoader.construct_plan_mapping)
_PlanLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_SEQUENCE_TAG,
                            _PlanLoader.construct_plan_sequence)


class _Reader:
    """Checks values of the plan, raising PlanError with the file and line."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.directory = os.path.dirname(os.path.abspath(path))

    def fail(self, mark: Any, message: str) -> PlanError:
        line = f":{mark.line + 1}" if mark is not None else ""
        return PlanError(f"{self.path}{line}: {message}")

    def mapping(self, value: Any, mark: Any, what: str, allowed: tuple[str, ...] = (),
                required: tuple[str, ...] = ()) -> _Mapping:
        if not isinstance(value, _Mapping):
            raise self.fail(mark, f"{what} must be a mapping")
        for key in value:
            if allowed and key not in allowed:
                raise self.fail(value.marks[key], f"unknown key {key!r} in {what}; "
                                f"known: {', '.join(allowed)}")
        for key in required:
            if key not in value:
                raise self.fail(value.mark, f"{what} lacks {key!r}")
        return value

    def text(self, value: Any, mark: Any, what: str) -> str:
        if not isinstance(value, str) or not value:
            raise self.fail(mark, f"{what} must be a non-empty text")
        return value

    def number(self, value: Any, mark: Any, what: str, suffixes: dict[str, int],
               integer: bool) -> float:
        """A positive number, or a text with one of the suffixes (10m, 2G)."""
        if isinstance(value, str):
            match = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]+)?)\s*([A-Za-z]?)\s*", value)
            if not match or match.group(2) not in suffixes:
                raise self.fail(mark, f"{what} must be a number, optionally with one of "
                                f"{', '.join(s for s in suffixes if s)}; not {value!r}")
            value = float(match.group(1)) * suffixes[match.group(2)]
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
            raise self.fail(mark, f"{what} must be a positive number, not {value!r}")
        if integer:
            if value != int(value):
                raise self.fail(mark, f"{what} must be a whole number, not {value!r}")
            return int(value)
        return float(value)

    def file(self, value: Any, mark: Any, what: str, limit: int) -> str:
        """The absolute path of an existing regular file of at most `limit` bytes."""
        path = os.path.join(self.directory, self.text(value, mark, what))
        try:
            size = os.stat(path).st_size
        except OSError as error:
            raise self.fail(mark, f"{what} {value!r}: {error.strerror}") from None
        if not os.path.isfile(path):
            raise self.fail(mark, f"{what} {value!r} is not a regular file")
        if size > limit:
            raise self.fail(mark, f"{what} {value!r} is larger than {limit} bytes")
        return path

    def packages(self, value: Any, mark: Any, what: str) -> list[str]:
        if not isinstance(value, _Sequence):
            raise self.fail(mark, f"{what} must be a list of hexadecimal packages")
        for item, item_mark in zip(value, value.marks):
            if not isinstance(item, str) or not HEX_PACKAGE.match(item):
                raise self.fail(item_mark, f"{what}: {item!r} is not a package in hexadecimal "
                                "(two digits per byte)")
        return list(value)

    def order(self, value: Any, mark: Any, what: str, boards: list[str]) -> list[str]:
        """A list naming every board once."""
        if not isinstance(value, _Sequence):
            raise self.fail(mark, f"{what} must be a list of board names")
        for item, item_mark in zip(value, value.marks):
            if item not in boards:
                raise self.fail(item_mark, f"{what} names {item!r}, which is no board of the plan")
            if value.count(item) > 1:
                raise self.fail(item_mark, f"{what} names {item!r} twice")
        missing = [b for b in boards if b not in value]
        if missing:
            raise self.fail(mark, f"{what} leaves out {', '.join(missing)}")
        return list(value)


# --- the plan's parts ------------------------------------------------------------------------

PLAN_KEYS = ("name", "state_file", "servers", "boards", "start_order", "stop_order", "limits",
             "silence_timeout", "on_failure")
BOARD_KEYS = ("server", "connection", "data_format", "metadata", "files", "registers")


def check_name_pattern(reader: _Reader, pattern: Any, mark: Any) -> str:
    """The pattern may hold only the field `number` (with a format such as 06d) and must give a
    valid acquisition name."""
    pattern = reader.text(pattern, mark, "name")
    try:
        fields = [f for _, f, _, _ in string.Formatter().parse(pattern) if f is not None]
        conversions = [c for _, f, _, c in string.Formatter().parse(pattern) if c]
    except ValueError as error:
        raise reader.fail(mark, f"name {pattern!r}: {error}") from None
    if fields != ["number"] or conversions:
        raise reader.fail(mark, f"name {pattern!r} must hold the field {{number}} once, and "
                          "no other field (for example 'run{number:06d}')")
    try:
        examples = [pattern.format(number=n) for n in (0, 123456789)]
    except (ValueError, TypeError) as error:
        raise reader.fail(mark, f"name {pattern!r}: {error}") from None
    for example in examples:
        parts = example.split("/")
        if (example.startswith("/") or any(p in ("", ".", "..") for p in parts)
                or not example.isprintable() or "\\" in example or len(example) > 255):
            raise reader.fail(mark, f"name {pattern!r} gives {example!r}, which is not a valid "
                              "acquisition name (a relative path without '..')")
    return pattern


def read_servers(reader: _Reader, value: Any, mark: Any) -> dict[str, ServerPlan]:
    servers = reader.mapping(value, mark, "servers")
    if not servers:
        raise reader.fail(mark, "servers must name at least one server")
    result = {}
    for name, entry in servers.items():
        where = servers.marks[name]
        if isinstance(entry, str):
            entry = _Mapping(url=entry)
            entry.mark, entry.marks = where, {"url": where}
        entry = reader.mapping(entry, where, f"server {name!r}", ("url", "token_file", "ca_file"),
                               ("url",))
        url = reader.text(entry["url"], entry.marks["url"], f"server {name!r}'s url").rstrip("/")
        if not re.match(r"^https?://[^/?#]+$", url):
            raise reader.fail(entry.marks["url"], f"server {name!r}'s url must be "
                              f"http://HOST:PORT or https://HOST:PORT, not {url!r}")
        token_file = ca_file = None
        if "token_file" in entry:
            token_file = reader.file(entry["token_file"], entry.marks["token_file"],
                                     f"server {name!r}'s token_file", 4096)
        if "ca_file" in entry:
            if not url.startswith("https://"):
                raise reader.fail(entry.marks["ca_file"],
                                  f"server {name!r} has a ca_file but an http:// url")
            ca_file = reader.file(entry["ca_file"], entry.marks["ca_file"],
                                  f"server {name!r}'s ca_file", MAX_METADATA_BYTES)
        result[name] = ServerPlan(name, url, token_file, ca_file)
    return result


def read_connection(reader: _Reader, value: Any, mark: Any, board: str) -> tuple[str, dict]:
    what = f"board {board!r}'s connection"
    connection = reader.mapping(value, mark, what, tuple(CONNECTIONS))
    if len(connection) != 1:
        raise reader.fail(mark, f"{what} must name exactly one of {', '.join(CONNECTIONS)}")
    [(kind, settings)] = connection.items()
    keys = CONNECTIONS[kind]
    where = connection.marks[kind]
    if settings is None and kind == "d2xx":
        settings = _Mapping()
        settings.mark, settings.marks = where, {}
    settings = reader.mapping(settings, where, f"{what} ({kind})", tuple(keys),
                              tuple(k for k, (_, required) in keys.items() if required))
    query = {}
    for key, setting in settings.items():
        kind_of_value, _ = keys[key]
        at = settings.marks[key]
        if kind_of_value is bool:
            if not isinstance(setting, bool):
                raise reader.fail(at, f"{what}: {key} must be true or false")
            query[key] = "1" if setting else "0"
        elif kind_of_value is int:
            if isinstance(setting, bool) or not isinstance(setting, int) or setting < 0:
                raise reader.fail(at, f"{what}: {key} must be a whole number")
            query[key] = str(setting)
        else:
            query[key] = reader.text(str(setting) if isinstance(setting, int) else setting, at,
                                     f"{what}: {key}")
            if kind == "udp" and not ADDRESS.match(query[key]):
                raise reader.fail(at, f"{what}: {key} must be HOST:PORT, not {setting!r}")
    if ("read_timeout_ms" in query) != ("write_timeout_ms" in query):
        raise reader.fail(where, f"{what}: read_timeout_ms and write_timeout_ms go together")
    return kind, query


def read_data_format(reader: _Reader, value: Any, mark: Any, board: str) -> dict[str, str]:
    what = f"board {board!r}'s data_format"
    data_format = reader.mapping(value, mark, what, ("model", "events", "answers"),
                                 ("model", "events", "answers"))
    result = {"model": reader.text(data_format["model"], data_format.marks["model"],
                                   f"{what}: model")}
    for key in ("events", "answers"):
        word = data_format[key]
        if not isinstance(word, str) or not HEX_PACKAGE.match(word):
            raise reader.fail(data_format.marks[key], f"{what}: {key} must be a stop word in "
                              f"hexadecimal (quote it: '{word}')")
        result[key] = word.lower()
    return result


def read_board(reader: _Reader, name: str, value: Any, mark: Any,
               servers: dict[str, ServerPlan]) -> BoardPlan:
    what = f"board {name!r}"
    entry = reader.mapping(value, mark, what, BOARD_KEYS,
                           ("server", "connection", "data_format", "metadata"))
    server = entry["server"]
    if server not in servers:
        raise reader.fail(entry.marks["server"], f"{what}'s server {server!r} is not among "
                          f"the servers ({', '.join(servers)})")
    kind, connection = read_connection(reader, entry["connection"], entry.marks["connection"],
                                       name)
    files = {}
    if "files" in entry:
        listed = reader.mapping(entry["files"], entry.marks["files"], f"{what}'s files",
                                MISC_DATA_KINDS)
        files = {kind_: reader.file(path, listed.marks[kind_], f"{what}'s {kind_} file",
                                    MAX_AUXILIARY_BYTES) for kind_, path in listed.items()}
    before, after = [], []
    if "registers" in entry:
        registers = reader.mapping(entry["registers"], entry.marks["registers"],
                                   f"{what}'s registers", ("before_start", "after_stop"))
        if "before_start" in registers:
            before = reader.packages(registers["before_start"], registers.marks["before_start"],
                                     f"{what}'s registers before_start")
        if "after_stop" in registers:
            after = reader.packages(registers["after_stop"], registers.marks["after_stop"],
                                    f"{what}'s registers after_stop")
    return BoardPlan(
        name=name, server=servers[server], connection_type=kind, connection=connection,
        data_format=read_data_format(reader, entry["data_format"], entry.marks["data_format"],
                                     name),
        metadata_file=reader.file(entry["metadata"], entry.marks["metadata"],
                                  f"{what}'s metadata", MAX_METADATA_BYTES),
        files=files, registers_before_start=before, registers_after_stop=after)


def read_limits(reader: _Reader, value: Any, mark: Any) -> Limits:
    limits = reader.mapping(value, mark, "limits", ("duration", "events", "bytes"))
    return Limits(
        duration=(reader.number(limits["duration"], limits.marks["duration"], "limits: duration",
                                DURATION_SUFFIXES, False) if "duration" in limits else None),
        events=(int(reader.number(limits["events"], limits.marks["events"], "limits: events",
                                  {"": 1}, True)) if "events" in limits else None),
        bytes=(int(reader.number(limits["bytes"], limits.marks["bytes"], "limits: bytes",
                                 SIZE_SUFFIXES, True)) if "bytes" in limits else None))


def parse_plan(text: str, path: str = "<plan>") -> Plan:
    """Validates a plan's text; paths in it are relative to `path`'s directory."""
    reader = _Reader(path)
    try:
        loader = _PlanLoader(text)
        loader.name = path
        try:
            document = loader.get_single_data()
        finally:
            loader.dispose()
    except yaml.MarkedYAMLError as error:
        line = f":{error.problem_mark.line + 1}" if error.problem_mark else ""
        raise PlanError(f"{path}{line}: not valid YAML: {error.problem}") from None
    except yaml.YAMLError as error:
        raise PlanError(f"{path}: not valid YAML: {error}") from None
    except RecursionError:
        raise PlanError(f"{path}: nested too deeply to be a plan") from None
    plan = reader.mapping(document, None, "the plan", PLAN_KEYS, ("name", "servers", "boards"))
    servers = read_servers(reader, plan["servers"], plan.marks["servers"])
    boards_entry = reader.mapping(plan["boards"], plan.marks["boards"], "boards")
    if not boards_entry:
        raise reader.fail(plan.marks["boards"], "boards must name at least one board")
    boards = {name: read_board(reader, name, entry, boards_entry.marks[name], servers)
              for name, entry in boards_entry.items()}
    used: dict[str, str] = {}
    for board in boards.values():
        if board.server.name in used:
            raise reader.fail(boards_entry.marks[board.name], f"board {board.name!r} shares "
                              f"server {board.server.name!r} with {used[board.server.name]!r}: "
                              "a server holds one board")
        used[board.server.name] = board.name
    names = list(boards)
    start_order = (reader.order(plan["start_order"], plan.marks["start_order"], "start_order",
                                names) if "start_order" in plan else names)
    stop_order = (reader.order(plan["stop_order"], plan.marks["stop_order"], "stop_order",
                               names) if "stop_order" in plan else start_order[::-1])
    on_failure = plan.get("on_failure", "continue")
    if on_failure not in ("continue", "stop"):
        raise reader.fail(plan.marks.get("on_failure"), "on_failure must be continue or stop, "
                          f"not {on_failure!r}")
    state_file = reader.text(plan.get("state_file", "runs/state.json"),
                             plan.marks.get("state_file"), "state_file")
    return Plan(
        path=os.path.abspath(path), text=text,
        name_pattern=check_name_pattern(reader, plan["name"], plan.marks["name"]),
        state_file=os.path.join(reader.directory, state_file), servers=servers, boards=boards,
        start_order=start_order, stop_order=stop_order,
        limits=(read_limits(reader, plan["limits"], plan.marks["limits"]) if "limits" in plan
                else Limits()),
        silence_timeout=(reader.number(plan["silence_timeout"], plan.marks["silence_timeout"],
                                       "silence_timeout", DURATION_SUFFIXES, False)
                         if "silence_timeout" in plan else 10.0),
        on_failure=on_failure)


def load_plan(path: str) -> Plan:
    """Reads and validates the plan at `path`."""
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_PLAN_BYTES + 1)
    except OSError as error:
        raise PlanError(f"{path}: {error.strerror}") from None
    if len(data) > MAX_PLAN_BYTES:
        raise PlanError(f"{path}: a plan is at most {MAX_PLAN_BYTES} bytes")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise PlanError(f"{path}: not UTF-8 ({error.reason} at byte {error.start})") from None
    return parse_plan(text, path)
