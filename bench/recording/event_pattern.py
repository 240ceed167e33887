"""The recording benchmark's events in Python, byte for byte as event_pattern.hpp makes them,
for checking events read back through veskacq.

Event n of `size` bytes: the sequence number n in 8 bytes of 7 bits each (most significant
first), body n % POOL_EVENTS of a pool made from a fixed seed, and the stop word FA CE FE ED.
"""

from __future__ import annotations

from functools import lru_cache
from typing import Optional

EVENT_STOP_WORD = bytes.fromhex("facefeed")
ANSWER_STOP_WORD = bytes.fromhex("cafe")
SEQUENCE_BYTES = 8
POOL_EVENTS = 1021
SEED = 0x5EED0FBEACE5
MASK64 = (1 << 64) - 1


def pattern_word(key: int) -> int:
    z = (SEED + 0x9E3779B97F4A7C15 * (key + 1)) & MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return (z ^ (z >> 31)) & 0x7F7F7F7F7F7F7F7F


@lru_cache(maxsize=256)
def body(index: int, length: int) -> bytes:
    words = (pattern_word(index << 32 | k) for k in range((length + 7) // 8))
    return b"".join(word.to_bytes(8, "little") for word in words)[:length]


def event(n: int, size: int) -> bytes:
    """Event n of `size` bytes, exactly as the board sender streams it."""
    sequence = bytes((n >> (7 * (SEQUENCE_BYTES - 1 - k))) & 0x7F for k in range(SEQUENCE_BYTES))
    length = size - SEQUENCE_BYTES - len(EVENT_STOP_WORD)
    return sequence + body(n % POOL_EVENTS, length) + EVENT_STOP_WORD


def sequence_of(data: bytes) -> Optional[int]:
    """The sequence number an event claims, or None."""
    if len(data) < SEQUENCE_BYTES or any(b >= 0x80 for b in data[:SEQUENCE_BYTES]):
        return None
    n = 0
    for b in data[:SEQUENCE_BYTES]:
        n = n << 7 | b
    return n
