#!/usr/bin/env python3
"""Trains tokenizers of realistic size on the bodies of real mail (the SpamAssassin
public corpus) with the reference `tokenizers` package, and records the ids and
character offsets it gives for a held-out part of that mail.

Usage: make_mail_cases.py CORPUS_DIR OUT_DIR [--every N] [--cases-every K]
CORPUS_DIR holds the corpus's group folders of one JSON file a message (as
scripts/install-deps unpacks them). Writes to OUT_DIR:
  wordpiece.json, bpe.json, unigram.json  the tokenizers
  cases.jsonl                             one line a document and tokenizer, as compare.cpp
                                          reads (every Kth held-out document)
  docs.jsonl, words.jsonl                 the held-out bodies and their whitespace-split words,
                                          one JSON string a line (benchmark inputs)
Training takes about half a minute, so the output is kept and reused while this script,
the reference package's version and the corpus stay the same.
"""
import argparse
import hashlib
import json
import os
import sys

import tokenizers
from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

GROUPS = ["easy-ham-1", "easy-ham-2", "hard-ham-1", "spam-1", "spam-2"]
BERT_SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]


def bodies(corpus_dir):
    """(name, body) of every message in a fixed order; the body is what follows the
    first blank line."""
    out = []
    for group in GROUPS:
        folder = os.path.join(corpus_dir, group)
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".json"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = json.load(f)["text"]
            cut = text.find("\n\n")
            out.append((group + "/" + name, text[cut + 2:] if cut >= 0 else ""))
    return out


def wordpiece(train):
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=100))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.decoder = decoders.WordPiece()
    tok.train_from_iterator(train, trainers.WordPieceTrainer(
        vocab_size=30000, special_tokens=BERT_SPECIALS, show_progress=False))
    return tok


def bpe(train):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.post_processor = processors.ByteLevel(trim_offsets=True)
    tok.decoder = decoders.ByteLevel()
    # 256 byte symbols, one special token and 30,000 merges.
    tok.train_from_iterator(train, trainers.BpeTrainer(
        vocab_size=256 + 1 + 30000, special_tokens=["<|endoftext|>"], show_progress=False,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet()))
    return tok


def unigram(train):
    tok = Tokenizer(models.Unigram())
    tok.normalizer = normalizers.NFKC()
    tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always", split=True)
    tok.decoder = decoders.Metaspace(replacement="▁", prepend_scheme="always", split=True)
    tok.train_from_iterator(train, trainers.UnigramTrainer(
        vocab_size=16000, special_tokens=["<unk>"], unk_token="<unk>", show_progress=False))
    return tok


BUILDERS = {"wordpiece": wordpiece, "bpe": bpe, "unigram": unigram}


def cache_key(corpus_dir, every, cases_every):
    h = hashlib.sha256()
    with open(os.path.abspath(__file__), "rb") as f:
        h.update(f.read())
    h.update(tokenizers.__version__.encode())
    h.update(f"{every} {cases_every}".encode())
    stamp = os.path.join(corpus_dir, ".stamp")
    if os.path.exists(stamp):
        with open(stamp, "rb") as f:
            h.update(f.read())
    else:  # no stamp from install-deps: the list of files stands for the content
        for group in GROUPS:
            h.update(" ".join(sorted(os.listdir(os.path.join(corpus_dir, group)))).encode())
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--every", type=int, default=5,
                        help="every Nth message is held out for the cases; the one after it trains")
    parser.add_argument("--cases-every", type=int, default=1,
                        help="only every Kth held-out message becomes a case (a quicker test)")
    args = parser.parse_args()
    if not all(os.path.isdir(os.path.join(args.corpus_dir, g)) for g in GROUPS):
        sys.exit(f"make_mail_cases.py: no mail corpus in {args.corpus_dir}: run scripts/install-deps")
    os.makedirs(args.out_dir, exist_ok=True)
    key = cache_key(args.corpus_dir, args.every, args.cases_every)
    key_path = os.path.join(args.out_dir, "key")
    if os.path.exists(key_path) and open(key_path).read() == key:
        return
    if os.path.exists(key_path):
        os.remove(key_path)

    messages = bodies(args.corpus_dir)
    held_out = [body for i, (_, body) in enumerate(messages) if i % args.every == 0]
    # Trained line by line: whole bodies make the Unigram trainer slow (and crash it
    # on the longest ones).
    train = [line for i, (_, body) in enumerate(messages) if i % args.every == 1
             for line in body.split("\n") if line.strip()]

    with open(os.path.join(args.out_dir, "docs.jsonl"), "w", encoding="utf-8") as f:
        for body in held_out:
            f.write(json.dumps(body, ensure_ascii=False) + "\n")
    with open(os.path.join(args.out_dir, "words.jsonl"), "w", encoding="utf-8") as f:
        for body in held_out:
            for word in body.split():
                f.write(json.dumps(word, ensure_ascii=False) + "\n")

    with open(os.path.join(args.out_dir, "cases.jsonl"), "w", encoding="utf-8") as out:
        for name, build in BUILDERS.items():
            tok = build(train)
            file_name = name + ".json"
            tok.save(os.path.join(args.out_dir, file_name))
            # Encoded as loaded from the file, as every user of the file gets it: the
            # reference reads the Unigram scores back with a best-effort float parser,
            # whose last bits decide ties between equal-scoring segmentations.
            tok = Tokenizer.from_file(os.path.join(args.out_dir, file_name))
            cased = held_out[::args.cases_every]
            encodings = tok.encode_batch(cased, add_special_tokens=False)
            for text, enc in zip(cased, encodings):
                out.write(json.dumps({"tokenizer": file_name, "text": text, "ids": enc.ids,
                                      "offsets": [list(o) for o in enc.offsets]}, ensure_ascii=False) + "\n")
            print(f"{file_name}: {tok.get_vocab_size()} entries", file=sys.stderr)
    with open(key_path, "w") as f:
        f.write(key)


if __name__ == "__main__":
    main()
