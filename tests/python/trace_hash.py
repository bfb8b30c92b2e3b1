"""An independent transcription of the trace layer's keyed hash and request fingerprint, used to
check the native implementation on random inputs. Plain integers masked to 64 bits."""

M64 = (1 << 64) - 1


def fin(z):
    z ^= z >> 30
    z = (z * 0xbf58476d1ce4e5b9) & M64
    z ^= z >> 27
    z = (z * 0x94d049bb133111eb) & M64
    z ^= z >> 31
    return z


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def hash64_keyed(k, data):
    h = k ^ 0x9e3779b97f4a7c15
    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        w = int.from_bytes(data[i:i + 8], "little")
        h = fin((rotl(h ^ ((w * 0x9e3779b97f4a7c15) & M64), 27) + k) & M64)
    t = n
    if n % 8:
        t = n ^ int.from_bytes(data[full:], "little")
    return fin(h ^ rotl(k, 17) ^ ((t * 0xd6e8feb86659fd93) & M64))


def hash128_keyed(key, data):
    k1 = fin(key ^ 0x243f6a8885a308d3)
    k2 = fin(k1 ^ 0x13198a2e03707344)
    return hash64_keyed(k1, data), hash64_keyed(k2, data)


def hex128(v):
    return "%016x%016x" % v


def fingerprint(seed, data, block_size=4096):
    """The RequestFingerprint JSON object of `data` (the canonical body bytes)."""
    blocks = []
    prev = 0
    for i in range(0, len(data), block_size):
        v = hash128_keyed(fin(seed ^ prev), data[i:i + block_size])
        blocks.append(hex128(v))
        prev = v[1]
    whole = hex128(hash128_keyed(fin(seed ^ 0x517cc1b727220a95), data)) if data else ""
    return {"body_hash": whole, "len_bytes": len(data), "block_size": block_size,
            "block_hashes": blocks, "token_estimate": len(data) // 4}


def traced_seed(pid):
    return fin((pid & 0xffffffff) ^ 0x5eed5eed)
