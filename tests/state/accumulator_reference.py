#!/usr/bin/env python3
"""Independent root of the daily activity accumulator for the three-leaf fixture in
stores_behaviour_test.cpp: leaves 0x00 || 32 bytes of 0x01, 0x02 and 0x03."""
import hashlib


def h(data):
    return hashlib.sha256(data).digest()


leaves = sorted(bytes([0]) + bytes([fill]) * 32 for fill in (3, 1, 2))
a, b, c = (h(leaf) for leaf in leaves)
root = h(h(a + b) + h(c + c))
print("one:", h(leaves[0]).hex())
print("three:", root.hex())
