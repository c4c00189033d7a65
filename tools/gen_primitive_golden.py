#!/usr/bin/python3
"""Golden bit patterns of CPU-build and generic kernels and filters whose
order of operations is fixed: each case's outputs computed here, in single
precision (numpy float32, every operation rounded once), from the stated
sequence of sums and products, never by running the kernels. The tests
feed the kernels the same inputs (the LCG of
tests/primitives/support/golden_bits.h) and compare the FNV-1a hash of the
output bit patterns and the first outputs.

Run from the repository root with the system Python and numpy (python3-numpy);
the sine table is read from primitives/fft/sin_table_1024.cpp:
  /usr/bin/python3 tools/gen_primitive_golden.py > tests/primitives/support/golden_data.h
"""
import os
import sys

import numpy as np

F = np.float32
C_R8 = np.frombuffer(np.uint32(0x3f3504f4).tobytes(), dtype=np.float32)[0]  # one ulp above sqrt(1/2)


class Lcg:
    """x <- 6364136223846793005 x + 1442695040888963407 (mod 2^64); a value
    is the top 24 bits k as (k - 2^23) / 2^23, exact in float32."""

    def __init__(self, seed):
        self.s = seed & (2**64 - 1)

    def next(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        k = self.s >> 40
        return F((k - 2**23) / 2**23)

    def floats(self, n):
        return [self.next() for _ in range(n)]

    def raw(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        return self.s


def bits(x):
    return int(np.frombuffer(F(x).tobytes(), dtype=np.uint32)[0])


def fbits(b):
    return np.frombuffer(np.uint32(b).tobytes(), dtype=np.float32)[0]


def fnv(words):
    h = 0xcbf29ce484222325
    for w in words:
        for byte in int(w).to_bytes(4, "little"):
            h = ((h ^ byte) * 0x100000001b3) & (2**64 - 1)
    return h


# ---- complex helpers (pairs of float32) --------------------------------------
def cadd(a, b): return (F(a[0] + b[0]), F(a[1] + b[1]))
def csub(a, b): return (F(a[0] - b[0]), F(a[1] - b[1]))
def cmul(a, w): return (F(F(a[0] * w[0]) - F(a[1] * w[1])), F(F(a[0] * w[1]) + F(a[1] * w[0])))
def mul_minus_i(a): return (a[1], F(-a[0]))
def mul_plus_i(a): return (F(-a[1]), a[0])
def conj(a): return (a[0], F(-a[1]))


# ---- column passes on SpGroupedComplex rows ------------------------------------
def grouped_get(d, p):
    g, l = divmod(p, 4)
    return (d[8 * g + l], d[8 * g + 4 + l])


def grouped_set(d, p, v):
    g, l = divmod(p, 4)
    d[8 * g + l], d[8 * g + 4 + l] = v


def radix4_column(a, w):
    """a = (a0, a1, a2, a3) in natural sub-transform order, w = (w1, w2, w3)."""
    b1, b2, b3 = cmul(a[1], w[0]), cmul(a[2], w[1]), cmul(a[3], w[2])
    s, d = cadd(a[0], b2), csub(a[0], b2)
    t, u = cadd(b1, b3), csub(b1, b3)
    return [cadd(s, t), csub(d, mul_plus_i(u)), csub(s, t), cadd(d, mul_plus_i(u))]


def radix8_column(a, w):
    b = [a[0]] + [cmul(a[m], w[m - 1]) for m in range(1, 8)]
    c = C_R8
    e04, d04 = cadd(b[0], b[4]), csub(b[0], b[4])
    e26, d26 = cadd(b[2], b[6]), csub(b[2], b[6])
    e15, d15 = cadd(b[1], b[5]), csub(b[1], b[5])
    e37, d37 = cadd(b[3], b[7]), csub(b[3], b[7])
    E, O = cadd(e04, e26), cadd(e15, e37)
    Fv, P = csub(e04, e26), csub(e15, e37)
    G, U = csub(d04, mul_plus_i(d26)), csub(d15, mul_plus_i(d37))
    H, V = cadd(d04, mul_plus_i(d26)), cadd(d15, mul_plus_i(d37))
    Up = (F(c * F(U[0] + U[1])), F(c * F(U[1] - U[0])))
    Vp = (F(F(-c) * F(V[0] - V[1])), F(F(-c) * F(V[1] + V[0])))
    y = [None] * 8
    y[0], y[4] = cadd(E, O), csub(E, O)
    y[2], y[6] = csub(Fv, mul_plus_i(P)), cadd(Fv, mul_plus_i(P))
    y[1], y[5] = cadd(G, Up), csub(G, Up)
    y[3], y[7] = cadd(H, Vp), csub(H, Vp)
    return y


def column_pass(radix, inverse, span, blocks, seed):
    """Inputs at j + p span hold the sub-transforms in bit-reversed order;
    the inverse (products by the conjugate twiddles, i for -i) is, bit for
    bit, the conjugate of the forward pass on the conjugated data."""
    rnd = Lcg(seed)
    data = rnd.floats(2 * radix * span * blocks)
    tw = rnd.floats(2 * (radix - 1) * span)
    order = [0, 2, 1, 3] if radix == 4 else [0, 4, 2, 6, 1, 5, 3, 7]
    out = list(data)
    for blk in range(blocks):
        base = blk * radix * span
        for j in range(span):
            g, l = divmod(j, 4)
            w = [(tw[8 * (radix - 1) * g + 8 * m + l], tw[8 * (radix - 1) * g + 8 * m + 4 + l]) for m in range(radix - 1)]
            a = [None] * radix
            for p in range(radix):
                a[order[p]] = grouped_get(data, base + j + p * span)
            if inverse:
                a = [conj(x) for x in a]
            y = radix4_column(a, w) if radix == 4 else radix8_column(a, w)
            for p in range(radix):
                grouped_set(out, base + j + p * span, conj(y[p]) if inverse else y[p])
    return out


# ---- generic radix-4 transform, length-16 stage (n = 16) ------------------------
def rot45(x, c): return (F(F(x[0] + x[1]) * c), F(F(x[1] - x[0]) * c))
def rot135(x, m): return (F(F(x[0] - x[1]) * m), F(F(x[0] + x[1]) * m))


def butterfly4(a0, t1, t2, t3):
    s, d = cadd(a0, t1), csub(a0, t1)
    t, u = cadd(t2, t3), mul_minus_i(csub(t2, t3))
    return cadd(s, t), cadd(d, u), csub(s, t), csub(d, u)


def generic16(inverse, seed):
    """Bit-reversed input, the length-4 stage on groups of four, then the
    length-16 stage: -i exact, e^(-i pi/4) and e^(-3i pi/4) factored with c
    and its negative from twiddle entry 1 (its w^2), the rest full products.
    The inverse is the conjugate of the forward transform of the conjugate."""
    rnd = Lcg(seed)
    data = rnd.floats(32)
    tw = rnd.floats(6 * 4)
    x = [(data[2 * k], data[2 * k + 1]) for k in range(16)]
    if inverse:
        x = [conj(v) for v in x]
    ent = lambda l, k: (tw[6 * l + 2 * k], tw[6 * l + 2 * k + 1])  # w^((k+1) l)
    for g in range(0, 16, 4):
        y = butterfly4(x[g], x[g + 1], x[g + 2], x[g + 3])
        x[g:g + 4] = [y[0], y[1], y[2], y[3]]
    c, m = ent(1, 1)
    w1, w3 = ent(1, 0), ent(1, 2)
    w1_3, w3_3 = ent(3, 0), ent(3, 2)
    t = {0: (x[4], x[8], x[12]),
         1: (rot45(x[5], c), cmul(x[9], w1), cmul(x[13], w3)),
         2: (mul_minus_i(x[6]), rot45(x[10], c), rot135(x[14], m)),
         3: (rot135(x[7], m), cmul(x[11], w1_3), cmul(x[15], w3_3))}
    out = [None] * 16
    for j in range(4):
        y = butterfly4(x[j], *t[j])
        out[j], out[j + 4], out[j + 8], out[j + 12] = y
    if inverse:
        out = [conj(v) for v in out]
    return [f for v in out for f in v]


# ---- generic real FFT of order 10 (the headphone engine's transform) -----------
def sin_table_1024():
    """SP_SIN_TABLE_1024, the committed quarter-wave table the builders read."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    text = open(os.path.join(root, "primitives", "fft", "sin_table_1024.cpp")).read()
    body = text[text.index("{") + 1:text.index("};")]
    vals = [F(float.fromhex(t.strip().rstrip("f"))) for line in body.splitlines()
            for t in line.split("//")[0].split(",") if t.strip()]
    assert len(vals) == 257
    return vals


def radix4_twiddles(L, S, sin_order):
    """Entry l = 0..n/4: w^l, w^2l, w^3l, w = e^(-2 pi i / n), read from S."""
    n = 2**L
    q, st = n // 4, 2**(sin_order - L)
    neg = lambda v: F(-v)
    tw = []
    for l in range(q + 1):
        w1 = (S[(q - l) * st], neg(S[l * st]))
        if 2 * l <= q:
            w2 = (S[(q - 2 * l) * st], neg(S[2 * l * st]))
        else:
            w2 = (neg(S[(2 * l - q) * st]), neg(S[(n // 2 - 2 * l) * st]))
        if 3 * l <= q:
            w3 = (S[(q - 3 * l) * st], neg(S[3 * l * st]))
        elif 3 * l <= n // 2:
            w3 = (neg(S[(3 * l - q) * st]), neg(S[(n // 2 - 3 * l) * st]))
        else:
            w3 = (neg(S[(3 * n // 4 - 3 * l) * st]), S[(3 * l - n // 2) * st])
        tw.append((w1, w2, w3))
    return tw


def bit_reverse(z, L):
    out = [None] * len(z)
    for i, v in enumerate(z):
        out[int(format(i, "0%db" % L)[::-1], 2)] = v
    return out


def radix4_forward(z, tw):
    """Forward radix-4 transform of bit-reversed points (n = 2^L, L odd here
    or even): length-4 stage, the length-8 stage (odd L) with the factored
    products of entry n/8, or the length-16 stage (even L), then the general
    stages with full products, none for j = 0."""
    n = len(z)
    z = list(z)
    for g in range(0, n, 4):
        z[g:g + 4] = [butterfly4(z[g], z[g + 1], z[g + 2], z[g + 3])[i] for i in (0, 1, 2, 3)]
    Q = 16
    if (n.bit_length() - 1) % 2 == 1:
        c, d = tw[n // 8][0]
        for g in range(0, n, 8):
            A, B = z[g:g + 4], z[g + 4:g + 8]
            t = [B[0], rot45(B[1], c), mul_minus_i(B[2]), rot135(B[3], d)]
            for j in range(4):
                z[g + j], z[g + 4 + j] = cadd(A[j], t[j]), csub(A[j], t[j])
        Q = 32
    else:
        raise ValueError("only odd L is modelled here")
    while Q <= n:
        quarter = Q // 4
        for g in range(0, n, Q):
            for j in range(quarter):
                l = j * n // Q
                P = [z[g + j + r * quarter] for r in range(4)]
                if j == 0:
                    T1, T2, T3 = P[1], P[2], P[3]
                else:
                    T1, T2, T3 = cmul(P[1], tw[l][1]), cmul(P[2], tw[l][0]), cmul(P[3], tw[l][2])
                y = butterfly4(P[0], T1, T2, T3)
                for r in range(4):
                    z[g + j + r * quarter] = y[r]
        Q *= 4
    return z


def real_fft_order10(inverse, seed):
    """Order 10 with the engine's flag (the inverse scaled by 1/1024). Forward:
    bit reversal, radix-4 transform of 512 points, X[0] and X[N/2] from Z[0],
    recombination with (0.5 cos, 0.5 - 0.5 sin), Im X[N/4] negated. Inverse:
    Z[0] from X[0] and X[N/2], pre-combination with (cos, -sin), Z[n/2] =
    (2 Re, -2 Im), bit reversal, inverse transform (the conjugate of the
    forward one on conjugated points), scale."""
    N, n, L = 1024, 512, 9
    S = sin_table_1024()
    tw = radix4_twiddles(L, S, 10)
    x = Lcg(seed).floats(N)
    if not inverse:
        z = radix4_forward(bit_reverse([(x[2 * m], x[2 * m + 1]) for m in range(n)], L), tw)
        z[0] = (F(z[0][0] + z[0][1]), F(z[0][0] - z[0][1]))
        for k in range(1, n // 2):
            c, s_ = F(S[256 - k] * F(0.5)), F(0.5 - 0.5 * float(S[k]))
            (A, B), (C, D) = z[k], z[n - k]
            h = F(F(s_ * F(A - C)) + F(c * F(B + D)))
            g = F(F(s_ * F(B + D)) - F(c * F(A - C)))
            z[k], z[n - k] = (F(C + h), F(g - D)), (F(A - h), F(g - B))
        z[n // 2] = conj(z[n // 2])
    else:
        X = [(x[2 * m], x[2 * m + 1]) for m in range(n)]
        z = [None] * n
        z[0] = (F(x[0] + x[1]), F(x[0] - x[1]))
        for k in range(1, n // 2):
            c, s_ = S[256 - k], F(-S[k])
            (A, B), (C, D) = X[k], X[n - k]
            e = F(F(s_ * F(A - C)) - F(c * F(B + D)))
            d = F(F(c * F(A - C)) + F(s_ * F(B + D)))
            z[k] = (F(F(A + C) + e), F(F(B - D) + d))
            z[n - k] = (F(F(A + C) - e), F(d - F(B - D)))
        z[n // 2] = (F(2 * X[n // 2][0]), F(-2 * X[n // 2][1]))
        z = radix4_forward(bit_reverse([conj(v) for v in z], L), tw)
        scale = F(1.0 / 1024)
        z = [(F(a * scale), F(F(-b) * scale)) for a, b in z]
    return [f for v in z for f in v]


# ---- direct FIR kernels ------------------------------------------------------------
def fir_real(taps, count, dst_floats, seed):
    """Outputs before the destination's 16-byte boundary are running sums
    from 0, oldest input first; the rest go tap-major in passes of four:
    ((p0 + p1) + (p2 + p3)) from the oldest taps, then y + (...), then the
    one to three newest taps as y + p0, (y + p0) + p1, (p0 + p1) + (y + p2)."""
    rnd = Lcg(seed)
    h = rnd.floats(taps)
    x = rnd.floats(count + taps - 1)
    heads = (4 - dst_floats % 4) % 4
    out = []
    for i in range(count):
        p = [F(x[i + m] * h[taps - 1 - m]) for m in range(taps)]
        if i < heads:
            s = F(0)
            for v in p:
                s = F(s + v)
            out.append(s)
            continue
        y = F(F(p[0] + p[1]) + F(p[2] + p[3]))
        m = 4
        while m + 4 <= taps:
            y = F(y + F(F(p[m] + p[m + 1]) + F(p[m + 2] + p[m + 3])))
            m += 4
        rest = taps - m
        if rest == 1:
            y = F(y + p[m])
        elif rest == 2:
            y = F(F(y + p[m]) + p[m + 1])
        elif rest == 3:
            y = F(F(p[m] + p[m + 1]) + F(y + p[m + 2]))
        out.append(y)
    return h, out


def fir_complex(taps, count, head_alone, seed):
    """A lone head output (destination 8 bytes past a 16-byte boundary) is
    a running sum from zero, oldest input first; the others take the taps
    in blocks of four from the oldest, ((q0 + q1) + (q2 + q3)), then one by
    one. Product: x (re, re) + swap(x) (-im, im)."""
    rnd = Lcg(seed)
    h = [(a, b) for a, b in zip(*[iter(rnd.floats(2 * taps))] * 2)]
    x = [(a, b) for a, b in zip(*[iter(rnd.floats(2 * (count + taps - 1)))] * 2)]
    q = lambda i, m: (F(F(x[i + m][0] * h[taps - 1 - m][0]) + F(x[i + m][1] * F(-h[taps - 1 - m][1]))),
                      F(F(x[i + m][1] * h[taps - 1 - m][0]) + F(x[i + m][0] * h[taps - 1 - m][1])))
    out = []
    for i in range(count):
        s = (F(0), F(0))
        if head_alone and i == 0:
            for m in range(taps):
                s = cadd(s, q(i, m))
        else:
            m = 0
            while m + 4 <= taps:
                s = cadd(s, cadd(cadd(q(i, m), q(i, m + 1)), cadd(q(i, m + 2), q(i, m + 3))))
                m += 4
            for m in range(m, taps):
                s = cadd(s, q(i, m))
        out.append(s)
    return [f for v in out for f in v]


# ---- multirate FIR tail of the CPU builds ----------------------------------------
def fir_mr_geometry(L, up, down):
    """Mode (1 groups, 2 indexed with up 1, 3 indexed), stageLen G and
    stagedOutLen X of a multirate state."""
    r = F(F(L) / F(L + 3 * down))
    if up == 1:
        mode = 1 if r > F(0.5) else 2
    else:
        mode = 1 if float(r) > 0.3 else 3
    H = -(-L // up)
    K = -(-(L + 3 * down) // up)
    G = ((K if mode == 1 else H) // (4 * down) + 1) * 4 * down + 1
    X = up * -(-H // down)
    while X % (4 * up):
        X += up
        G += down
    return mode, G, X


def fir_output(taps, signal, hist, m, up, up_phase, down, down_phase):
    """Output m of a filter whose signal holds `hist` history samples
    (oldest first) and then the inputs: one sum from 0.0 of taps[k] x[n] in
    ascending input index n (x[-hist] .. x[-1] the history), for every n
    with k = m down + downPhase - (n up + upPhase) in 0..L-1."""
    pos = m * down + down_phase - up_phase
    first = max(-hist, -((len(taps) - 1 - pos) // up))
    last = min(len(signal) - hist - 1, pos // up)
    s = F(0)
    for n in range(first, last + 1):
        s = F(s + F(taps[pos - n * up] * signal[hist + n]))
    return s


def fir_mr_tail(L, up, up_phase, down, down_phase, calls, seed):
    """The outputs the tail computes in each call, from zero history: a short
    call's last T mod C, a long call's last R - Q with R = T - X and
    Q = R - (R mod C), less C when that is positive (T = calls x up, C = 4 up).
    Each is one sum from 0.0 of taps[k] x[n] in ascending input index n,
    k = m down + downPhase - (n up + upPhase); the products of zero
    coefficients or zero history that the tail also adds leave such a sum
    as it is."""
    rnd = Lcg(seed)
    taps = rnd.floats(L)
    x = rnd.floats(sum(calls) * down)
    mode, G, X = fir_mr_geometry(L, up, down)
    C = 4 * up
    out = []
    done = 0
    for iters in calls:
        D, T = iters * down, iters * up
        if (D >= G) if mode == 2 else (D > G):
            R = T - X
            Q = R - R % C
            if Q > 0:
                Q -= C
            tail = R - Q
        else:
            tail = T % C
        for m in range(done + T - tail, done + T):
            out.append(fir_output(taps, x, 0, m, up, up_phase, down, down_phase))
        done += T
    return out


def fir_generic(L, up, down, calls, seed):
    """Every output of the generic filter ('FI01' when up = down = 1, else
    'FI03'), phases 0, built with a delay line of H = ceil(L / up) values
    (most recent first; L for 'FI01'), over the given calls: the order of
    the signal convention, whatever path, group or tail computes an output."""
    rnd = Lcg(seed)
    taps = rnd.floats(L)
    hist = -(-L // up)
    dly = rnd.floats(hist)
    signal = dly[::-1] + rnd.floats(sum(calls) * down)
    return [fir_output(taps, signal, hist, m, up, 0, down, 0) for m in range(sum(calls) * up)]


# ---- generic IIR filter ('II01') --------------------------------------------------
def iir_taps(order, rnd):
    """b0..bN, then a0 in [0.75, 1.25) and a1..aN in [-1/8, 1/8): the
    normalised feedback sums below 1 in magnitude, a stable filter."""
    b = rnd.floats(order + 1)
    a0 = F(F(1) + F(F(0.25) * rnd.next()))
    a = [F(F(0.125) * v) for v in rnd.floats(order)]
    return b + [a0] + a


def iir_generic(order, calls, seed):
    """Coefficients times the single-precision reciprocal of a0; order 1 one
    step per sample; order N >= 2 pairs (x0, x1) from each call's first
    sample:
      y0 = b0 x0 + s0,  y1 = ((b0 x1 + s1) + b1 x0) - a1 y0,
      sj = (((b(j+1) x1 - a(j+1) y1) + b(j+2) x0) - a(j+2) y0) + s(j+2),
      s(N-1) = bN x1 - aN y1,
    and an odd last sample y = b0 x + s0, sj = (b(j+1) x - a(j+1) y) + s(j+1),
    s(N) being a 0.0 guard. Starts from a given delay line."""
    N = order
    rnd = Lcg(seed)
    taps = iir_taps(N, rnd)
    s = rnd.floats(N) + [F(0)]
    x = rnd.floats(sum(calls))
    r = F(F(1) / taps[N + 1])
    b = [F(taps[i] * r) for i in range(N + 1)]
    a = [None] + [F(taps[N + 1 + i] * r) for i in range(1, N + 1)]
    mul = lambda p, q: F(p * q)
    out = []
    pos = 0
    for n in calls:
        seg = x[pos:pos + n]
        pos += n
        i = 0
        while N >= 2 and i + 1 < n:
            x0, x1 = seg[i], seg[i + 1]
            y0 = F(mul(b[0], x0) + s[0])
            y1 = F(F(F(mul(b[0], x1) + s[1]) + mul(b[1], x0)) - mul(a[1], y0))
            for j in range(N - 1):
                s[j] = F(F(F(F(mul(b[j + 1], x1) - mul(a[j + 1], y1)) + mul(b[j + 2], x0)) - mul(a[j + 2], y0)) + s[j + 2])
            s[N - 1] = F(mul(b[N], x1) - mul(a[N], y1))
            out += [y0, y1]
            i += 2
        for v in seg[i:]:
            y = F(mul(b[0], v) + s[0])
            for j in range(N):
                s[j] = F(F(mul(b[j + 1], v) - mul(a[j + 1], y)) + s[j + 1])
            out.append(y)
    return out


# ---- integer logarithms ------------------------------------------------------------
LN2 = fbits(0x3f317218)
LN_C = [fbits(b) for b in (0x3e7353da, 0x3e920cca, 0x3ecccd95, 0x3f2aaaaa)]  # c9, c7, c5, c3


def ln_reduce(x):
    """k and f of x = 2^k f, f in [0.7071, 1.4142)."""
    b = bits(x)
    e = (((b & 0xff800000) - 0x3f000000) & 0xffffffff)
    e = (e - 2**32 if e >= 2**31 else e) >> 23
    m = b & 0x007fffff
    if m < 0x3504f2:
        return e - 1, fbits(m | 0x3f800000)
    return e, fbits(m | 0x3f000000)


def ln_finish(k, s, scale, scale_ln2, out_bits):
    """k (scale ln 2) + (s scale) p, clamped, rounded to nearest even,
    saturated to the output width; k below -62 (zero or negative input)
    gives the most negative output."""
    if k < -62:
        return -2**(out_bits - 1)
    z = F(s * s)
    p = F(F(LN_C[0] * z) + LN_C[1])
    for c in LN_C[2:] + [F(2.0)]:
        p = F(F(p * z) + c)
    r = F(F(F(k) * scale_ln2) + F(F(s * scale) * p))
    r = min(max(r, F(-2147483520.0)), F(2147483520.0))
    v = int(np.rint(np.float64(r)))
    return max(-2**(out_bits - 1), min(2**(out_bits - 1) - 1, v))


def ln_int(values, sf, out_bits, head):
    """The vector part (blocks of eight after `head` short elements, when 32
    or more elements) shares one division between the block's two groups:
    w = 1 / ((f0 + 1)(f1 + 1)), s0 = (f0 - 1)(f1 + 1) w, s1 = (f1 - 1)(f0 + 1) w;
    the short path divides (f - 1) / (f + 1)."""
    scale = fbits((0x3f800000 - (sf << 23)) & 0xffffffff)
    scale_ln2 = F(scale * LN2)
    n = len(values)
    red = [ln_reduce(F(v)) for v in values]
    s = [None] * n
    vector_end = head + (n - head) // 8 * 8 if n >= 32 else 0
    for i in range(n):
        k, f = red[i]
        if head <= i < vector_end:
            blk = head + (i - head) // 8 * 8
            lane = (i - blk) % 4
            f0, f1 = red[blk + lane][1], red[blk + 4 + lane][1]
            a, b = F(f0 + F(1)), F(f1 + F(1))
            w = F(F(1) / F(a * b))
            s[i] = F(F(F(f0 - F(1)) * b) * w) if i - blk < 4 else F(F(F(f1 - F(1)) * a) * w)
        else:
            s[i] = F(F(f - F(1)) / F(f + F(1)))
    return [ln_finish(red[i][0], s[i], scale, scale_ln2, out_bits) & 0xffffffff for i in range(n)]


def ln_inputs(n, hi, seed):
    """1 + raw() >> 33 mod hi each, with a zero at 5 and -3 at 20."""
    rnd = Lcg(seed)
    v = [1 + (rnd.raw() >> 33) % hi for _ in range(n)]
    v[5], v[20] = 0, -3
    return v


CASES = []


def case(name, values):
    """values: floats, or ints taken as 32-bit words."""
    words = [v if isinstance(v, int) else bits(v) for v in values]
    CASES.append((name, fnv(words), words[:4], len(words)))


def main():
    for radix in (4, 8):
        for inverse in (False, True):
            name = "columns%d%s" % (radix, "Inv" if inverse else "Fwd")
            case(name, column_pass(radix, inverse, 8, 2, 0x45000 + 2 * radix + inverse))
    case("realFft10Fwd", real_fft_order10(False, 0x45110))
    case("realFft10Inv", real_fft_order10(True, 0x45111))
    case("generic16Fwd", generic16(False, 0x45100))
    case("generic16Inv", generic16(True, 0x45101))
    for taps in (7, 11):
        for off in (0, 1):
            case("firReal%dOffset%d" % (taps, 4 * off), fir_real(taps, 37, off, 0x45200 + taps)[1])
    for off in (0, 8):
        case("firComplex7Offset%d" % off, fir_complex(7, 9, off == 8, 0x45300))
    # Per mode a long call, a short one and a long one (mode 2 also long
    # calls with R below C and equal to it), one signal across the calls.
    for name, cfg in (("firTailGroupsDown2", (66, 1, 0, 2, 0, (150, 30, 61))),
                      ("firTailGroupsUp3Down2", (40, 3, 1, 2, 1, (50, 10, 23))),
                      ("firTailStrideDown6", (16, 1, 0, 6, 2, (40, 5, 13, 6, 8))),
                      ("firTailIndexedUp3Down11", (13, 3, 2, 11, 4, (30, 2, 17)))):
        case(name, fir_mr_tail(*cfg, seed=0x45500 + cfg[0]))
    # The generic direct path (the converter's 20 and 24 taps, the limiter's
    # 101) and the generic multirate filter at the rate converters' factors:
    # short and long calls, whole groups and the outputs computed one at a time.
    for name, cfg in (("firGenericDirect20", (20, 1, 1, (7, 50, 21, 22, 3))),
                      ("firGenericDirect24", (24, 1, 1, (7, 50, 25, 26, 3))),
                      ("firGenericDirect101", (101, 1, 1, (128, 7, 301))),
                      ("firGenericUp2", (66, 2, 1, (50, 13, 41, 3))),
                      ("firGenericDown2", (66, 1, 2, (60, 7, 44, 1))),
                      ("firGenericUp4", (132, 4, 1, (50, 13, 41, 3))),
                      ("firGenericDown4", (132, 1, 4, (60, 7, 44, 1)))):
        case(name, fir_generic(*cfg, seed=0x45700 + 8 * cfg[0] + cfg[1] + 4 * cfg[2]))
    for order in (1, 2, 3, 5):
        case("iirOrder%d" % order, iir_generic(order, (37, 24, 1), 0x45600 + order))
    # Small inputs and a large scale: where the vector part's shared division
    # rounds s otherwise than a division per group, some results show it.
    i32 = ln_inputs(512, 65536, 0x45400)
    case("lnI32Sf-20Offset0", ln_int(i32, -20, 32, 0))
    case("lnI32Sf-20Offset4", ln_int(i32, -20, 32, 3))
    case("lnI32ToI16Sf-8", ln_int(i32[:45], -8, 16, 0))
    case("lnI16Sf-10", ln_int(ln_inputs(45, 32767, 0x45401), -10, 16, 0))
    w = sys.stdout.write
    w("// Generated by: /usr/bin/python3 tools/gen_primitive_golden.py > tests/primitives/support/golden_data.h\n")
    w("// Do not edit: change the generator and run it again.\n//\n")
    w("// Per case: FNV-1a 64 of the outputs as 32-bit words (float bits, or\n")
    w("// integers sign-extended), the first four words and the number of\n")
    w("// outputs (inputs: golden_bits.h).\n")
    w("#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\nnamespace sptest {\n\n")
    w("struct SpGoldenCase {\n    const char* name;\n    uint64_t hash;\n    uint32_t first[4];\n    size_t count;\n};\n\n")
    w("inline const SpGoldenCase kSpGoldenCases[] = {\n")
    for name, h, first, n in CASES:
        w("    {\"%s\", 0x%016xull, {%s}, %d},\n" % (name, h, ", ".join("0x%08xu" % b for b in first), n))
    w("};\n\n}  // namespace sptest\n")


if __name__ == "__main__":
    main()
