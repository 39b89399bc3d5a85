#!/usr/bin/env python3
"""Writes tiny random models in whisper.cpp's own model format, for tests of the process path.

  make_test_whisper_model.py OUT_DIR   ->  OUT_DIR/ggml-tiny-test.bin, OUT_DIR/ggml-vad-test.bin

The speech model has the real vocabulary size (so language tokens and timestamps exist) but
made-up token texts, one layer and a 16-wide state: it loads in milliseconds and decodes
meaningless text with real segment and token times. The voice detector has the real Silero
layout with random weights and a final bias that calls everything speech.
"""
import array
import os
import random
import struct
import sys

MAGIC = 0x67676D6C
rng = random.Random(7)


class Data:
    """A row-major block of numbers with its shape (outermost dimension first)."""

    def __init__(self, shape, values):
        self.shape = tuple(shape)
        self.values = values


def count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def rand(*shape, scale=0.2):
    return Data(shape, [rng.gauss(0.0, scale) for _ in range(count(shape))])


def full(shape, value):
    shape = shape if isinstance(shape, tuple) else (shape,)
    return Data(shape, [float(value)] * count(shape))


def tensor(out, name, data, ftype=0):
    dims = list(data.shape)[::-1]  # ggml lists the fastest-moving dimension first
    raw = name.encode()
    out.write(struct.pack("iii", len(dims), len(raw), ftype))
    for d in dims:
        out.write(struct.pack("i", d))
    out.write(raw)
    if ftype == 1:
        out.write(struct.pack("<%de" % len(data.values), *data.values))
    else:
        out.write(array.array("f", data.values).tobytes())


def weight(out, name, data):
    """Half precision for matrices, as the converter stores them; biases and positions in float32."""
    f16 = len(data.shape) >= 2 and "positional_embedding" not in name and not name.endswith("conv1.bias") \
        and not name.endswith("conv2.bias")
    tensor(out, name, data, 1 if f16 else 0)


def speech_model(path):
    n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx, n_mels = 51865, 1500, 16, 2, 1, 24, 80
    with open(path, "wb") as out:
        out.write(struct.pack("i", MAGIC))
        for v in (n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx, n_state, n_head, n_layer, n_mels, 1):
            out.write(struct.pack("i", v))
        # mel filters: n_mel x n_fft/2+1
        out.write(struct.pack("ii", n_mels, 201))
        out.write(array.array("f", [abs(rng.gauss(0.0, 0.01)) for _ in range(n_mels * 201)]).tobytes())
        # vocabulary: the 50257 ordinary tokens; the loader adds the special ones itself
        n_words = 50257
        out.write(struct.pack("i", n_words))
        for i in range(n_words):
            # The decoder looks the blank token up by its text; the rest are made up: words
            # that begin with a blank and pieces glued to them.
            word = (" " if i == 0 else " w%d" % i if i % 2 == 0 else "s%d" % i).encode()
            out.write(struct.pack("i", len(word)))
            out.write(word)
        e = "encoder."
        weight(out, e + "positional_embedding", rand(n_audio_ctx, n_state))
        weight(out, e + "conv1.weight", rand(n_state, n_mels, 3))
        weight(out, e + "conv1.bias", rand(n_state, 1))
        weight(out, e + "conv2.weight", rand(n_state, n_state, 3))
        weight(out, e + "conv2.bias", rand(n_state, 1))
        weight(out, e + "ln_post.weight", full(n_state, 1.0))
        weight(out, e + "ln_post.bias", rand(n_state))
        blocks = [("encoder.blocks.%d.", ["attn"])] + [("decoder.blocks.%d.", ["attn", "cross_attn"])]
        for prefix, attns in blocks:
            for i in range(n_layer):
                p = prefix % i
                weight(out, p + "mlp_ln.weight", full(n_state, 1.0))
                weight(out, p + "mlp_ln.bias", rand(n_state))
                weight(out, p + "mlp.0.weight", rand(4 * n_state, n_state))
                weight(out, p + "mlp.0.bias", rand(4 * n_state))
                weight(out, p + "mlp.2.weight", rand(n_state, 4 * n_state))
                weight(out, p + "mlp.2.bias", rand(n_state))
                for a in attns:
                    weight(out, p + a + "_ln.weight", full(n_state, 1.0))
                    weight(out, p + a + "_ln.bias", rand(n_state))
                    weight(out, p + a + ".query.weight", rand(n_state, n_state))
                    weight(out, p + a + ".query.bias", rand(n_state))
                    weight(out, p + a + ".key.weight", rand(n_state, n_state))
                    weight(out, p + a + ".value.weight", rand(n_state, n_state))
                    weight(out, p + a + ".value.bias", rand(n_state))
                    weight(out, p + a + ".out.weight", rand(n_state, n_state))
                    weight(out, p + a + ".out.bias", rand(n_state))
            if prefix.startswith("encoder"):
                d = "decoder."
                weight(out, d + "positional_embedding", rand(n_text_ctx, n_state))
                weight(out, d + "token_embedding.weight", rand(n_vocab, n_state, scale=1.0))
                weight(out, d + "ln.weight", full(n_state, 1.0))
                weight(out, d + "ln.bias", rand(n_state))


def vad_model(path):
    with open(path, "wb") as out:
        out.write(struct.pack("i", MAGIC))
        kind = b"silero-16k"
        out.write(struct.pack("i", len(kind)))
        out.write(kind)
        out.write(struct.pack("iii", 6, 2, 0))
        out.write(struct.pack("ii", 512, 64))
        chans = [(129, 128), (128, 64), (64, 64), (64, 128)]
        out.write(struct.pack("i", len(chans)))
        for cin, cout in chans:
            out.write(struct.pack("iii", cin, cout, 3))
        out.write(struct.pack("ii", 128, 128))
        out.write(struct.pack("ii", 128, 1))
        for i, (cin, cout) in enumerate(chans):
            tensor(out, "_model.encoder.%d.reparam_conv.weight" % i, rand(cout, cin, 3, scale=0.05), ftype=1)
            tensor(out, "_model.encoder.%d.reparam_conv.bias" % i, rand(cout, scale=0.05))
        tensor(out, "_model.decoder.rnn.weight_ih", rand(512, 128, scale=0.05))
        tensor(out, "_model.decoder.rnn.weight_hh", rand(512, 128, scale=0.05))
        tensor(out, "_model.decoder.rnn.bias_ih", rand(512, scale=0.05))
        tensor(out, "_model.decoder.rnn.bias_hh", rand(512, scale=0.05))
        tensor(out, "_model.decoder.decoder.2.weight", full((1, 128), 0.0), ftype=1)
        tensor(out, "_model.decoder.decoder.2.bias", full(1, 8.0))  # always speech
        tensor(out, "_model.stft.forward_basis_buffer", rand(258, 1, 256, scale=0.05), ftype=1)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    speech_model(os.path.join(folder, "ggml-tiny-test.bin"))
    vad_model(os.path.join(folder, "ggml-vad-test.bin"))


if __name__ == "__main__":
    main()
