#!/usr/bin/env python3
"""Reference for the distribution file cipher, written apart from the C++ code.

  cipher_reference.py tables   prints the C++ table of initial values
  cipher_reference.py kat      prints the known-answer vectors used in uCipher_test.cc

The initial values are the fractional hexadecimal digits of pi (Machin's
formula in integer arithmetic). The block rule evaluates the round function on
the halves as they entered the block and never swaps halves.
"""
import sys

WORDS = 18 + 4 * 256


def pi_fraction_words(count):
    bits = 32 * count + 64  # guard bits
    one = 1 << bits

    def arctan_inv(x):
        total, term, n, sign = 0, one // x, 1, 1
        x2 = x * x
        while term:
            total += sign * (term // n)
            term //= x2
            n += 2
            sign = -sign
        return total

    pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
    frac = (pi - 3 * one) >> 64
    return [(frac >> (32 * (count - 1 - i))) & 0xFFFFFFFF for i in range(count)]


def initial_tables():
    w = pi_fraction_words(WORDS)
    return w[:18], [w[18 + 256 * k: 18 + 256 * (k + 1)] for k in range(4)]


def f(S, word):
    x0, x1, x2, x3 = word & 255, (word >> 8) & 255, (word >> 16) & 255, word >> 24
    return ((((S[0][x3] + S[1][x2]) & 0xFFFFFFFF) ^ S[2][x1]) + S[3][x0]) & 0xFFFFFFFF


def encipher(P, S, lw, rw):
    a, b = lw, rw
    lw ^= P[0]
    for i in range(1, 16, 2):
        rw ^= P[i] ^ f(S, a)
        lw ^= P[i + 1] ^ f(S, b)
    rw ^= P[17]
    return lw, rw


def decipher(P, S, lw, rw):
    a, b = lw, rw
    rw ^= P[17]
    for i in range(16, 0, -2):
        lw ^= P[i] ^ f(S, b)
        rw ^= P[i - 1] ^ f(S, a)
    lw ^= P[0]
    return lw, rw


def key_schedule(key):
    P, S = initial_tables()
    P = list(P)
    S = [list(s) for s in S]
    pos = 0
    for i in range(18):
        word = 0
        for _ in range(4):
            word = (word << 8) | key[pos]
            pos = (pos + 1) % len(key)
        P[i] ^= word
    lw = rw = 0
    for i in range(0, 18, 2):
        lw, rw = encipher(P, S, lw, rw)
        P[i], P[i + 1] = lw, rw
    for s in S:
        for j in range(0, 256, 2):
            lw, rw = encipher(P, S, lw, rw)
            s[j], s[j + 1] = lw, rw
    return P, S


def block(P, S, data, fn):
    lw = int.from_bytes(data[0:4], "little")
    rw = int.from_bytes(data[4:8], "little")
    lw, rw = fn(P, S, lw, rw)
    return lw.to_bytes(4, "little") + rw.to_bytes(4, "little")


def encipher_file(P, S, plain):
    n, r = divmod(len(plain), 8)
    out = b"".join(block(P, S, plain[8 * k: 8 * k + 8], encipher) for k in range(n))
    last = plain[8 * n:] + bytes(7 - r) + bytes([r])
    return out + block(P, S, last, encipher)


def print_tables():
    P, S = initial_tables()
    print("const uint32_t kBlowfishInitP[18] = {")
    for i in range(0, 18, 6):
        print("    " + ", ".join("0x%08X" % v for v in P[i:i + 6]) + ",")
    print("};")
    print("const uint32_t kBlowfishInitS[4][256] = {")
    for s in S:
        print("    {")
        for i in range(0, 256, 6):
            print("        " + ", ".join("0x%08X" % v for v in s[i:i + 6]) + ",")
        print("    },")
    print("};")


def print_kat():
    key = bytes(range(16))
    P, S = key_schedule(key)
    print("key", key.hex())
    print("P[0] %08X P[17] %08X S3[255] %08X" % (P[0], P[17], S[3][255]))
    for plain in (bytes(8), bytes(range(0x10, 0x18)), b"ABCDEFGH"):
        print("block", plain.hex(), "->", block(P, S, plain, encipher).hex())
    for plain in (b"", b"12345678", b"Hello, world!"):
        print("file", plain.hex() or "(empty)", "->", encipher_file(P, S, plain).hex())
    key2 = bytes.fromhex("00112233445566778899aabbccddeeff")
    P2, S2 = key_schedule(key2)
    print("key", key2.hex())
    print("block", bytes(8).hex(), "->", block(P2, S2, bytes(8), encipher).hex())


if __name__ == "__main__":
    {"tables": print_tables, "kat": print_kat}[sys.argv[1] if len(sys.argv) > 1 else "kat"]()
