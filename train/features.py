"""The network's input, computed exactly as the core computes it.

Log-magnitude spectra at 100 frames per second: 2048-sample Hann windows at
44.1 kHz centred on every 441st sample (zeros before the first and after the
last sample), magnitudes scaled so that a full-scale sine reads 1, averaged
over 81 triangular bands spaced 12 to the octave from 30 Hz to 17 kHz, and
compressed as log10(1 + 1000 x).
"""

import functools

import numpy as np
import soundfile
from scipy import signal

SAMPLE_RATE = 44100
HOP = 441
FRAME_RATE = SAMPLE_RATE / HOP
WINDOW = 2048
BANDS_PER_OCTAVE = 12.0
LOWEST_BAND_HZ = 30.0
HIGHEST_BAND_HZ = 17000.0
COMPRESSION_GAIN = 1000.0


def mono(path):
    """A recording as the network hears it: its channels' mean, at SAMPLE_RATE."""
    audio, rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    audio = audio.mean(axis=1)
    if rate != SAMPLE_RATE:
        audio = signal.resample_poly(audio, SAMPLE_RATE, rate).astype(np.float32)
    return audio


@functools.lru_cache(maxsize=None)
def filterbank():
    """Band weights, shape (WINDOW // 2 + 1, bands): the core's filterbank
    (made once, read-only)."""
    bin_hz = SAMPLE_RATE / WINDOW
    centres = []
    hz = LOWEST_BAND_HZ
    while hz <= HIGHEST_BAND_HZ:
        b = int(np.floor(hz / bin_hz + 0.5))
        if not centres or b > centres[-1]:
            centres.append(b)
        hz *= 2.0 ** (1.0 / BANDS_PER_OCTAVE)
    weights = np.zeros((WINDOW // 2 + 1, len(centres) - 2), np.float64)
    for i in range(1, len(centres) - 1):
        start, centre, stop = centres[i - 1], centres[i], centres[i + 1]
        for b in range(start, stop + 1):
            weights[b, i - 1] = (b - start) / (centre - start) if b <= centre else (stop - b) / (stop - centre)
        weights[:, i - 1] /= weights[:, i - 1].sum()
    bank = weights.astype(np.float32)
    bank.setflags(write=False)
    return bank


def frame_count(samples):
    return (len(samples) + HOP - 1) // HOP


def spectrogram(samples, block=4096):
    """Compressed band spectra, shape (frames, bands), float32."""
    samples = np.asarray(samples, np.float32)
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WINDOW) / WINDOW)).astype(np.float32)
    scale = np.float32(2.0 / window.astype(np.float64).sum())
    padded = np.concatenate([np.zeros(WINDOW // 2, np.float32), samples, np.zeros(WINDOW // 2, np.float32)])
    bank = filterbank()
    frames = frame_count(samples)
    out = np.empty((frames, bank.shape[1]), np.float32)
    for first in range(0, frames, block):
        idx = np.arange(first, min(frames, first + block))[:, None] * HOP + np.arange(WINDOW)[None, :]
        spectra = np.abs(np.fft.rfft(padded[idx] * window, axis=1)).astype(np.float32) * scale
        out[first:first + len(idx)] = np.log10(1.0 + COMPRESSION_GAIN * (spectra @ bank))
    return out


def network_input(spectra):
    """The two input planes, shape (2, frames, bands): the spectra and their positive rise."""
    rise = np.maximum(0.0, np.diff(spectra, axis=0, prepend=spectra[:1]))
    return np.stack([spectra, rise]).astype(np.float32)
