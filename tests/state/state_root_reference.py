#!/usr/bin/env python3
"""Independent state root of the fixtures in db_test.cpp (StateDbStateRoot), written from the
rules alone: SHA-256 from hashlib for the enforced-meta digest and the join, and a plain
BLAKE3 (below, hashlib has none) for the account state tree and its leaves.

Prints one root per fixture, in lower-case hex, one per line."""
import hashlib
import struct

# ---------------------------------------------------------------- BLAKE3 (hash mode only)

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
M32 = 0xFFFFFFFF


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    s[d] = ((s[d] ^ s[a]) >> 16 | (s[d] ^ s[a]) << 16) & M32
    s[c] = (s[c] + s[d]) & M32
    s[b] = ((s[b] ^ s[c]) >> 12 | (s[b] ^ s[c]) << 20) & M32
    s[a] = (s[a] + s[b] + y) & M32
    s[d] = ((s[d] ^ s[a]) >> 8 | (s[d] ^ s[a]) << 24) & M32
    s[c] = (s[c] + s[d]) & M32
    s[b] = ((s[b] ^ s[c]) >> 7 | (s[b] ^ s[c]) << 25) & M32


def _compress(cv, block, counter, block_len, flags):
    m = list(struct.unpack("<16I", block.ljust(64, b"\0")))
    s = list(cv) + IV[:4] + [counter & M32, counter >> 32, block_len, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1]); _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5]); _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9]); _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13]); _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in PERM]
    return [s[i] ^ s[i + 8] for i in range(8)]


def _chunk(data, counter):
    """The chunk's last block, not yet compressed: (cv, block, counter, len, flags)."""
    cv = IV
    blocks = [data[i:i + 64] for i in range(0, len(data), 64)] or [b""]
    for i, blk in enumerate(blocks):
        flags = (CHUNK_START if i == 0 else 0) | (CHUNK_END if i == len(blocks) - 1 else 0)
        if i == len(blocks) - 1:
            return (cv, blk, counter, len(blk), flags)
        cv = _compress(cv, blk, counter, 64, flags)


def _subtree(data, first_chunk):
    if len(data) <= 1024:
        return _chunk(data, first_chunk)
    chunks = (len(data) + 1023) // 1024
    left = 1
    while left * 2 < chunks:
        left *= 2
    lcv = _compress(*_subtree(data[:left * 1024], first_chunk))
    rcv = _compress(*_subtree(data[left * 1024:], first_chunk + left))
    return (IV, struct.pack("<16I", *(lcv + rcv)), 0, 64, PARENT)


def blake3(data):
    cv, blk, counter, n, flags = _subtree(bytes(data), 0)
    return struct.pack("<8I", *_compress(cv, blk, counter, n, flags | ROOT))


# ---------------------------------------------------------------- account state tree

def le(v, n):
    return v.to_bytes(n, "little")


def opt(v, enc):
    return b"\0" if v is None else b"\1" + enc(v)


def account_leaf(a):
    """Leaf of a single-key account with no savings lock, no restriction, no splits."""
    c = a["id"] + le(a["balance"], 16) + bytes(32) + le(a["nonce"], 8)
    c += b"\0"                                        # savings lock
    c += b"\x01" + blake3(a["public_key"])             # SingleSig
    c += le(0, 4) + le(0, 4) + le(0, 16) + le(0, 16)  # lock counters and totals
    c += le(1, 4) + b"\0"                             # receive policy, payment reference
    c += b"\0" + le(0, 8)                             # type-k
    agents = sorted(a["agents"])
    c += le(len(agents), 4) + b"".join(agents)
    c += le(1, 2) + le(1, 2) + b"\x01" + le(0, 8) + b"\0" + b"\0"
    c += b"\0" + b"\0" + b"\0"                        # expected reference, sender group, name
    c += opt(a["lock_marker"], blake3)
    c += b"\0"                                        # post-recovery restriction
    c += opt(a["created_at"], lambda t: t.to_bytes(8, "little", signed=True))
    c += b"\0"                                        # fiat currency
    c += le(0, 16) + le(0, 8)
    c += le(0, 4)                                     # tithe splits
    c += opt(a["deadman_principal"], lambda p: p) + opt(a["deadman_period"], lambda v: le(v, 8)) + b"\0"
    c += le(0, 8)                                     # last active
    c += opt(a["xqv"], lambda v: le(v, 16))
    return blake3(b"Tesmir.StateLeaf.v1" + (1).to_bytes(4, "big") + b"\x11" + c)


def account_key(account_id):
    return blake3(b"Tesmir.StateKey.v1" + (1).to_bytes(4, "big") + account_id)


def node(left, right):
    if left == bytes(32) and right == bytes(32):
        return bytes(32)
    return blake3(b"Tesmir.StateNode.v1" + left + right)


def bit(key, i):
    return (key[i // 8] >> (7 - i % 8)) & 1


def subtree_root(leaves, depth):
    """Root of the subtree at `depth` over {key: leaf}, by the plain level-by-level rule."""
    if not leaves:
        return bytes(32)
    if depth == 256:
        (leaf,) = leaves.values()
        return leaf
    left = {k: v for k, v in leaves.items() if bit(k, depth) == 0}
    right = {k: v for k, v in leaves.items() if bit(k, depth) == 1}
    return node(subtree_root(left, depth + 1), subtree_root(right, depth + 1))


def account_root(accounts):
    return subtree_root({account_key(a["id"]): account_leaf(a) for a in accounts}, 0)


# ---------------------------------------------------------------- meta digest and join

EXCLUDED = {b"latest_state_root", b"genesis_manifesto", b"genesis_params_root", b"kerta_x25519_pubkey"}


def meta_digest(meta):
    entries = sorted((k, v) for k, v in meta.items() if k not in EXCLUDED)
    h = hashlib.sha256(b"tesmir.enforced-meta-digest.v1" + len(entries).to_bytes(8, "big"))
    for k, v in entries:
        h.update(len(k).to_bytes(8, "big") + k + len(v).to_bytes(8, "big") + v)
    return h.digest()


def state_root(accounts, meta):
    return hashlib.sha256(b"tesmir.state-root-join.v1" + account_root(accounts) + meta_digest(meta)).hexdigest()


assert blake3(b"abc").hex() == "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"

meta = {
    b"latest_state_root": bytes([1] * 32),
    b"genesis_params_root": bytes([2] * 32),
    b"genesis_manifesto": b"m",
    b"kerta_x25519_pubkey": b"k",
}
print(state_root([], meta))
meta.update({b"b": b"2", b"a": b"1", b"ab": bytes([0, 255]), b"latest_state_rootx": b"", b"\xff\x01": b"bin"})
print(state_root([], meta))


def account(n, **kw):
    a = {"id": bytes([n] * 32), "balance": 1000 * n, "nonce": n, "public_key": bytes([n]) * 1312,
         "agents": [], "lock_marker": None, "created_at": None, "deadman_principal": None,
         "deadman_period": None, "xqv": None}
    a.update(kw)
    return a


accounts = [
    account(1),
    account(2, agents=[bytes([9] * 32), bytes([3] * 32)], lock_marker=b"\x01", created_at=-5, xqv=0),
    account(3, balance=2**128 - 1, deadman_principal=bytes([1] * 32), deadman_period=86400),
]
print(state_root(accounts, meta))
