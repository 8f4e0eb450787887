#!/usr/bin/env python3
"""Scores what a jitter buffer played against a clean decode of the same stream.

Each 20 ms frame of the played audio is aligned to the reference by normalised
cross-correlation, following the offset that time stretching and concealment
move and searching widely again after a gap (an outage). Over the frames where
the reference is active it reports the mean segmental SNR (each frame clamped
to -10..35 dB) and the mean 24-band log-spectral distance (dB).

usage: neteq_judge.py [--damage] REFERENCE.wav PLAYED.wav [PLAYED.wav ...]

--damage replaces every fifth frame of each played file by noise before
scoring (a check that the judge fails damaged audio). One line per file:
  PATH segsnr=DB lsd=DB frames=N reacquired=N
"""
import sys
import wave

import numpy as np

FRAME_MS = 20
TRACK_MS = 15        # search around the current offset, per frame
WIDE_S = 3.0         # search after losing the offset
ACTIVE_DBFS = -45.0  # reference frames quieter than this are not scored
LOCK = 0.6           # normalised correlation that counts as aligned
ACQUIRE_FRAMES = 10  # a wide search correlates this many frames
ACQUIRE_LOCK = 0.8
BANDS = 24


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit("%s: not 16-bit PCM" % path)
        rate, channels = w.getframerate(), w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    if channels > 1:
        data = data.reshape(-1, channels)[:, 0]
    return rate, data


def best_lag(x, ref, start, lo, hi):
    """The lag in [lo, hi] at which x best matches ref[start - lag:]."""
    n = len(x)
    a = start - hi
    b = start - lo + n
    pad_left = max(0, -a)
    seg = ref[max(0, a):max(0, min(len(ref), b))]
    seg = np.concatenate([np.zeros(pad_left), seg])
    seg = np.concatenate([seg, np.zeros(max(0, (b - a) - len(seg)))])
    size = 1 << int(np.ceil(np.log2(len(seg) + n)))
    corr = np.fft.irfft(np.fft.rfft(seg, size) * np.conj(np.fft.rfft(x, size)), size)
    corr = corr[:len(seg) - n + 1]  # corr[k]: x against seg[k:k+n]
    csum = np.concatenate([[0.0], np.cumsum(seg * seg)])
    energy = csum[n:] - csum[:-n]
    ex = float(np.dot(x, x))
    norm = corr / np.sqrt(np.maximum(energy * ex, 1e-9))
    k = int(np.argmax(norm))
    # seg[k] is ref[a + k] = ref[start - lag]
    return start - (a + k), float(norm[k])


def decimate(x, d):
    """Block means: a crude low-pass to 1/d of the rate, enough to find a lag."""
    m = len(x) // d
    return x[:m * d].reshape(m, d).mean(axis=1)


def wide_lag(x, ref, ref_coarse, d, start, lo, hi):
    """best_lag over a wide range: at 1/d of the rate first, then refined."""
    if d > 1:
        coarse, c = best_lag(decimate(x, d), ref_coarse, start // d, lo // d, hi // d + 1)
        if c < LOCK:
            return coarse * d, c
        lo, hi = coarse * d - 2 * d, coarse * d + 2 * d
    return best_lag(x, ref, start, lo, hi)


def band_edges(rate, n):
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    edges = np.geomspace(60.0, min(rate / 2.0, 7800.0), BANDS + 1)
    return [(np.searchsorted(freqs, edges[i]), max(np.searchsorted(freqs, edges[i + 1]),
                                                    np.searchsorted(freqs, edges[i]) + 1))
            for i in range(BANDS)]


def score(ref_rate, ref, rate, played, damage=False):
    if rate != ref_rate:
        raise SystemExit("sample rates differ: %d and %d" % (ref_rate, rate))
    n = rate * FRAME_MS // 1000
    if damage:
        played = played.copy()
        noise = np.random.default_rng(5).normal(0, 3000, len(played))
        for start in range(0, len(played) - n, 5 * n):
            played[start:start + n] = noise[start:start + n]
    track = rate * TRACK_MS // 1000
    wide = int(rate * WIDE_S)
    window = np.hanning(n)
    edges = band_edges(rate, n)
    floor = (32768.0 * 10 ** (-90 / 20.0)) ** 2 * n
    active_energy = (32768.0 * 10 ** (ACTIVE_DBFS / 20.0)) ** 2 * n

    d = max(1, rate // 8000)
    ref_coarse = decimate(ref, d)
    lag = None
    bad = 0
    reacquired = 0
    snrs, lsds = [], []
    for start in range(0, len(played) - n + 1, n):
        x = played[start:start + n]
        ex = float(np.dot(x, x))
        if lag is not None and bad < 3 and not 0 <= start - lag <= len(ref) - n:
            continue  # beyond the reference: nothing to compare with
        if lag is None or bad >= 3:
            # A wide search on 200 ms, so that similar sounds elsewhere in the
            # reference do not catch it.
            segment = played[start:start + ACQUIRE_FRAMES * n]
            if ex < active_energy or len(segment) < ACQUIRE_FRAMES * n:
                continue
            lo, hi = (-wide, wide) if lag is None else (lag - wide, lag + wide)
            new_lag, c = wide_lag(segment, ref, ref_coarse, d, start, lo, hi)
            if c < ACQUIRE_LOCK:
                continue
            if lag is not None:
                reacquired += 1
            lag, bad = new_lag, 0
        elif ex > active_energy:
            new_lag, c = best_lag(x, ref, start, lag - track, lag + track)
            if c >= LOCK:
                lag, bad = new_lag, 0
            else:
                bad += 1
        r0 = start - lag
        if r0 < 0 or r0 + n > len(ref):
            continue
        r = ref[r0:r0 + n]
        er = float(np.dot(r, r))
        if er < active_energy:
            continue
        noise = float(np.dot(r - x, r - x))
        snrs.append(min(35.0, max(-10.0, 10 * np.log10(er / max(noise, 1e-9)))))
        pr = np.abs(np.fft.rfft(r * window)) ** 2
        px = np.abs(np.fft.rfft(x * window)) ** 2
        br = np.array([pr[a:b].sum() for a, b in edges]) + floor
        bx = np.array([px[a:b].sum() for a, b in edges]) + floor
        lsds.append(float(np.sqrt(np.mean((10 * np.log10(br / bx)) ** 2))))
    if not snrs:
        return float("nan"), float("nan"), 0, reacquired
    return float(np.mean(snrs)), float(np.mean(lsds)), len(snrs), reacquired


def main(argv):
    damage = "--damage" in argv
    args = [a for a in argv if a != "--damage"]
    if len(args) < 2 or any(a.startswith("-") for a in args):
        sys.stderr.write(__doc__)
        return 2
    ref_rate, ref = read_wav(args[0])
    for path in args[1:]:
        rate, played = read_wav(path)
        snr, lsd, frames, reacquired = score(ref_rate, ref, rate, played, damage)
        print("%s segsnr=%.2f lsd=%.2f frames=%d reacquired=%d" % (path, snr, lsd, frames,
                                                                  reacquired))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
