#!/usr/bin/python3
"""Writes a tiny random llama-architecture GGUF model that llama-server loads and serves.

Run with Debian's interpreter (python3-numpy) and the gguf writer that ships in the llama.cpp
source tree scripts/setup unpacks:
    /usr/bin/python3 scripts/make_tiny_gguf.py OUTPUT.gguf [GGUF_PY_FOLDER]
The default writer folder is build/deps/src/node-llama-cpp/llama.cpp/gguf-py beside this
script's checkout (RK_GGUF_PY names another). The weights come from a fixed seed, so the file is
the same on every run. The model has one block of width 32, a byte-fallback SentencePiece-style
vocabulary and a plain chat template: enough for /health, /props, the embedding endpoints and
chat completions, whose answers are random words.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def writer_module():
    folder = (sys.argv[2] if len(sys.argv) > 2 else
              os.environ.get("RK_GGUF_PY") or
              os.path.join(HERE, "..", "build", "deps", "src", "node-llama-cpp", "llama.cpp", "gguf-py"))
    sys.path.insert(0, folder)
    import gguf  # noqa: E402 (found only once the folder is on the path)
    return gguf


def vocabulary(gguf):
    tokens, scores, types = ["<unk>", "<s>", "</s>"], [0.0, 0.0, 0.0], [
        gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    for b in range(256):
        tokens.append("<0x%02X>" % b)
        scores.append(0.0)
        types.append(gguf.TokenType.BYTE)
    pieces = ["\u2581"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    pieces += ["\u2581" + w for w in ("a", "the", "cat", "dog", "girl", "boy", "rain", "red", "sword", "hello")]
    for i, p in enumerate(pieces):
        tokens.append(p)
        scores.append(-float(i))
        types.append(gguf.TokenType.NORMAL)
    return tokens, scores, types


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: make_tiny_gguf.py OUTPUT.gguf [GGUF_PY_FOLDER]")
    gguf = writer_module()
    out = sys.argv[1]
    rng = np.random.default_rng(3407)
    n_embd, n_ff, n_head, n_ctx = 32, 64, 2, 512
    tokens, scores, types = vocabulary(gguf)
    n_vocab = len(tokens)

    w = gguf.GGUFWriter(out, "llama")
    w.add_name("reelkit tiny test model")
    w.add_context_length(n_ctx)
    w.add_embedding_length(n_embd)
    w.add_block_count(1)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(n_embd // n_head)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_unk_token_id(0)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_add_bos_token(True)
    w.add_chat_template("{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}assistant:")

    def t(name, *shape):
        w.add_tensor(name, (rng.standard_normal(shape) * 0.2).astype(np.float32))

    # numpy shapes are the reverse of ggml's: token_embd is {n_embd, n_vocab} in ggml.
    t("token_embd.weight", n_vocab, n_embd)
    w.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    t("output.weight", n_vocab, n_embd)
    w.add_tensor("blk.0.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
    for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
        t("blk.0.%s.weight" % name, n_embd, n_embd)
    w.add_tensor("blk.0.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
    t("blk.0.ffn_gate.weight", n_ff, n_embd)
    t("blk.0.ffn_up.weight", n_ff, n_embd)
    t("blk.0.ffn_down.weight", n_embd, n_ff)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
