#!/usr/bin/python3
"""numpy's side of the transform-pair benchmark: the same 801 frames of an 8-second stereo
segment, forward (rfft of the windowed, reflect-padded frames) and back (irfft, window,
overlap-add, envelope division), timed over several runs. Prints milliseconds per pair."""
import time

import numpy as np

N, HOP, CHUNK = 2048, 441, 352800
w = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)).astype(np.float32)
x = np.random.default_rng(5).uniform(-0.5, 0.5, (2, CHUNK)).astype(np.float32)


def pair(x):
    xp = np.pad(x, ((0, 0), (N // 2, N // 2)), mode="reflect")
    t = 1 + (xp.shape[1] - N) // HOP
    idx = np.arange(N)[None, :] + HOP * np.arange(t)[:, None]
    spec = np.fft.rfft(xp[:, idx] * w, axis=-1).astype(np.complex64)
    frames = np.fft.irfft(spec, n=N, axis=-1).astype(np.float32) * w
    total = N + HOP * (t - 1)
    out = np.zeros((2, total), np.float32)
    env = np.zeros(total, np.float32)
    for i in range(t):
        out[:, i * HOP:i * HOP + N] += frames[:, i]
        env[i * HOP:i * HOP + N] += w * w
    out /= np.where(env > 1e-11, env, 1.0)
    return out[:, N // 2:N // 2 + x.shape[1]]


pair(x)
runs = []
for _ in range(5):
    t0 = time.perf_counter()
    pair(x)
    runs.append(time.perf_counter() - t0)
print("numpy transform pair: %.1f ms (median of 5)" % (sorted(runs)[2] * 1000))
