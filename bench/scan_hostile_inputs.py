#!/usr/bin/env python3
"""Writes the messages of the hostile-input scan benchmark: for each shape, a
message of about the given size whose bulk is that shape.

Usage: bench/scan_hostile_inputs.py OUT_DIR [MIB ...]   (default sizes: 1 2 4)
Writes OUT_DIR/<shape>-<MIB>mib.eml, and OUT_DIR/empty.eml (no bytes at all).

A shape's element count grows with the size; the counts named in SHAPES are
those of a 4 MiB message. Every message is deterministic UTF-8 and within a few
percent of its size; the benchmark divides by the real file size.
"""
import base64
import os
import sys

MIB = 1 << 20
HEADER = ("From: Sender <sender@example.com>\r\nTo: rcpt@example.org\r\n"
          "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <bench@example.com>\r\nMIME-Version: 1.0\r\n")
WORDS = ("the quarterly report is attached please review the figures before our meeting "
         "tomorrow and send me your comments on the budget the team has done good work").split()


def repeat_to(unit, size):
    """`unit` repeated and cut to `size` characters."""
    return (unit * (size // len(unit) + 1))[:size]


def per_item(size, count_at_4mib):
    """How many items a message of `size` bytes holds, and the bytes of one."""
    count = max(1, count_at_4mib * size // (4 * MIB))
    return count, size // count


def message(content_type, body, subject="hostile input", extra_headers=""):
    return (HEADER + f"Subject: {subject}\r\n" + extra_headers +
            f"Content-Type: {content_type}\r\n\r\n" + body)


def plain(size):
    words = []
    total = 0
    i = 0
    while total < size:
        w = WORDS[i % len(WORDS)]
        sep = "\r\n" if i % 12 == 11 else " "
        words.append(w + sep)
        total += len(w) + len(sep)
        i += 1
    return message("text/plain; charset=utf-8", "".join(words)[:size])


def long_word(size):
    return message("text/plain; charset=utf-8", repeat_to("a@b.", size))


def cjk(size):
    # Han characters without spaces, three bytes each in UTF-8.
    chars = "".join(chr(0x4E00 + (i * 37) % 0x5000) for i in range(size // 3))
    return message("text/plain; charset=utf-8", chars)


def hidden_long_word(size):
    body = '<html><body><p>Hello</p><div style="display:none">' + repeat_to("a@b.", size) + "</div></body></html>"
    return message("text/html; charset=utf-8", body)


def nested(size):
    count, each = per_item(size, 100_000)
    open_tag = "<div>"
    pad = "x" * max(0, each - len(open_tag) - len("</div>"))
    return message("text/html; charset=utf-8", (open_tag + pad) * count + "</div>" * count)


def style_rules(size):
    count, _ = per_item(size, 200_000)
    rules = "".join(f".c{i}{{color:red}}" for i in range(count))
    elements = "".join(f'<p class="c{i * 197 % count}">text {i}</p>' for i in range(1000))
    return message("text/html; charset=utf-8", f"<html><head><style>{rules}</style></head><body>{elements}</body></html>")


def links(size):
    count, _ = per_item(size, 100_000)
    body = "".join(f'<a href="http://h{i % 97}.example/{i}">x</a>' for i in range(count))
    return message("text/html; charset=utf-8", body)


def parts(size):
    count, each = per_item(size, 10_000)
    chunks = []
    content_len = max(0, each - 160)
    payload = base64.b64encode(b"\0" * (content_len * 3 // 4)).decode()
    for i in range(count):
        chunks.append(f"--B\r\nContent-Type: application/octet-stream\r\n"
                      f'Content-Disposition: attachment; filename="file{i}.pdf.exe"\r\n'
                      f"Content-Transfer-Encoding: base64\r\n\r\n{payload}\r\n")
    return message('multipart/mixed; boundary="B"', "".join(chunks) + "--B--\r\n")


def encoded_words(size):
    count, _ = per_item(size, 100_000)
    word = "=?utf-8?B?" + base64.b64encode("Grüße aus Bern ".encode()).decode() + "?="
    subject = "\r\n ".join(word for _ in range(count))
    return message("text/plain; charset=utf-8", "hello\r\n", subject=subject)


def header_line(size):
    return message("text/plain; charset=utf-8", "hello\r\n", subject=repeat_to("urgent account notice ", size))


SHAPES = {
    "plain": plain,                        # ordinary words and lines: the yardstick
    "long-word": long_word,                # one word of punctuation-split pieces
    "cjk": cjk,                            # Han text without spaces
    "hidden-long-word": hidden_long_word,  # the long word inside display:none
    "nested": nested,                      # 100,000 nested elements
    "style-rules": style_rules,            # 200,000 style rules
    "links": links,                        # 100,000 links
    "parts": parts,                        # 10,000 parts
    "encoded-words": encoded_words,        # 100,000 RFC 2047 encoded words
    "header-line": header_line,            # one header line of the whole size
}


def message_path(out_dir, shape, mib):
    return os.path.join(out_dir, f"{shape}-{mib}mib.eml")


def write_all(out_dir, sizes_mib):
    os.makedirs(out_dir, exist_ok=True)
    for name, make in SHAPES.items():
        for mib in sizes_mib:
            with open(message_path(out_dir, name, mib), "wb") as f:
                f.write(make(mib * MIB).encode("utf-8"))
    open(os.path.join(out_dir, "empty.eml"), "wb").close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    write_all(sys.argv[1], [int(a) for a in sys.argv[2:]] or [1, 2, 4])
