#!/usr/bin/env python3
"""Writes the golden receipt streams, built independently of the C++ code from each layout's
byte-by-byte description (Python's own NFD data and cp860 codec): the classic layout's stream,
and the default layout's stream as our driver emits it for the TM-T20II profile (code page 860,
ESC t 3)."""
import unicodedata

CTRL = set(range(0, 9)) | {11, 12} | set(range(14, 32))
LIMITS = {"header": 100, "code": 50, "services": 200, "created_date": 50, "footer": 100,
          "qrcode": 500}


def sanitize(value, field):
    text = value if isinstance(value, str) else str(value)
    text = "".join(ch for ch in text if ord(ch) not in CTRL)
    return text[:LIMITS[field]]


def plain(text):
    return "".join(c for c in unicodedata.normalize("NFD", text)
                   if unicodedata.category(c) != "Mn")


def enc(text):
    return plain(text).encode("cp860", errors="ignore")


def wrap(text, width=40):
    lines, cur = [], ""
    for word in plain(text).split():
        if not cur:
            cur = word
        elif len(cur) + 1 + len(word) <= width:
            cur += " " + word
        else:
            lines.append(cur)
            cur = word
    if cur:
        lines.append(cur)
    return lines


def qr(text):
    data = enc(text)
    n = len(data) + 3
    return (b"\x1ba\x01" + b"\x1d(k\x03\x001C\x08" + b"\x1d(k\x03\x001E1" +
            b"\x1d(k" + bytes([n & 0xFF, n >> 8]) + b"1P0" + data + b"\x1d(k\x03\x001Q0")


def classic(d):
    h, c, s = sanitize(d["header"], "header"), sanitize(d["code"], "code"), sanitize(
        d["services"], "services")
    dt, f = sanitize(d["created_date"], "created_date"), sanitize(d["footer"], "footer")
    q = sanitize(d["qrcode"], "qrcode") if d.get("qrcode") else ""
    o = b"\x1b@\x1b!0\x1bE\x01\x1ba\x01SENHA: " + enc(c) + b"\r\n"
    o += b"\x1b!\x00\x1bE\x00\x1ba\x01" + b"=" * 42 + b"\r\n"
    if h:
        o += b"\x1b!0\x1bE\x01\x1ba\x01" + enc(h) + b"\r\n\x1b!\x00\x1bE\x00"
    o += b"\x1ba\x01" + b"-" * 42 + b"\r\n\x1ba\x00\x1bE\x01SERVICOS:\r\n\x1bE\x00"
    for line in wrap(s):
        o += b" " + enc(line) + b"\r\n"
    o += b"\r\n"
    if q:
        o += qr(q) + b"\r\n\r\n"
    if f:
        o += b"\x1ba\x01\x1b4" + enc(f) + b"\r\n\x1b5"
    o += b"\r\n\x1ba\x01Data: " + enc(dt) + b"\r\n" + b"\r\n" * 5
    if q:
        o += b"\r\n" * 3
    return o + b"\x1dV\x01"


def default_text(text):
    return text.encode("cp860", errors="replace") + b"\n"


def qr_function(fn, params):
    n = len(params) + 2
    return b"\x1d(k" + bytes([n & 0xFF, n >> 8, 0x31, fn]) + params


def default(d):
    o = b"\x1b@\x1bt\x03"
    blocks = [(False, sanitize(d["header"], "header")),
              (True, "Código: " + sanitize(d["code"], "code")),
              (False, "Serviços: " + sanitize(d["services"], "services")),
              (False, "Data: " + sanitize(d["created_date"], "created_date")),
              (False, sanitize(d["footer"], "footer"))]
    for bold, text in blocks:
        o += b"\x1ba\x01\x1bE" + bytes([1 if bold else 0]) + b"\x1d!\x22"
        o += default_text(text) + default_text("")
    if d.get("qrcode"):
        q = sanitize(d["qrcode"], "qrcode").encode("utf-8")
        o += b"\x1ba\x01"
        if q:
            o += (qr_function(0x41, b"\x32\x00") + qr_function(0x43, b"\x06") +
                  qr_function(0x45, b"\x31") + qr_function(0x50, b"\x30" + q) +
                  qr_function(0x51, b"\x30"))
        o += default_text("")
    return o + b"\x1dVA\x00"


# The published tables of the code pages the driver may select: the character of each byte,
# None where a byte has none.
CODE_PAGES = ["cp437", "cp850", "cp858", "cp860", "cp1252"]


def code_page_table(name):
    table = []
    for b in range(256):
        try:
            table.append(ord(bytes([b]).decode(name)))
        except UnicodeDecodeError:
            table.append(None)
    return table


TEST = {"header": "=== TESTE DE IMPRESSÃO ===", "code": "T001", "services": "Teste",
        "created_date": "2024-01-01 00:00", "footer": "Impressão de teste OK"}
CASES = {
    "test_ticket": TEST,
    "qr_253_ascii": dict(TEST, qrcode="Q" * 253),
    "empty_header_footer": dict(TEST, header="", footer=""),
    "long_word": dict(TEST, services="Caixa   Preferencial " + "X" * 45 + " fim"),
    "qr_all_dropped": dict(TEST, qrcode="€€€"),
    "full_limits": {"header": "Ç" * 120, "code": "Código-º" * 10, "services": "serviço " * 30,
                    "created_date": "16/12/2026 09:30", "footer": "Obrigado, volte sempre! " * 5,
                    "qrcode": "https://fila.example/ticket/" + "a1b2" * 130},
    # DEL is kept by sanitising and must go out as 0x7F, never as 0x1C (the FS command prefix);
    # the micro sign is 0xE6 of code page 860.
    "del_micro": dict(TEST, header="Atenção\x7f 5 µg", services="Vacinação\x7f dose µ",
                      footer="Até\x7f logo µ"),
}
DEFAULT_CASES = {
    "test_ticket": TEST,
    "del_micro": dict(CASES["del_micro"], qrcode="https://fila.example/µ"),
}

if __name__ == "__main__":
    import json
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    for name, data in CASES.items():
        with open(os.path.join(here, f"classic_{name}.bin"), "wb") as out:
            out.write(classic(data))
        with open(os.path.join(here, f"classic_{name}.json"), "w", encoding="utf-8") as out:
            json.dump(data, out, ensure_ascii=False)
    with open(os.path.join(here, "code_pages.json"), "w", encoding="utf-8") as out:
        json.dump({name: code_page_table(name) for name in CODE_PAGES}, out)
    for name, data in DEFAULT_CASES.items():
        with open(os.path.join(here, f"default_{name}.bin"), "wb") as out:
            out.write(default(data))
        with open(os.path.join(here, f"default_{name}.json"), "w", encoding="utf-8") as out:
            json.dump(data, out, ensure_ascii=False)
