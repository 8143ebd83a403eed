#!/usr/bin/env python3
"""Writes the seed replies of the reply fuzz target into the folder given: one file per shape,
each a mode byte and a reply message (body length, error length, body, error part)."""
import base64
import os
import struct
import sys


def varint(value):
    out = bytearray()
    while True:
        out.append((value & 0x7F) | (0x80 if value > 0x7F else 0))
        if value <= 0x7F:
            return bytes(out)
        value >>= 7


def message(body, error=b""):
    return struct.pack("<II", len(body), len(error)) + body + error


def text_body(inner):
    return ("\ufeff<XML_SERIALIZER><reply>" + inner + "</reply></XML_SERIALIZER>").encode()


def error_record(code, message_text=b"", parameters=b""):
    return struct.pack("<IQ", code, 7) + message_text + b"\0" + parameters + b"\0"


def error_part(records):
    return b"\x01" + b"".join(records)


def binary_definitions(layout, count):
    """Elements whose attributes each define a new name."""
    if layout == 1:
        out = bytearray(b"BXML\x01\x01") + varint(0) + varint(14) + b"XML_SERIALIZER" + b"\0"
        out += varint(2) + varint(0) + varint(1) + varint(5) + b"reply" + b"\0"
        elements = count // 64
        out += varint(elements + 1) + varint(0)
        index = 3
        for e in range(elements):
            out += varint(2) + (varint(1) + b"e" if e == 0 else b"") + bytes([64])
            for a in range(64):
                name = str(a).encode()
                out += varint(index) + varint(len(name)) + name + varint(0)
                index += 1
            out += varint(1) + varint(0) + varint(0)
        return bytes(out)
    out = bytearray(b"BXML\x02\x01") + varint(1) + varint(14) + b"XML_SERIALIZER"
    out += varint(0) + varint(0) + varint(2) + varint(5) + b"reply"
    index = 3
    for a in range(count):
        name = str(a).encode()
        out += varint(index) + varint(len(name)) + name + varint(0)
        index += 1
    out += varint(0) + varint(0) + varint(0) + varint(0) + varint(0)
    return bytes(out)


def binary_long_value(layout, length, announced=None):
    announced = length if announced is None else announced
    if layout == 1:
        return (b"BXML\x01\x01" + varint(0) + varint(5) + b"reply" + bytes([1]) + varint(1) +
                varint(1) + b"v" + varint(announced) + b"v" * length + varint(1) + varint(0))
    return (b"BXML\x02\x01" + varint(1) + varint(5) + b"reply" + varint(2) + varint(1) + b"v" +
            varint(announced * 2) + b"v" * length + varint(0) + varint(0) + varint(0))


def binary_long_name(layout, length, attribute):
    name = b"n" * length
    if layout == 1:
        if attribute:
            return (b"BXML\x01\x01" + varint(0) + varint(5) + b"reply" + bytes([1]) + varint(1) +
                    varint(length) + name + varint(1) + b"1" + varint(1) + varint(0))
        return b"BXML\x01\x01" + varint(0) + varint(length) + name + b"\0" + varint(1) + varint(0)
    if attribute:
        return (b"BXML\x02\x01" + varint(1) + varint(5) + b"reply" + varint(2) + varint(length) +
                name + varint(2) + b"1" + varint(0) + varint(0) + varint(0))
    return b"BXML\x02\x01" + varint(1) + varint(length) + name + varint(0) + varint(0) + varint(0)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    chain = error_part([error_record(0x00AD0003, b"the peer failed", b"p\0Ahello\0")] * 3)
    seeds = {
        "plain": (2, message(text_body("<value>AAEC</value><text>hi</text>"))),
        "result-error": (1, message(text_body(
            "<result>" + base64.b64encode(chain).decode() + "</result>"))),
        "error-part": (0, message(text_body(""), chain)),
        "error-part-many": (0, message(b"", error_part([error_record(0x00AD0001)] * 20000))),
        "error-part-long-message": (0, message(b"", error_part(
            [error_record(0x00AD0001, b"m" * 200000)]))),
        "error-part-many-parameters": (0, message(b"", error_part(
            [error_record(0x00AD0001, b"", b"p\0A\0" * 50000)]))),
        "result-error-many": (1, message(text_body("<result>" + base64.b64encode(
            error_part([error_record(0x00AD0001)] * 10000)).decode() + "</result>"))),
        "empties": (0, message(text_body("<e/>" * 20000))),
        "empties-binary-2": (0, message(b"BXML\x02\x01" + varint(1) + varint(5) + b"reply" +
                                        varint(0) + varint(0) +
                                        (varint(2) + varint(1) + b"e" + varint(0) + varint(0) +
                                         varint(0)) + (varint(2) + varint(0) + varint(0) +
                                                       varint(0)) * 20000 + varint(0) + varint(0))),
        "definitions-1": (0, message(binary_definitions(1, 10000))),
        "definitions-2": (0, message(binary_definitions(2, 10000))),
        "long-value-1": (0, message(binary_long_value(1, 100000))),
        "long-value-2": (0, message(binary_long_value(2, 100000))),
        "announced-value": (0, message(binary_long_value(1, 10, 1 << 30))),
        "long-element-name": (0, message(text_body("<" + "n" * 100000 + "/>"))),
        "long-attribute-name": (0, message(text_body("<e " + "n" * 100000 + "='1'/>"))),
        "long-element-name-1": (0, message(binary_long_name(1, 100000, False))),
        "long-element-name-2": (0, message(binary_long_name(2, 100000, False))),
        "long-attribute-name-1": (0, message(binary_long_name(1, 100000, True))),
        "long-attribute-name-2": (0, message(binary_long_name(2, 100000, True))),
        "long-reference": (0, message(text_body("<e>&#" + "0" * 100000 + "65;</e>"))),
        "spaces-before-value": (0, message(text_body("<e v=" + " " * 100000 + "'1'/>"))),
        "comment": (0, message(text_body("<!--" + "-" * 1000 + "x" * 100000 + "-->"))),
        "cut": (2, message(text_body("<value>AAEC</value>")[:-10])),
        "attributes": (0, message(text_body(("<e" + "".join(
            " a%d='%d'" % (i, i) for i in range(64)) + "/>") * 200))),
    }
    for name, (mode, payload) in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(bytes([mode]) + payload)


if __name__ == "__main__":
    main()
