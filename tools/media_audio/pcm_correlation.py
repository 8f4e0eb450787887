#!/usr/bin/env python3
"""Best normalised cross-correlation of two raw mono s16le files at lags within a bound.

usage: pcm_correlation.py REFERENCE TEST RATE MAX_LAG_MS
Prints "CORRELATION LAG_MS" (lag > 0: TEST is late) and the RMS of both in dBFS.
"""
import sys

import numpy as np


def main():
    ref = np.fromfile(sys.argv[1], dtype='<i2').astype(np.float64)
    test = np.fromfile(sys.argv[2], dtype='<i2').astype(np.float64)
    rate = int(sys.argv[3])
    max_lag = int(float(sys.argv[4]) * rate / 1000)
    size = 1 << int(np.ceil(np.log2(len(ref) + len(test) + 1)))
    # cross[lag] = sum ref[i] * test[i + lag], lags of both signs.
    cross = np.fft.irfft(np.fft.rfft(test, size) * np.conj(np.fft.rfft(ref, size)), size)
    ref_sq = np.concatenate(([0.0], np.cumsum(ref * ref)))
    test_sq = np.concatenate(([0.0], np.cumsum(test * test)))
    best, best_lag = -1.0, 0
    for lag in range(-max_lag, max_lag + 1):
        if lag >= 0:
            n = min(len(ref), len(test) - lag)
            if n <= 0:
                continue
            e_ref, e_test = ref_sq[n], test_sq[lag + n] - test_sq[lag]
        else:
            n = min(len(ref) + lag, len(test))
            if n <= 0:
                continue
            e_ref, e_test = ref_sq[-lag + n] - ref_sq[-lag], test_sq[n]
        if e_ref <= 0 or e_test <= 0:
            continue
        c = cross[lag % size] / np.sqrt(e_ref * e_test)
        if c > best:
            best, best_lag = c, lag

    def dbfs(x):
        return 20 * np.log10(max(np.sqrt(np.mean(x * x)), 1e-9) / 32768.0)

    print("%.4f %.1f %.2f %.2f" % (best, best_lag * 1000.0 / rate, dbfs(ref), dbfs(test)))


if __name__ == '__main__':
    main()
