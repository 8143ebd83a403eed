#!/usr/bin/env python3
# The agent side of one connect, written from the connect protocol's byte tables alone: every
# message is a 32-bit little-endian length, then a 16-bit type, a 16-bit payload length and the
# payload. It answers the policy exchange (type 4) with the server policy word 0x0011 and the
# first authentication message (type 0) with status 0 and an empty token, then reads the plain
# stream until the client closes. It prints "port N" when listening and, at the end, one line
# per message received: "type T payload-hex".
import socket
import struct
import sys


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        piece = conn.recv(count - len(data))
        if not piece:
            return None
        data += piece
    return data


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    lines = []
    while True:
        head = read_exactly(conn, 4)
        if head is None:
            break
        (length,) = struct.unpack("<I", head)
        body = read_exactly(conn, length)
        if body is None or length < 4:
            lines.append("bad frame")
            break
        kind, size = struct.unpack("<HH", body[:4])
        payload = body[4:]
        if size != len(payload):
            lines.append("bad length")
            break
        lines.append("type %d %s" % (kind, payload.hex()))
        if kind == 4:
            conn.sendall(struct.pack("<IHHH", 6, 4, 2, 0x0011))
        elif kind == 0:
            # status 0, token length 0
            conn.sendall(struct.pack("<IHHBH", 7, 0, 3, 0, 0))
    conn.close()
    for line in lines:
        print(line, flush=True)
    print("end", flush=True)


if __name__ == "__main__":
    sys.exit(main())
